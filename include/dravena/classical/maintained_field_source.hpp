#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dravena/classical/field_grid.hpp"
#include "dravena/classical/packed_neighbors.hpp"
#include "dravena/core/metropolis.hpp"
#include "dravena/core/random.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/sparse_ising.hpp"
#include "dravena/state.hpp"

namespace dravena {

// Local fields kept up to date after every flip, for models whose sums never
// round (has_exact_fields): every order of summation gives the same bits, so
// an updated field equals a summed one. A proposal costs O(1), a flip
// O(couplings of the spin).
template <class Model>
struct MaintainedFieldSource;

// What both maintained-field sources share: the fields of one configuration,
// summed once when the chain starts and then updated after every flip, and a
// Boltzmann table for the beta in force.
template <class Model>
struct MaintainedFields {
    const Model* model;
    FieldGrid grid;

    struct Memo {
        std::vector<double> field;
        bool current = false;
        BoltzmannTable boltzmann;
        Memo(std::size_t n, const FieldGrid& grid) : field(n), boltzmann(grid.unit, grid.span) {}
    };
    Memo memo(std::size_t n) const { return Memo(n, grid); }

    void start(Memo& memo, const spin_t* spins, double minus_beta) const {
        if (!memo.current) {
            for (std::size_t k = 0; k < model->n; ++k) memo.field[k] = model->local_field(spins, k);
            memo.current = true;
        }
        memo.boltzmann.set_beta(minus_beta);
    }
    bool accept(Memo& memo, const spin_t* spins, std::size_t k, double minus_beta, BlockRng& rng, ExpCache& exp_of,
                double& d) const {
        d = flip_cost_from_field(spins[k], memo.field[k]);
        return metropolis_accept(d, minus_beta, rng, memo.boltzmann, exp_of);
    }
};

template <>
struct MaintainedFieldSource<SparseIsing> : MaintainedFields<SparseIsing> {
    const PackedNeighbors* packed;

    void flipped(Memo& memo, const spin_t*, std::size_t k, spin_t old) const {
        const double step = -2.0 * static_cast<double>(old);
        double* field = memo.field.data();
        for (std::uint32_t p = packed->begin[k]; p < packed->begin[k + 1]; ++p)
            field[packed->index[p]] += step * packed->value[p];
    }
};

template <>
struct MaintainedFieldSource<DenseIsing> : MaintainedFields<DenseIsing> {
    void flipped(Memo& memo, const spin_t*, std::size_t k, spin_t old) const {
        model->add_flip_to_fields(memo.field.data(), k, old);
    }
};

}  // namespace dravena
