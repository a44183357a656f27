#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dravena/backend.hpp"
#include "dravena/catalyst.hpp"
#include "dravena/catalyst_results.hpp"
#include "dravena/core/interrupt.hpp"
#include "dravena/core/random.hpp"
#include "dravena/schedule.hpp"

namespace dravena {

// Simulated quantum annealing with a learned catalyst schedule. A run is
// opt_iterations complete anneals through the schedule. At every point the
// replicas are equilibrated, then sampled samples_per_step times; the samples'
// covariance of catalyst value and energy moves that point's strength, which
// the next iteration anneals with. The strengths of the first and the last
// point stay 0, so every anneal starts and ends on the plain problem.
class SQACatalystAnnealer {
public:
    std::shared_ptr<Backend> backend;
    SQASchedule schedule;
    std::size_t trotter_slices;
    std::size_t replicas;
    CatalystType catalyst_type;
    Rng rng;             // master generator
    RunMutex run_mutex;  // held by callers that may run it from several threads
    // Starting states, used by every later run until cleared: one for every
    // replica or one per replica, each copied into all of its replica's
    // slices at the start of every optimisation iteration. Without them every
    // iteration starts from random spins; with them no start spin is drawn.
    std::vector<State> initial_states;

    SQACatalystAnnealer(std::shared_ptr<Backend> backend, SQASchedule schedule, std::size_t trotter_slices,
                        std::size_t replicas, CatalystType catalyst_type);
    // Non-owning: the caller keeps the model alive while the annealer exists.
    SQACatalystAnnealer(const Hamiltonian& hamiltonian, SQASchedule schedule, std::size_t trotter_slices,
                        std::size_t replicas, CatalystType catalyst_type);

    void set_seed(std::uint64_t seed);
    void set_initial_states(std::vector<State> states);
    void clear_initial_states();
    double trotter_coupling(double beta, double gamma, std::size_t slices) const;

    SQACatalystResult run(std::size_t sweeps_per_beta, std::size_t worldline_sweeps, std::size_t cluster_sweeps,
                          std::size_t opt_iterations, std::size_t samples_per_step, double learning_rate,
                          std::size_t continuous_time_slices);
};

}  // namespace dravena
