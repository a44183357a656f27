#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dravena/core/metropolis.hpp"
#include "dravena/core/random.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/state.hpp"

namespace dravena {

// Dense rows summed directly, in the order of the model's delta_energy. One
// chain sums the rows of `lookahead` consecutive spins in one pass (as if none
// of them flips) and uses them until one does; independent chains can instead
// advance in lockstep and share each row (DenseRowSource, below).
struct DenseRowChain {
    const DenseIsing* model;

    static constexpr std::size_t lookahead = 4;

    struct Memo {
        std::vector<double> mirror;    // the chain's spins as +-1.0, for the row kernels
        double ahead[lookahead] = {};  // changes of spins ahead_begin .. ahead_begin + lookahead - 1
        std::size_t ahead_begin = 0;
        bool ahead_valid = false;
        bool mirrored = false;  // the mirror follows every flip once made
        explicit Memo(std::size_t n) : mirror(n) {}
    };

    void start(Memo& memo, const spin_t* spins, double) const {
        if (!memo.mirrored)
            for (std::size_t j = 0; j < model->n; ++j) memo.mirror[j] = static_cast<double>(spins[j]);
        memo.mirrored = true;
        memo.ahead_valid = false;
    }
    bool accept(Memo& memo, const spin_t* spins, std::size_t k, double minus_beta, BlockRng& rng, ExpCache& exp_of,
                double& d) const {
        if (memo.ahead_valid && k - memo.ahead_begin < lookahead) {
            d = memo.ahead[k - memo.ahead_begin];
        } else if (k + lookahead <= model->n) {
            model->flip_costs_ahead<lookahead>(memo.mirror.data(), k, memo.ahead);
            memo.ahead_begin = k;
            memo.ahead_valid = true;
            d = memo.ahead[0];
        } else {
            d = model->flip_cost(spins, k);
        }
        return metropolis_accept(d, minus_beta, rng, exp_of);
    }
    void flipped(Memo& memo, const spin_t*, std::size_t k, spin_t) const {
        memo.mirror[k] = -memo.mirror[k];
        memo.ahead_valid = false;
    }
};

// Dense models whose chains advance in lockstep groups (widths widest first),
// sharing each row (see metropolis_sweeps_lockstep). A chain left outside the
// groups goes the way of `Alone`, the single-chain source; groups of four are
// formed only below `GroupsOfFourBelow` spins.
template <class Alone, std::size_t GroupsOfFourBelow>
struct DenseLockstep : Alone {
    static constexpr std::size_t lockstep_widths[] = {16, 8, 4};
    bool lockstep_pays(std::size_t width) const { return width >= 8 || this->model->n < GroupsOfFourBelow; }

    // flip_cost of spin k in W chains whose spins are interleaved as +-1.0.
    template <std::size_t W>
    void costs(const double* interleaved_spins, std::size_t k, double* out) const {
        if constexpr (W == 16)
            dense_flip_costs_16(*this->model, interleaved_spins, k, out);
        else if constexpr (W == 8)
            dense_flip_costs_8(*this->model, interleaved_spins, k, out);
        else
            dense_flip_costs_4(*this->model, interleaved_spins, k, out);
    }
    // The costs of a block of spins from k on in W such chains, each for every
    // outcome of the spins before it in the block (see dense_flip_cost_blocks_16).
    static constexpr std::size_t cost_block = kDenseCostBlock;
    template <std::size_t W>
    void cost_blocks(const double* interleaved_spins, std::size_t k, double* out) const {
        if constexpr (W == 16)
            dense_flip_cost_blocks_16(*this->model, interleaved_spins, k, out);
        else if constexpr (W == 8)
            dense_flip_cost_blocks_8(*this->model, interleaved_spins, k, out);
        else
            dense_flip_cost_blocks_4(*this->model, interleaved_spins, k, out);
    }
};

// Rows summed at every proposal, alone or in groups: a group of four always
// beats four such chains.
using DenseRowSource = DenseLockstep<DenseRowChain, SIZE_MAX>;

}  // namespace dravena
