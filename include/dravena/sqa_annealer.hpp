#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "dravena/backend.hpp"
#include "dravena/core/interrupt.hpp"
#include "dravena/core/random.hpp"
#include "dravena/schedule.hpp"
#include "dravena/sqa_observers.hpp"
#include "dravena/sqa_results.hpp"
#include "dravena/sqa_state.hpp"

namespace dravena {

// Simulated quantum annealing: R replicas, each a ring of P Trotter slices,
// swept through the (beta, Gamma) points of a schedule with slice, cluster
// and world-line sweeps. Replicas run in parallel, each with its own
// generator seeded from the master one before any parallel work, so a seeded
// result does not depend on the thread count. A sweep observer makes the run
// go replica by replica on the calling thread, drawing from the master
// generator, with a report after every sweep.
class SQAAnnealer {
public:
    std::shared_ptr<Backend> backend;
    SQASchedule schedule;
    std::size_t trotter_slices;
    std::size_t replicas;
    Rng rng;             // master generator; its stream continues across runs
    RunMutex run_mutex;  // held by callers that may run it from several threads
    // Starting states, used by every later run until cleared: one for every
    // replica or one per replica, each copied into all of its replica's
    // slices. Without them every slice starts from random spins; with them no
    // start spin is drawn, so the master generator's first output seeds
    // replica 0.
    std::vector<State> initial_states;

    SQAAnnealer(std::shared_ptr<Backend> backend, SQASchedule schedule, std::size_t trotter_slices,
                std::size_t replicas);
    // Non-owning: the caller keeps the model alive while the annealer exists.
    SQAAnnealer(const Hamiltonian& hamiltonian, SQASchedule schedule, std::size_t trotter_slices, std::size_t replicas);

    void set_seed(std::uint64_t seed);
    void set_initial_states(std::vector<State> states);
    void clear_initial_states();
    double trotter_coupling(double beta, double gamma, std::size_t slices) const;
    double delta_trotter(const SQAState& state, std::size_t replica, std::size_t slice, std::size_t spin,
                         double coupling, std::size_t slices) const;

    // continuous_time_slices above trotter_slices raises the slice count of
    // this run only.
    SQAResult run(std::size_t sweeps_per_beta, std::size_t worldline_sweeps, std::size_t cluster_sweeps = 0,
                  std::size_t continuous_time_slices = 0, SQAObserver* observer = nullptr);
};

}  // namespace dravena
