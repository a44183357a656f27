/*
 * Turns a dense or sparse model into one compressed neighbour list and sets up a replica's derived
 * data from its spins. Row i of the list runs from begin[i] to begin[i + 1] in index and value.
 */
#include "dravena/glass/replica.hpp"

#include <limits>
#include <stdexcept>

#include "dravena/dense_ising.hpp"
#include "dravena/sparse_ising.hpp"

namespace dravena::glass {

CouplingGraph CouplingGraph::from(const Hamiltonian& model) {
    CouplingGraph g;
    g.n = model.size();
    g.h = model.linear_terms();
    g.begin.assign(g.n + 1, 0);
    auto add = [&](std::size_t j, double v) {
        g.index.push_back(static_cast<std::uint32_t>(j));
        g.value.push_back(v);
    };
    // Spin indices are stored in 32 bits, so this has to be checked before the first one is
    // narrowed.
    if (g.n >= std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("Glass annealers take at most 2^32 - 2 spins.");
    if (const auto* sparse = dynamic_cast<const SparseIsing*>(&model)) {
        for (std::size_t i = 0; i < g.n; ++i) {
            // A coupling of a spin with itself is a constant: it never moves a field.
            for (const SparseIsing::Neighbor& nb : sparse->adjacency[i])
                if (nb.index != i) add(nb.index, nb.value);
            g.begin[i + 1] = static_cast<std::uint32_t>(g.index.size());
        }
    } else if (const auto* dense = dynamic_cast<const DenseIsing*>(&model)) {
        for (std::size_t i = 0; i < g.n; ++i) {
            for (std::size_t j = 0; j < g.n; ++j) {
                const double v = dense->J[i * g.n + j];
                // Zero entries are dropped, so a row costs only its real neighbours. The full row
                // is read, hence a pair with J set both ways takes two entries.
                if (j != i && v != 0.0) add(j, v);
            }
            g.begin[i + 1] = static_cast<std::uint32_t>(g.index.size());
        }
    } else {
        throw std::invalid_argument("Glass annealers require a DenseIsing or SparseIsing model.");
    }
    // The limit counts stored entries. Offsets narrowed in the loops above may have wrapped by
    // now, but the throw keeps such a graph from being returned.
    if (g.index.size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("Glass annealers take at most 2^32 - 2 couplings.");
    return g;
}

// Needs spins filled with graph.n values. Field i is h_i plus the sum of J_ij * s_j: h = 0.5 with
// couplings 1 and -2 to spins +1 and -1 gives 0.5 + 1 + 2 = 3.5. The energy comes from the model,
// which also knows the constant terms that the graph leaves out.
void Replica::reset(const CouplingGraph& graph, const Hamiltonian& model) {
    fields.assign(graph.n, 0.0);
    for (std::size_t i = 0; i < graph.n; ++i) {
        double f = graph.h[i];
        for (std::uint32_t e = graph.begin[i]; e < graph.begin[i + 1]; ++e)
            f += graph.value[e] * static_cast<double>(spins[graph.index[e]]);
        fields[i] = f;
    }
    energy = model.energy(spins.data(), spins.size());
}

}  // namespace dravena::glass
