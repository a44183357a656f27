/*
 * Anneals a spin model by Metropolis sweeps at each beta of a schedule in turn. The constructors
 * reject unusable input, so run can assume a backend and a non-empty schedule free of NaN. One
 * generator serves the random start and every sweep, and it lives in the object, so a second run
 * continues its stream unless set_seed is called first. The energy is computed in full once and
 * then carried through the sweeps by reference.
 */
#include "dravena/annealer.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "dravena/classical/selector.hpp"
#include "dravena/classical/sweeps.hpp"

namespace dravena {

Annealer::Annealer(std::shared_ptr<Backend> backend_, AnnealSchedule schedule_)
    : backend(std::move(backend_)), schedule(std::move(schedule_)) {
    rng.seed(device_seed());
    // Tests the member, because the parameter backend_ has already been moved from and is null
    // here.
    if (!backend) throw std::invalid_argument("Annealer requires a backend.");
    if (schedule.betas.empty()) throw std::invalid_argument("Schedule must contain at least one beta.");
    if (contains_nan(schedule.betas)) throw std::invalid_argument("Schedule betas must not be NaN.");
}

// The backend made here only points at the Hamiltonian, so the caller must keep it alive as long
// as this annealer.
Annealer::Annealer(const Hamiltonian& hamiltonian, AnnealSchedule schedule_)
    : backend(make_backend(BackendKind::CPU, hamiltonian)), schedule(std::move(schedule_)) {
    rng.seed(device_seed());
    if (schedule.betas.empty()) throw std::invalid_argument("Schedule must contain at least one beta.");
    if (contains_nan(schedule.betas)) throw std::invalid_argument("Schedule betas must not be NaN.");
}

void Annealer::set_seed(std::uint64_t seed) { rng.seed(seed); }

AnnealResult Annealer::run(std::size_t sweeps_per_beta, Observer* observer) {
    if (sweeps_per_beta == 0) throw std::invalid_argument("sweeps_per_beta must be > 0.");

    const std::size_t n = backend->size();
    State state(n);
    {
        // The engine's own outputs, produced in blocks (a large start state
        // is a noticeable part of a short run).
        BorrowedStream start(rng);
        for (spin_t& s : state.spins) s = draw_spin(start.stream);
    }
    double energy = backend->energy(state.spins.data(), n);

    AnnealResult result;
    result.best_state = state;
    result.best_energy = energy;
    result.energy_trace.reserve(schedule.betas.size());

    // A plain Observer hears only the end of each step; one that is also a SweepObserver is called
    // after every sweep as well.
    SweepObserver* sweep_observer = observer != nullptr ? dynamic_cast<SweepObserver*>(observer) : nullptr;

    with_cost_source(*backend, tie_rule, [&](const auto& source, auto ties) {
        ExpCache exp_of;
        BorrowedStream draws(rng);
        BestJournal best(result.best_state, result.best_energy);
        auto memo = make_memo(source, n);
        spin_t* spins = state.spins.data();
        for (std::size_t step = 0; step < schedule.betas.size(); ++step) {
            // The first sweep of the first step is exempt from the finish test, so the trace holds
            // at least one energy. After a finish it can be shorter than betas.
            if (step > 0 && finish_requested()) break;
            const double beta = schedule.betas[step];
            for (std::size_t sweep = 0; sweep < sweeps_per_beta; ++sweep) {
                // A finish ends a long beta within a sweep; the step is
                // recorded where it stopped.
                if (sweep > 0 && finish_requested()) break;
                // One sweep per call, so that the finish test and the sweep observer get their
                // turn in between.
                metropolis_sweeps<decltype(ties)::value>(source, memo, spins, n, beta, 1, draws.stream, exp_of, energy,
                                                         best);
                if (sweep_observer != nullptr) sweep_observer->on_sweep(step, sweep, state, beta, energy);
            }
            result.energy_trace.push_back(energy);
            if (observer != nullptr) observer->on_step(step, state, beta, energy);
        }
        // The journal was built on the result's best state and energy, so it is synced after the
        // last sweep, before the result is returned.
        best.sync();
    });
    return result;
}

}  // namespace dravena
