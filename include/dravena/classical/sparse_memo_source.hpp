#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dravena/classical/packed_neighbors.hpp"
#include "dravena/core/metropolis.hpp"
#include "dravena/core/random.hpp"
#include "dravena/sparse_ising.hpp"
#include "dravena/state.hpp"

namespace dravena {

// Sparse local fields remembered between proposals. A field depends only on
// the neighbours' spins, so it stays exact until one of them flips; it is then
// summed again by the model's own kernel, in the same order.
struct SparseMemoSource {
    const SparseIsing* model;
    const PackedNeighbors* packed;

    struct Memo {
        std::vector<double> field;
        std::vector<std::uint8_t> stale;
        explicit Memo(std::size_t n) : field(n), stale(n, 1) {}
    };
    void start(Memo&, const spin_t*, double) const {}
    bool accept(Memo& memo, const spin_t* spins, std::size_t k, double minus_beta, BlockRng& rng, ExpCache& exp_of,
                double& d) const {
        if (memo.stale[k]) {
            double x = model->h[k];
            for (std::uint32_t p = packed->begin[k]; p < packed->begin[k + 1]; ++p)
                x += static_cast<double>(spins[packed->index[p]]) * packed->value[p];
            memo.field[k] = x;
            memo.stale[k] = 0;
        }
        d = flip_cost_from_field(spins[k], memo.field[k]);
        return metropolis_accept(d, minus_beta, rng, exp_of);
    }
    void flipped(Memo& memo, const spin_t*, std::size_t k, spin_t) const {
        for (std::uint32_t p = packed->begin[k]; p < packed->begin[k + 1]; ++p) memo.stale[packed->index[p]] = 1;
    }
};

}  // namespace dravena
