#include "dravena/replica_annealer.hpp"

#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravena/metropolis.hpp"
#include "dravena/parallel.hpp"

namespace dravena {

ReplicaAnnealer::ReplicaAnnealer(std::shared_ptr<Backend> backend_, AnnealSchedule schedule_, std::size_t replicas_)
    : backend(std::move(backend_)), schedule(std::move(schedule_)), replicas(replicas_) {
    rng.seed(device_seed());
    if (!backend) throw std::invalid_argument("ReplicaAnnealer requires a backend.");
    if (schedule.betas.empty()) throw std::invalid_argument("Schedule must contain at least one beta.");
    if (contains_nan(schedule.betas)) throw std::invalid_argument("Schedule betas must not be NaN.");
    if (replicas == 0) throw std::invalid_argument("replicas must be > 0.");
}

ReplicaAnnealer::ReplicaAnnealer(const Hamiltonian& hamiltonian, AnnealSchedule schedule_, std::size_t replicas_)
    : backend(make_backend(BackendKind::CPU, hamiltonian)), schedule(std::move(schedule_)), replicas(replicas_) {
    rng.seed(device_seed());
    if (schedule.betas.empty()) throw std::invalid_argument("Schedule must contain at least one beta.");
    if (contains_nan(schedule.betas)) throw std::invalid_argument("Schedule betas must not be NaN.");
    if (replicas == 0) throw std::invalid_argument("replicas must be > 0.");
}

void ReplicaAnnealer::set_seed(std::uint64_t seed) { rng.seed(seed); }

MultiAnnealResult ReplicaAnnealer::run(std::size_t sweeps_per_beta) {
    if (sweeps_per_beta == 0) throw std::invalid_argument("sweeps_per_beta must be > 0.");

    const std::size_t n = backend->size();
    const std::size_t R = replicas;
    const std::size_t B = schedule.betas.size();

    std::vector<State> states(R, State(n));
    std::vector<double> energies(R);
    for (std::size_t r = 0; r < R; ++r) {
        for (spin_t& s : states[r].spins) s = draw_spin(rng);
        energies[r] = backend->energy(states[r].spins.data(), n);
    }
    // Seeded after every start spin is drawn, and all before the parallel work.
    std::vector<Rng> engines(R);
    for (Rng& engine : engines) engine.seed(rng());

    MultiAnnealResult result;
    result.replicas.resize(R);
    result.global_best_energy = std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < R; ++r) {
        ReplicaResult& rep = result.replicas[r];
        rep.best_state = states[r];
        rep.best_energy = energies[r];
        rep.energy_trace.reserve(B);
        rep.magnetization_trace.reserve(B);
        if (energies[r] < result.global_best_energy) {
            result.global_best_energy = energies[r];
            result.global_best_state = states[r];
        }
    }
    result.average_energy_trace.reserve(B);
    result.average_magnetization_trace.reserve(B);

    with_flip_cost(*backend, [&](const auto& flip_cost) {
        using FlipCost = std::decay_t<decltype(flip_cost)>;
        // Room for each thread to interleave a group of its replicas (n doubles
        // per replica, from the thread's first replica on), and each replica's
        // memo, allocated before any region.
        std::vector<double> lockstep_scratch(HasLockstep<FlipCost>::value ? R * n : 0);
        std::vector<typename FlipCost::Memo> memos;
        memos.reserve(R);
        for (std::size_t r = 0; r < R; ++r) memos.emplace_back(n);
        std::vector<ChainBest> bests;
        bests.reserve(R);
        for (ReplicaResult& rep : result.replicas) bests.emplace_back(rep.best_state, rep.best_energy);
        for (const double beta : schedule.betas) {
            for_each_replica_block(R, [&](std::size_t begin, std::size_t end) {
                // exp() values do not depend on the chain, so a thread's replicas share one cache.
                ExpCache exp_of;
                auto lane = [&](std::size_t r) {
                    return ChainLane{states[r].spins.data(), &engines[r], &exp_of, &energies[r],
                                     &bests[r]};
                };
                std::size_t r = begin;
                if constexpr (HasLockstep<FlipCost>::value) {
                    double* scratch = lockstep_scratch.data() + begin * n;
                    auto groups_of = [&](auto width_tag) {
                        constexpr std::size_t W = decltype(width_tag)::value;
                        for (; r + W <= end; r += W) {
                            ChainLane lanes[W];
                            for (std::size_t l = 0; l < W; ++l) lanes[l] = lane(r + l);
                            metropolis_sweeps_lockstep<W>(flip_cost, lanes, n, beta, sweeps_per_beta, scratch);
                        }
                    };
                    groups_of(std::integral_constant<std::size_t, FlipCost::lockstep_widths[0]>{});
                    groups_of(std::integral_constant<std::size_t, FlipCost::lockstep_widths[1]>{});
                    groups_of(std::integral_constant<std::size_t, FlipCost::lockstep_widths[2]>{});
                }
                for (; r < end; ++r) {
                    const ChainLane one = lane(r);
                    chain_sweeps(flip_cost, one.spins, n, beta, sweeps_per_beta, *one.rng, *one.exp_of, *one.energy,
                                 *one.best, memos[r]);
                }
                for (std::size_t q = begin; q < end; ++q) bests[q].sync(states[q].spins.data(), n);
            });

            // Strict comparisons in replica order: on ties the lowest index and
            // the earliest step keep the global best.
            for (std::size_t r = 0; r < R; ++r) {
                const ReplicaResult& rep = result.replicas[r];
                if (rep.best_energy < result.global_best_energy) {
                    result.global_best_energy = rep.best_energy;
                    result.global_best_state = rep.best_state;
                }
            }
            double energy_sum = 0.0;
            double magnetization_sum = 0.0;
            for (std::size_t r = 0; r < R; ++r) {
                const double m = magnetization(states[r].spins.data(), n);
                result.replicas[r].energy_trace.push_back(energies[r]);
                result.replicas[r].magnetization_trace.push_back(m);
                energy_sum += energies[r];
                magnetization_sum += m;
            }
            result.average_energy_trace.push_back(energy_sum / static_cast<double>(R));
            result.average_magnetization_trace.push_back(magnetization_sum / static_cast<double>(R));
        }
    });
    return result;
}

}  // namespace dravena
