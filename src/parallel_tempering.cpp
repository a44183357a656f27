/*
 * Runs parallel tempering: one spin configuration per beta, each swept by Metropolis moves and
 * then offered for exchange with other rungs. A run takes or draws the starting states, computes
 * their energies, then repeats sweeps, best-state check, exchange and trace entry for each step.
 * Betas stay fixed to their rung while spins, energy and memo travel together. Random starts,
 * sweeps and exchanges all draw from the annealer's one generator.
 */
#include "dravena/parallel_tempering.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "dravena/classical/selector.hpp"
#include "dravena/classical/sweeps.hpp"
#include "dravena/core/exchange.hpp"
#include "dravena/schedule.hpp"

namespace dravena {

ParallelTemperingAnnealer::ParallelTemperingAnnealer(std::shared_ptr<Backend> backend_, std::vector<double> betas_)
    : backend(std::move(backend_)), betas(std::move(betas_)) {
    rng.seed(device_seed());
    if (!backend) throw std::invalid_argument("ParallelTemperingAnnealer requires a backend.");
    if (betas.size() < 2) throw std::invalid_argument("Parallel tempering requires at least two betas.");
    if (contains_nan(betas)) throw std::invalid_argument("Parallel tempering betas must not be NaN.");
}

ParallelTemperingAnnealer::ParallelTemperingAnnealer(const Hamiltonian& hamiltonian, std::vector<double> betas_)
    : backend(make_backend(BackendKind::CPU, hamiltonian)), betas(std::move(betas_)) {
    rng.seed(device_seed());
    if (betas.size() < 2) throw std::invalid_argument("Parallel tempering requires at least two betas.");
    if (contains_nan(betas)) throw std::invalid_argument("Parallel tempering betas must not be NaN.");
}

void ParallelTemperingAnnealer::set_seed(std::uint64_t seed) { rng.seed(seed); }

void ParallelTemperingAnnealer::set_initial_states(std::vector<State> states) {
    // Checked before the move, so a rejected list leaves the earlier states in place.
    check_start_states(states, betas.size(), backend->size(), "Initial states must be one state or one per rung.");
    initial_states = std::move(states);
}

void ParallelTemperingAnnealer::clear_initial_states() { initial_states.clear(); }

ParallelTemperingResult ParallelTemperingAnnealer::run(std::size_t sweeps_per_step, std::size_t steps,
                                                       std::size_t swap_interval) {
    if (sweeps_per_step == 0) throw std::invalid_argument("sweeps_per_step must be > 0.");
    if (steps == 0) throw std::invalid_argument("steps must be > 0.");
    if (swap_interval == 0) throw std::invalid_argument("swap_interval must be > 0.");

    const std::size_t n = backend->size();
    const std::size_t B = betas.size();

    std::vector<State> rungs(B, State(n));
    std::vector<double> energies(B);
    for (std::size_t k = 0; k < B; ++k) {
        // Stored states stay set until cleared or replaced, so a later run starts from them again.
        if (initial_states.empty())
            for (spin_t& s : rungs[k].spins) s = draw_spin(rng);
        else
            rungs[k] = start_for(initial_states, k);
        // Summed in full once per rung; from here on the sweeps keep energies[k] current as they
        // move spins.
        energies[k] = backend->energy(rungs[k].spins.data(), n);
    }

    ParallelTemperingResult result;
    result.best_energy = std::numeric_limits<double>::infinity();
    result.average_energy_trace.reserve(steps);
    result.swap_acceptance_trace.reserve(steps);

    with_cost_source(*backend, tie_rule, [&](const auto& source, auto ties) {
        ExpCache exp_of;
        BorrowedStream draws(rng);
        NoBest per_flip;  // the best is judged after each rung's sweeps, not per flip
        std::vector<decltype(make_memo(source, n))> memos;
        memos.reserve(B);
        for (std::size_t k = 0; k < B; ++k) memos.push_back(make_memo(source, n));
        for (std::size_t step = 1; step <= steps; ++step) {
            // The first step always runs, so an early stop still leaves at least one entry in each
            // trace, though fewer than `steps`.
            if (step > 1 && finish_requested()) break;
            for (std::size_t k = 0; k < B; ++k) {
                spin_t* spins = rungs[k].spins.data();
                metropolis_sweeps<decltype(ties)::value>(source, memos[k], spins, n, betas[k], sweeps_per_step,
                                                         draws.stream, exp_of, energies[k], per_flip);
                // Strict comparison keeps the earliest of equal energies. Starting states are not
                // candidates themselves, only what each rung holds after its sweeps.
                if (energies[k] < result.best_energy) {
                    result.best_energy = energies[k];
                    result.best_state = rungs[k];
                }
            }

            ExchangeTally tally;
            if (step % swap_interval == 0) {
                // The cost of exchanging rungs a and b: (beta_a - beta_b)(E_b - E_a).
                auto cost = [&](std::size_t a, std::size_t b) {
                    // With betas 1 and 2 and energies -5 and -3 this is (1 - 2) * (-3 + 5) = -2,
                    // negative because the larger beta holds the higher energy.
                    return (betas[a] - betas[b]) * (energies[b] - energies[a]);
                };
                tally = exchange_rungs(
                    B, cost,
                    [&](std::size_t a, std::size_t b) {
                        rungs[a].spins.swap(rungs[b].spins);
                        std::swap(energies[a], energies[b]);
                        // The memo was last used with these spins, so it must move with them; left
                        // behind, the next sweep would pair it with another configuration.
                        std::swap(memos[a], memos[b]);
                    },
                    draws.stream, exp_of);
            }
            const std::size_t attempts = tally.attempted, accepted = tally.accepted;

            double energy_sum = 0.0;
            for (const double e : energies) energy_sum += e;
            result.average_energy_trace.push_back(energy_sum / static_cast<double>(B));
            // A step without attempts enters 0.0, which avoids dividing by zero and keeps both
            // traces aligned by step. With swap_interval 3, steps 1 and 2 enter 0.0, the same
            // value as a step whose exchanges were all refused.
            result.swap_acceptance_trace.push_back(
                attempts > 0 ? static_cast<double>(accepted) / static_cast<double>(attempts) : 0.0);
        }
    });

    result.final_states = std::move(rungs);
    result.final_energies = std::move(energies);
    return result;
}

}  // namespace dravena
