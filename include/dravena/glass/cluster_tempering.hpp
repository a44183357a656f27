#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "dravena/core/interrupt.hpp"
#include "dravena/core/random.hpp"
#include "dravena/glass/replica.hpp"
#include "dravena/hamiltonian.hpp"
#include "dravena/state.hpp"

namespace dravena {

struct ClusterTemperingResult {
    // Replica r of rung k at index k * replicas_per_rung + r.
    std::vector<State> final_states;
    std::vector<double> final_energies;
    State best_state;
    double best_energy = std::numeric_limits<double>::infinity();
    std::vector<double> average_energy_trace;  // mean energy over every replica after each step
    // Per neighbouring pair of rungs (k, k+1): the fraction of accepted exchanges.
    std::vector<double> swap_acceptance;
    // Per rung: the mean cluster size of its moves as a fraction of the spins
    // (0 where no move was made). Near 1 the differing sites percolate and a
    // move only swaps whole replicas, which the exchanges already do.
    std::vector<double> cluster_fraction;
    std::size_t steps_done = 0;
    // The step after which best_energy first reached the target (0: never).
    std::size_t target_step = 0;
};

// Replica exchange with isoenergetic cluster moves: replicas_per_rung
// replicas at every beta of the ladder; each step makes sweeps_per_step
// Metropolis sweeps of every replica, then, at the rungs whose beta is at
// least cluster_beta, cluster_moves cluster moves per pair of replicas
// (glass/replica.hpp), then exchanges of neighbouring rungs, replica r of rung
// k against replica r of rung k+1. Rungs are spread over the threads with a
// generator each, seeded from the master generator; exchanges and the best
// state are decided on the calling thread, so a seeded run does not depend on
// the number of threads.
class ClusterTemperingAnnealer {
public:
    std::shared_ptr<const Hamiltonian> model;
    glass::CouplingGraph graph;
    std::vector<double> betas;
    std::size_t replicas_per_rung = 2;
    double cluster_beta = 0.0;
    std::size_t cluster_moves = 1;
    // The run ends after the step in which the best energy reaches it.
    double target_energy = -std::numeric_limits<double>::infinity();
    Rng rng;
    RunMutex run_mutex;
    std::vector<State> initial_states;  // one for every replica or one per replica

    ClusterTemperingAnnealer(std::shared_ptr<const Hamiltonian> model, std::vector<double> betas,
                             std::size_t replicas_per_rung = 2);

    void set_seed(std::uint64_t seed);
    void set_initial_states(std::vector<State> states);
    void clear_initial_states();
    ClusterTemperingResult run(std::size_t sweeps_per_step, std::size_t steps);
};

}  // namespace dravena
