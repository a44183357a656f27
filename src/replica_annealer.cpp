#include "dravena/replica_annealer.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravena/classical/selector.hpp"
#include "dravena/classical/sweeps.hpp"
#include "dravena/core/parallel.hpp"

namespace dravena {

namespace {
constexpr std::size_t kStretchProposals = std::size_t{1} << 16;
}  // namespace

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

void ReplicaAnnealer::set_initial_states(std::vector<State> states) {
    check_start_states(states, replicas, backend->size(), "Initial states must be one state or one per replica.");
    initial_states = std::move(states);
}

void ReplicaAnnealer::clear_initial_states() { initial_states.clear(); }

MultiAnnealResult ReplicaAnnealer::run(std::size_t sweeps_per_beta) {
    if (sweeps_per_beta == 0) throw std::invalid_argument("sweeps_per_beta must be > 0.");

    const std::size_t n = backend->size();
    const std::size_t R = replicas;
    const std::size_t B = schedule.betas.size();

    std::vector<State> states(R, State(n));
    // Each replica's current energy on a cache line of its own: threads write
    // their replicas' energies after every beta.
    std::vector<OwnLine<double>> energies(R);
    if (initial_states.empty()) {
        BorrowedStream start(rng);  // the engine's own outputs, produced in blocks
        for (std::size_t r = 0; r < R; ++r)
            for (spin_t& s : states[r].spins) s = draw_spin(start.stream);
    } else {
        for (std::size_t r = 0; r < R; ++r) states[r] = start_for(initial_states, r);
    }
    for (std::size_t r = 0; r < R; ++r) energies[r].value = backend->energy(states[r].spins.data(), n);
    // Seeded after every start spin is drawn, and all before the parallel work.
    std::vector<BlockRng> engines(R);
    for (BlockRng& engine : engines) engine.seed(rng());

    MultiAnnealResult result;
    result.replicas.resize(R);
    result.global_best_energy = std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < R; ++r) {
        ReplicaResult& rep = result.replicas[r];
        rep.best_state = states[r];
        rep.best_energy = energies[r].value;
        // Sized now and filled by index: a push_back would write the record,
        // which shares cache lines with its neighbours of other threads.
        rep.energy_trace.resize(B);
        rep.magnetization_trace.resize(B);
        if (energies[r].value < result.global_best_energy) {
            result.global_best_energy = energies[r].value;
            result.global_best_state = states[r];
        }
    }
    result.average_energy_trace.reserve(B);
    result.average_magnetization_trace.reserve(B);

