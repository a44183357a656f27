/*
 * Flattens a model's per-spin adjacency lists into one contiguous index array, with an optional
 * parallel array of couplings; the neighbours of spin k sit at positions begin[k] up to, but not
 * including, begin[k + 1].
 */
#include "dravena/classical/packed_neighbors.hpp"

#include <cstdint>
#include <limits>

namespace dravena {

// Offsets are 32-bit and the constructor's casts are unchecked; edges count twice because both
// ends list them.
bool PackedNeighbors::fits(const SparseIsing& model) {
    return model.n < std::numeric_limits<std::uint32_t>::max() &&
           2 * model.edges.size() < std::numeric_limits<std::uint32_t>::max();
}

PackedNeighbors::PackedNeighbors(const SparseIsing& model, bool with_values) {
    // Sized once and written in place: at 10^6 spins this is part of every
    // run's set-up.
    begin.resize(model.n + 1);
    std::size_t total = 0;
    for (std::size_t k = 0; k < model.n; ++k) total += model.adjacency[k].size();
    index.resize(total);
    if (with_values) value.resize(total);
    std::uint32_t* to = index.data();
    double* coupling = value.data();
    std::uint32_t p = 0;
    for (std::size_t k = 0; k < model.n; ++k) {
        begin[k] = p;
        const SparseIsing::Neighbor* const list = model.adjacency[k].data();
        const std::size_t degree = model.adjacency[k].size();
        for (std::size_t q = 0; q < degree; ++q) to[p + q] = static_cast<std::uint32_t>(list[q].index);
        if (with_values)
            for (std::size_t q = 0; q < degree; ++q) coupling[p + q] = list[q].value;
        p += static_cast<std::uint32_t>(degree);
    }
    // Closes the last range: degrees 2, 0, 3 give begin = 0, 2, 2, 5.
    begin[model.n] = p;
}

}  // namespace dravena
