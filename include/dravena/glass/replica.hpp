#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dravena/core/interrupt.hpp"
#include "dravena/core/metropolis.hpp"
#include "dravena/core/parallel.hpp"
#include "dravena/core/random.hpp"
#include "dravena/hamiltonian.hpp"
#include "dravena/state.hpp"

namespace dravena::glass {

// The couplings of a sparse glass as compressed neighbour lists: spin i's
// neighbours are index[begin[i] .. begin[i+1]) with the couplings value[...].
// Built once from the model and read by every replica of every thread. A
// dense model gives the lists of its nonzero couplings, so a dense matrix of a
// sparse graph costs what its edges cost.
struct CouplingGraph {
    std::size_t n = 0;
    std::vector<double> h;
    std::vector<std::uint32_t> begin;
    std::vector<std::uint32_t> index;
    std::vector<double> value;

    // Throws std::invalid_argument when the model is neither a DenseIsing nor
    // a SparseIsing.
    static CouplingGraph from(const Hamiltonian& model);

    std::size_t degree(std::size_t i) const { return begin[i + 1] - begin[i]; }
};

// One chain: its spins, the local fields f_i = h_i + sum_j J_ij s_j kept up to
// date after every flip (a flip of spin i costs -2 s_i f_i), and its energy,
// carried by the changes of its moves.
struct Replica {
    std::vector<spin_t> spins;
    std::vector<double> fields;
    double energy = 0.0;

    // Fields and energy from the spins, summed afresh (the model's own energy,
    // so the carried energy starts from the exact value).
    void reset(const CouplingGraph& graph, const Hamiltonian& model);

    void flip(const CouplingGraph& graph, std::size_t i) {
        const double step = -2.0 * static_cast<double>(spins[i]);
        energy += step * fields[i];
        spins[i] = static_cast<spin_t>(-spins[i]);
        for (std::uint32_t e = graph.begin[i]; e < graph.begin[i + 1]; ++e)
            fields[graph.index[e]] += step * graph.value[e];
    }
};

// Spin updates below which a step's items run on the calling thread: a
// parallel region costs some microseconds when the cores are free, and far
// more when they are shared and a team waits for a descheduled thread. The
// items are independent and each draws from its own generator, so where they
// run changes no result.
inline constexpr double kParallelWork = 1 << 18;

// body(k) for every item k < count, spread over the threads when `work` (spin
// updates of the whole step) pays for a parallel region.
template <class Body>
void for_each_item(std::size_t count, double work, Body&& body) {
    if (work < kParallelWork) {
        for (std::size_t k = 0; k < count; ++k) body(k);
    } else {
        for_each_replica(count, body);
    }
}

// A uniform in [0, 1) from the top 53 bits of one output (never 1.0).
inline double unit_uniform(std::uint64_t x) { return static_cast<double>(x >> 11) * 0x1p-53; }

// `sweeps` sequential Metropolis sweeps over spins 0..n-1 at inverse
// temperature beta. A flip that lowers the energy (or keeps it) is taken
// without a draw; an uphill change d is taken when exp(-beta d) > u. The stop
// of a run is noticed before every sweep.
inline void metropolis_sweeps(const CouplingGraph& graph, Replica& r, double beta, std::size_t sweeps, FastRng& rng,
                              ExpCache& exp_of) {
    const double minus_beta = -beta;
    const std::size_t n = graph.n;
    for (std::size_t t = 0; t < sweeps; ++t) {
        poll_stop();
        for (std::size_t i = 0; i < n; ++i) {
            const double d = -2.0 * static_cast<double>(r.spins[i]) * r.fields[i];
            if (d > 0.0 && !(exp_of(minus_beta * d) > unit_uniform(rng()))) continue;
            r.flip(graph, i);
        }
    }
}

// Scratch of the cluster moves of one thread.
struct ClusterScratch {
    std::vector<std::uint32_t> stack;
    std::vector<std::uint32_t> members;
    std::vector<std::uint8_t> seen;
    explicit ClusterScratch(std::size_t n = 0) : seen(n, 0) { stack.reserve(n), members.reserve(n); }
};

// The isoenergetic cluster move of two replicas at one temperature (Houdayer,
// Eur. Phys. J. B 22, 479 (2001); on any sparse graph, Zhu, Ochoa and
// Katzgraber, PRL 115, 077201 (2015)). Where the replicas differ (overlap
// q_i = -1) a site is chosen at random; the cluster is the connected set of
// differing sites reached from it over the model's couplings, and both
// replicas flip it, which trades its spins between them. Every coupling
// across the cluster's border joins a differing site to an agreeing one, so
// its two terms cancel before and after, as do the fields' terms inside: the
// pair's total energy is unchanged and the move is always accepted. The set of
// differing sites is unchanged too, so the reverse move picks the same cluster
// with the same probability: detailed balance holds at any temperature.
// Returns the cluster's size (0 when the replicas agree everywhere).
inline std::size_t cluster_move(const CouplingGraph& graph, Replica& a, Replica& b, FastRng& rng,
                                ClusterScratch& scratch) {
    const std::size_t n = graph.n;
    // A uniform site among those that differ: the k-th differing site for a
    // uniform k, found by counting (the counting pass is cheap next to a sweep).
    std::size_t differing = 0;
    for (std::size_t i = 0; i < n; ++i) differing += a.spins[i] != b.spins[i];
    if (differing == 0) return 0;
    std::size_t k = draw_index(rng, differing);
    std::size_t seed = 0;
    for (;; ++seed)
        if (a.spins[seed] != b.spins[seed] && k-- == 0) break;

    scratch.members.clear();
    scratch.stack.clear();
    scratch.stack.push_back(static_cast<std::uint32_t>(seed));
    scratch.seen[seed] = 1;
    while (!scratch.stack.empty()) {
        const std::uint32_t i = scratch.stack.back();
        scratch.stack.pop_back();
        scratch.members.push_back(i);
        for (std::uint32_t e = graph.begin[i]; e < graph.begin[i + 1]; ++e) {
            const std::uint32_t j = graph.index[e];
            if (!scratch.seen[j] && a.spins[j] != b.spins[j] && graph.value[e] != 0.0) {
                scratch.seen[j] = 1;
                scratch.stack.push_back(j);
            }
        }
    }
    for (const std::uint32_t i : scratch.members) {
        scratch.seen[i] = 0;
        a.flip(graph, i);
        b.flip(graph, i);
    }
    return scratch.members.size();
}

}  // namespace dravena::glass
