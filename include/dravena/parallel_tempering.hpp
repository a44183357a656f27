#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dravena/backend.hpp"
#include "dravena/core/interrupt.hpp"
#include "dravena/core/tie_rule.hpp"
#include "dravena/core/random.hpp"
#include "dravena/results.hpp"

namespace dravena {

// Replica exchange over a fixed ladder of inverse temperatures: one chain per
// rung, Metropolis sweeps at the rung's beta, and neighbouring rungs trading
// configurations every swap_interval steps. Sequential, one generator.
class ParallelTemperingAnnealer {
public:
    std::shared_ptr<Backend> backend;
    std::vector<double> betas;  // rung k runs at betas[k]; any order
    Rng rng;
    RunMutex run_mutex;  // held by callers that may run it from several threads
    // How proposals of exactly zero change are decided (see TieRule): Always,
    // the default, keeps the seeded results of earlier versions; Coin lets
    // domain walls meet, which rings and periodic chains need to reach their
    // ground states.
    TieRule tie_rule = TieRule::Always;
    // Starting states, used by every later run until cleared: one for every
    // rung or one per rung. Without them each rung starts from random spins;
    // with them no start spin is drawn.
    std::vector<State> initial_states;

    ParallelTemperingAnnealer(std::shared_ptr<Backend> backend, std::vector<double> betas);
    ParallelTemperingAnnealer(const Hamiltonian& hamiltonian, std::vector<double> betas);

    void set_seed(std::uint64_t seed);
    void set_initial_states(std::vector<State> states);
    void clear_initial_states();
    ParallelTemperingResult run(std::size_t sweeps_per_step, std::size_t steps, std::size_t swap_interval = 1);
};

}  // namespace dravena
