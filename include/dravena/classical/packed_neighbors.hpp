#pragma once

#include <cstdint>
#include <vector>

#include "dravena/core/memory.hpp"
#include "dravena/sparse_ising.hpp"

namespace dravena {

// Neighbour lists in one block: the couplings of spin k are
// value[begin[k] .. begin[k+1]) to spins index[...], in adjacency order.
struct PackedNeighbors {
    std::vector<std::uint32_t> begin;
    FilledVector<std::uint32_t> index;
    std::vector<double> value;
    // Without values, only the positions and indices are filled (sources that
    // keep their own form of the couplings).
    explicit PackedNeighbors(const SparseIsing& model, bool with_values = true);
    PackedNeighbors() = default;  // to be filled by whole_number_integer_source
    // Whether the model's lists fit 32-bit positions.
    static bool fits(const SparseIsing& model);
};

}  // namespace dravena
