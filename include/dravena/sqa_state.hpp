#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dravena/state.hpp"

namespace dravena {

// The path-integral configuration of simulated quantum annealing: for each
// replica a ring of P Trotter slices (imaginary-time copies) of the N spins.
// Storage is replica-major, then slice, then spin, so the N spins of a slice
// are contiguous and any model operation takes a slice without a copy.
struct SQAState {
    std::size_t replicas;
    std::size_t slices;
    std::size_t spins;
    std::vector<spin_t> data;  // replicas * slices * spins values, +1 everywhere at first

    SQAState(std::size_t replicas, std::size_t slices, std::size_t spins);

    // Checked accessors: every index must lie inside the state.
    spin_t& at(std::size_t replica, std::size_t slice, std::size_t spin);
    const spin_t& at(std::size_t replica, std::size_t slice, std::size_t spin) const;
    // The N contiguous spins of one slice. A hot loop checks a slice once here
    // and then works on its spins directly.
    spin_t* slice_data(std::size_t replica, std::size_t slice);
    const spin_t* slice_data(std::size_t replica, std::size_t slice) const;
};

// The three kinds of sweep, with the values handed to sweep observers.
enum class SQASweepPhase : int { SLICE = 0, WORLDLINE = 1, CLUSTER = 2 };

// Ferromagnetic coupling J between neighbouring slices of the same spin in the
// Trotter decomposition of exp(beta*Gamma*sigma_x) over P slices:
// J = 0.5 * ln coth(beta*Gamma/P). J is dimensionless (not scaled by beta
// again). beta*Gamma/P is clamped below at 1e-12, so Gamma = 0 gives a strong
// but finite J of about 13.8.
double trotter_coupling(double beta, double gamma, std::size_t slices);

// Change of the imaginary-time energy -J * sum_k s_k s_(k+1) around a ring of
// `slices` slices when spin `spin` of slice `slice` of `replica` is negated:
// 2*J*s*(s_prev + s_next). The ring size is the argument, not the state's own
// slice count; every index (including both neighbours) is checked against
// the state. A ring of one slice bonds the spin to itself, a bond that no
// negation changes, so the change there is 0.
double delta_trotter(const SQAState& state, std::size_t replica, std::size_t slice, std::size_t spin, double coupling,
                     std::size_t slices);

// What every move needs at one (beta, Gamma) point of a run with P slices:
// the Trotter coupling J, the scale sigma = beta/P of the classical energy of a
// slice, and the probability p_add = 1 - exp(-2J) that an imaginary-time bond
// between equal spins joins a cluster.
struct TrotterPoint {
    double beta;
    double gamma;
    double coupling;
    double sigma;
    double p_add;
};
TrotterPoint trotter_point(double beta, double gamma, std::size_t slices);

// Working buffers of one replica's moves, allocated once per run: the spin
// order of the sweeps (identity at first, then only ever permuted), the
// visited flags of a growing cluster and its stack. A cluster holds each slice
// at most once, so P entries of stack always suffice.
struct ReplicaScratch {
    std::vector<std::size_t> order;
    std::vector<std::uint8_t> visited;
    std::vector<std::size_t> stack;
    ReplicaScratch(std::size_t spins, std::size_t slices);
};

}  // namespace dravena
