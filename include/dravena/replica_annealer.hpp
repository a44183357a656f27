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
#include "dravena/schedule.hpp"

namespace dravena {

// Independent annealing chains over one schedule, run in parallel. Start
// states and one seed per replica come from the master generator before any
// parallel work, so a seeded result does not depend on the thread count.
class ReplicaAnnealer {
public:
    std::shared_ptr<Backend> backend;
    AnnealSchedule schedule;
    std::size_t replicas;
    Rng rng;             // master generator
    RunMutex run_mutex;  // held by callers that may run it from several threads
    // How proposals of exactly zero change are decided (see TieRule): Always,
    // the default, keeps the seeded results of earlier versions; Coin lets
    // domain walls meet, which rings and periodic chains need to reach their
    // ground states.
    TieRule tie_rule = TieRule::Always;
    // Starting states, used by every later run until cleared: one for every
    // replica or one per replica. Without them each replica starts from
    // random spins; with them no start spin is drawn, so the master
    // generator's first output seeds replica 0.
    std::vector<State> initial_states;

    ReplicaAnnealer(std::shared_ptr<Backend> backend, AnnealSchedule schedule, std::size_t replicas);
    ReplicaAnnealer(const Hamiltonian& hamiltonian, AnnealSchedule schedule, std::size_t replicas);

    void set_seed(std::uint64_t seed);
    void set_initial_states(std::vector<State> states);
    void clear_initial_states();
    MultiAnnealResult run(std::size_t sweeps_per_beta);
};

}  // namespace dravena