    with_cost_source(
        *backend, tie_rule,
        [&](const auto& source, auto ties) {
            using Source = std::decay_t<decltype(source)>;
            // Room for every lockstep group to keep its replicas' spins
            // interleaved for the whole run (n doubles per replica, from the
            // group's first replica on, each block on a cache line so that no
            // vector of interleaved spins straddles two), and each replica's memo,
            // allocated before any region.
            const std::size_t stride = (n + 7) / 8 * 8;
            LineVector<double> lockstep_scratch(LockstepSource<Source> ? R * stride : 0);
            std::vector<OwnLine<decltype(make_memo(source, n))>> memos;
            memos.reserve(R);
            for (std::size_t r = 0; r < R; ++r) memos.push_back({make_memo(source, n)});
            std::vector<BestJournal> bests;
            bests.reserve(R);
            for (ReplicaResult& rep : result.replicas) bests.emplace_back(rep.best_state, rep.best_energy);
            // The step at which each replica last improved its best (B: never),
            // and its best before the step; a line each, written after every beta.
            struct alignas(64) Record {
                std::size_t step;
                double best_before;
            };
            std::vector<Record> records(R);
            for (std::size_t r = 0; r < R; ++r) records[r] = {B, result.replicas[r].best_energy};

            // Replicas are independent until the averages and the global best are
            // taken, and those need only each replica's own record of every step:
            // so each thread takes its replicas through the whole schedule in one
            // region, without a barrier per beta.
            // Steps that every replica completed: fewer than B only when the run
            // was asked to finish early, in which case each replica stops at its
            // next beta (replicas taking turns are at most a stretch apart) and
            // the traces keep the steps all of them reached.
            std::atomic<std::size_t> completed{B};
            // A replica's trace entries and improvement record after a step.
            auto record_step = [&](std::size_t q, std::size_t step, double energy, double best) {
                if (best != records[q].best_before) records[q].step = step;
                records[q].best_before = best;
                result.replicas[q].energy_trace[step] = energy;
                result.replicas[q].magnetization_trace[step] = magnetization(states[q].spins.data(), n);
            };
            for_each_replica_block(R, [&](std::size_t begin, std::size_t end) {
                // exp() values do not depend on the chain, so a thread's replicas share one cache.
                ExpCache exp_of;
                // Replicas from `alone` on run outside the lockstep groups, up to
                // the step the groups reached.
                std::size_t alone = begin;
                std::size_t last = B;
                if constexpr (LockstepSource<Source>) {
                    auto lane = [&](std::size_t r) {
                        return ChainLane{states[r].spins.data(), &engines[r], &exp_of, &energies[r].value, &bests[r]};
                    };
                    for (std::size_t step = 0; step < B; ++step) {
                        if (step > 0 && finish_requested()) {
                            store_min(completed, step);
                            last = step;
                            break;
                        }
                        const double beta = schedule.betas[step];
                        std::size_t r = begin;
                        // A thread forms the same groups at every beta, and only
                        // the group moves its replicas' spins, so after the first
                        // beta its interleaved copy is current.
                        auto groups_of = [&](auto width_tag) {
                            constexpr std::size_t W = decltype(width_tag)::value;
                            if (!lockstep_pays(source, W)) return;
                            for (; r + W <= end; r += W) {
                                ChainLane lanes[W];
                                for (std::size_t l = 0; l < W; ++l) lanes[l] = lane(r + l);
                                metropolis_sweeps_lockstep<W, decltype(ties)::value>(
                                    source, lanes, n, beta, sweeps_per_beta, lockstep_scratch.data() + r * stride,
                                    step > 0);
                            }
                        };
                        [&]<std::size_t... I>(std::index_sequence<I...>) {
                            (groups_of(std::integral_constant<std::size_t, Source::lockstep_widths[I]>{}), ...);
                        }(std::make_index_sequence<std::size(Source::lockstep_widths)>{});
                        alone = r;
                        for (std::size_t q = begin; q < alone; ++q)
                            record_step(q, step, energies[q].value, bests[q].best_energy());
                    }
                    for (std::size_t q = begin; q < alone; ++q) bests[q].sync();
                }
                // Replicas outside the groups meet no other until the run is
                // over, so each goes through a stretch of the schedule before the
                // next takes its turn, its generator, memo, best and energy held
                // in locals as a lone chain holds them. Kept in vectors and reached
                // through references, they were reloaded around every spin store
                // (a byte store may alias anything): 7% more instructions per
                // proposal than the lone chain's, at every replica count. A
                // stretch is some 2^16 proposals, so moving the locals in and out
                // costs nothing measurable, and an early finish finds the
                // replicas at most a stretch apart.
                const std::size_t per_step = std::max<std::size_t>(1, n * sweeps_per_beta);
                const std::size_t stretch = std::max<std::size_t>(1, kStretchProposals / per_step);
                bool stopped = false;
                for (std::size_t from = 0; from < last && !stopped; from += stretch) {
                    const std::size_t to = std::min(last, from + stretch);
                    for (std::size_t r = alone; r < end; ++r) {
                        BlockRng rng = engines[r];
                        auto memo = std::move(memos[r].value);
                        BestJournal best = std::move(bests[r]);
                        double energy = energies[r].value;
                        spin_t* const spins = states[r].spins.data();
                        for (std::size_t step = from; step < to; ++step) {
                            if (step > 0 && finish_requested()) {
                                store_min(completed, step);
                                stopped = true;
                                break;
                            }
                            metropolis_sweeps<decltype(ties)::value>(source, memo, spins, n, schedule.betas[step],
                                                                     sweeps_per_beta, rng, exp_of, energy, best);
                            record_step(r, step, energy, best.best_energy());
                        }
                        engines[r] = rng;
                        memos[r].value = std::move(memo);
                        bests[r] = std::move(best);
                        energies[r].value = energy;
                    }
                }
                for (std::size_t r = alone; r < end; ++r) bests[r].sync();
            });

            // The global best as a scan after every step, replica by replica with
            // strict comparisons, would find: the lowest best energy, and of the
            // replicas that hold it the one that reached it at the earliest step,
            // the lowest index on ties (a start state that already held it keeps it).
            double lowest = result.global_best_energy;
            for (std::size_t r = 0; r < R; ++r)
                if (result.replicas[r].best_energy < lowest) lowest = result.replicas[r].best_energy;
            if (lowest < result.global_best_energy) {
                std::size_t winner = R;
                for (std::size_t r = 0; r < R; ++r)
                    if (result.replicas[r].best_energy == lowest &&
                        (winner == R || records[r].step < records[winner].step))
                        winner = r;
                result.global_best_energy = lowest;
                result.global_best_state = result.replicas[winner].best_state;
            }

            const std::size_t steps_done = completed.load(std::memory_order_relaxed);
            if (steps_done < B) {
                for (ReplicaResult& rep : result.replicas) {
                    rep.energy_trace.resize(steps_done);
                    rep.magnetization_trace.resize(steps_done);
                }
            }
            for (std::size_t step = 0; step < steps_done; ++step) {
                double energy_sum = 0.0;
                double magnetization_sum = 0.0;
                for (std::size_t r = 0; r < R; ++r) {
                    energy_sum += result.replicas[r].energy_trace[step];
                    magnetization_sum += result.replicas[r].magnetization_trace[step];
                }
                result.average_energy_trace.push_back(energy_sum / static_cast<double>(R));
                result.average_magnetization_trace.push_back(magnetization_sum / static_cast<double>(R));
            }
        },
        /*lockstep_groups=*/true);
    // Where each replica stopped: the end of the schedule, or the beta at
    // which an early finish found it.
    for (std::size_t r = 0; r < R; ++r) {
        result.replicas[r].final_state = std::move(states[r]);
        result.replicas[r].final_energy = energies[r].value;
    }
    return result;
}

}  // namespace dravena
