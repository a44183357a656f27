#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dravena/backend.hpp"
#include "dravena/core/interrupt.hpp"
#include "dravena/core/random.hpp"
#include "dravena/sqa_results.hpp"

namespace dravena {

// Path-integral Monte Carlo at a fixed ladder of (beta, Gamma) rungs, one
// configuration of P slices per rung, swept in parallel; every swap_interval
// steps neighbouring rungs exchange configurations by the Metropolis rule on
// the path-integral action. Rungs draw from their own generators inside the
// parallel region, exchanges from the master generator outside it.
class SQAParallelTemperingAnnealer {
public:
    std::shared_ptr<Backend> backend;
    std::vector<double> betas;  // rung m runs at (betas[m], gammas[m]); any order
    std::vector<double> gammas;
    std::size_t trotter_slices;
    Rng rng;
    RunMutex run_mutex;  // held by callers that may run it from several threads
    // Starting states, used by every later run until cleared: one for every
    // rung or one per rung, each copied into all of its rung's slices.
    // Without them every slice starts from random spins; with them no start
    // spin is drawn, so the master generator's first output seeds rung 0.
    std::vector<State> initial_states;

    SQAParallelTemperingAnnealer(std::shared_ptr<Backend> backend, std::vector<double> betas,
                                 std::vector<double> gammas, std::size_t trotter_slices);
    SQAParallelTemperingAnnealer(const Hamiltonian& hamiltonian, std::vector<double> betas, std::vector<double> gammas,
                                 std::size_t trotter_slices);

    void set_seed(std::uint64_t seed);
    void set_initial_states(std::vector<State> states);
    void clear_initial_states();
    double trotter_coupling(double beta, double gamma, std::size_t slices) const;

    SQAParallelTemperingResult run(std::size_t sweeps_per_step, std::size_t worldline_sweeps, std::size_t steps,
                                   std::size_t swap_interval = 1, std::size_t cluster_sweeps = 0,
                                   std::size_t continuous_time_slices = 0);
};

}  // namespace dravena
