#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "dravena/backend.hpp"
#include "dravena/core/interrupt.hpp"
#include "dravena/core/tie_rule.hpp"
#include "dravena/observers.hpp"
#include "dravena/core/random.hpp"
#include "dravena/results.hpp"
#include "dravena/schedule.hpp"

namespace dravena {

// Classical simulated annealing with one Markov chain: a random start, then
// sweeps_per_beta sequential Metropolis sweeps at every beta of the schedule.
class Annealer {
public:
    std::shared_ptr<Backend> backend;
    AnnealSchedule schedule;
    Rng rng;             // the only random source; its stream continues across runs
    RunMutex run_mutex;  // held by callers that may run it from several threads
    // How proposals of exactly zero change are decided (see TieRule): Always,
    // the default, keeps the seeded results of earlier versions; Coin lets
    // domain walls meet, which rings and periodic chains need to reach their
    // ground states.
    TieRule tie_rule = TieRule::Always;

    Annealer(std::shared_ptr<Backend> backend, AnnealSchedule schedule);
    // Non-owning: the caller keeps the model alive while the annealer exists.
    Annealer(const Hamiltonian& hamiltonian, AnnealSchedule schedule);

    void set_seed(std::uint64_t seed);
    AnnealResult run(std::size_t sweeps_per_beta, Observer* observer = nullptr);
};

}  // namespace dravena
