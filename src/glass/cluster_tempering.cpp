/*
 * Parallel tempering over a ladder of inverse temperatures, with several replicas per rung and
 * cluster moves on pairs of replicas within a rung. All replicas sit in one flat array, rung k
 * holding entries k * R to k * R + R - 1. Each step first runs the rungs through for_each_item,
 * where a rung touches just its own replicas, generator and scratch. A serial part follows: it
 * keeps the best state, exchanges configurations between neighbouring rungs with the master
 * generator and extends the energy trace.
 */
#include "dravena/glass/cluster_tempering.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "dravena/core/metropolis.hpp"
#include "dravena/core/parallel.hpp"
#include "dravena/schedule.hpp"

namespace dravena {

ClusterTemperingAnnealer::ClusterTemperingAnnealer(std::shared_ptr<const Hamiltonian> model_,
                                                   std::vector<double> betas_, std::size_t replicas_per_rung_)
    : model(std::move(model_)), betas(std::move(betas_)), replicas_per_rung(replicas_per_rung_) {
    rng.seed(device_seed());
    if (!model) throw std::invalid_argument("ClusterTemperingAnnealer requires a model.");
    if (betas.empty()) throw std::invalid_argument("Cluster tempering requires at least one beta.");
    if (contains_nan(betas)) throw std::invalid_argument("Cluster tempering betas must not be NaN.");
    // A cluster move needs two replicas of the same rung.
    if (replicas_per_rung < 2) throw std::invalid_argument("replicas_per_rung must be >= 2.");
    graph = glass::CouplingGraph::from(*model);
}

void ClusterTemperingAnnealer::set_seed(std::uint64_t seed) { rng.seed(seed); }

// The check comes before the move, so a throw leaves the earlier start states in place.
void ClusterTemperingAnnealer::set_initial_states(std::vector<State> states) {
    check_start_states(states, betas.size() * replicas_per_rung, graph.n,
                       "Initial states must be one state or one per replica.");
    initial_states = std::move(states);
}

void ClusterTemperingAnnealer::clear_initial_states() { initial_states.clear(); }

ClusterTemperingResult ClusterTemperingAnnealer::run(std::size_t sweeps_per_step, std::size_t steps) {
    if (steps == 0) throw std::invalid_argument("steps must be > 0.");
    // With a NaN threshold the test betas[k] < cluster_beta would be false for every rung, and all
    // of them would make cluster moves.
    if (std::isnan(cluster_beta)) throw std::invalid_argument("cluster_beta must not be NaN.");

    const std::size_t n = graph.n;
    const std::size_t B = betas.size();
    const std::size_t R = replicas_per_rung;

    // Start states from the master generator, replica by replica, then one
    // seed per rung: a rung's moves draw only from its own generator, which
    // stays with the rung while configurations move along the ladder.
    std::vector<glass::Replica> reps(B * R);
    for (std::size_t k = 0; k < B * R; ++k) {
        if (initial_states.empty()) {
            reps[k].spins.resize(n);
            for (spin_t& s : reps[k].spins) s = draw_spin(rng);
        } else {
            reps[k].spins = start_for(initial_states, k).spins;
        }
        reps[k].reset(graph, *model);
    }
    std::vector<FastRng> rung_rng(B);
    for (FastRng& g : rung_rng) g = FastRng(rng());

    // Rungs may run at the same time, so each has its own cache, scratch and counters. The
    // counters add up over the whole run and are read after the last step.
    struct RungWork {
        ExpCache exp_of;
        glass::ClusterScratch scratch;
        std::vector<std::size_t> order;
        double cluster_sites = 0.0;
        std::size_t clusters = 0;
    };
    std::vector<std::unique_ptr<RungWork>> work(B);
    for (auto& w : work) {
        w = std::make_unique<RungWork>();
        w->scratch = glass::ClusterScratch(n);
        w->order.resize(R);
    }

    ClusterTemperingResult result;
    // The reservation stops at 65536 entries, since a target or a finish request can end the run
    // long before a very large step count.
    result.average_energy_trace.reserve(std::min<std::size_t>(steps, std::size_t{1} << 16));
    std::vector<std::size_t> accepted(B > 1 ? B - 1 : 0, 0);
    std::size_t exchange_phases = 0;
    ExpCache exp_of;

    auto keep_best = [&] {
        for (const glass::Replica& r : reps)
            if (r.energy < result.best_energy) {
                result.best_energy = r.energy;
                result.best_state.spins = r.spins;
            }
    };
    // The start states count as candidates too. Later calls come once per step, so a low state
    // passed through in the middle of a sweep is not seen.
    keep_best();

    for (std::size_t step = 1; step <= steps; ++step) {
        // The first step runs even if a finish was already requested, so the trace has at least
        // one entry.
        if (step > 1 && finish_requested()) break;
        const double step_work =
            static_cast<double>(n) * static_cast<double>(B * R) * static_cast<double>(sweeps_per_step + cluster_moves);
        glass::for_each_item(B, step_work, [&](std::size_t k) {
            RungWork& w = *work[k];
            FastRng& g = rung_rng[k];
            for (std::size_t r = 0; r < R; ++r)
                glass::metropolis_sweeps(graph, reps[k * R + r], betas[k], sweeps_per_step, g, w.exp_of);
            // This leaves the lambda for one rung only; hotter rungs make sweeps but no cluster
            // moves.
            if (betas[k] < cluster_beta || cluster_moves == 0) return;
            for (std::size_t m = 0; m < cluster_moves; ++m) {
                // Pairs of a rung with more than two replicas change at random
                // from move to move.
                for (std::size_t r = 0; r < R; ++r) w.order[r] = r;
                if (R > 2) shuffle_indices(w.order.data(), R, g);
                // With an odd R the last entry of the order sits out: for R = 5 the pairs are
                // entries 0-1 and 2-3, and the shuffle varies who is left over.
                for (std::size_t p = 0; p + 1 < R; p += 2) {
                    w.cluster_sites += static_cast<double>(glass::cluster_move(
                        graph, reps[k * R + w.order[p]], reps[k * R + w.order[p + 1]], g, w.scratch));
                    ++w.clusters;
                }
            }
        });
        keep_best();

        if (B > 1) {
            ++exchange_phases;
            for (std::size_t r = 0; r < R; ++r)
                for (std::size_t c = 1; c < B; ++c) {
                    glass::Replica& lo = reps[(c - 1) * R + r];
                    glass::Replica& hi = reps[c * R + r];
                    // Change of the summed beta * energy if the two trade places. For betas 0.5
                    // and 1.0 with energies -10 and -8 it is -0.5 * 2 = -1: the colder rung would
                    // gain the lower energy, so the swap is favourable.
                    const double cost = (betas[c - 1] - betas[c]) * (hi.energy - lo.energy);
                    if (metropolis_accept(cost, -1.0, rng, exp_of)) {
                        std::swap(lo, hi);
                        ++accepted[c - 1];
                    }
                }
        }

        double sum = 0.0;
        for (const glass::Replica& r : reps) sum += r.energy;
        result.average_energy_trace.push_back(sum / static_cast<double>(B * R));
        result.steps_done = step;
        if (result.best_energy <= target_energy) {
            result.target_step = step;
            break;
        }
    }

    // The carried energies are sums of changes: the reported ones are summed
    // afresh from the model, so they are its own values bit for bit.
    result.best_energy = model->energy(result.best_state.spins.data(), n);
    result.final_states.reserve(B * R);
    for (glass::Replica& r : reps) {
        result.final_energies.push_back(model->energy(r.spins.data(), n));
        result.final_states.emplace_back();
        result.final_states.back().spins = std::move(r.spins);
    }
    // Each phase tries R swaps per neighbouring pair, so 3 accepted swaps in 3 phases with R = 2
    // give 3 / 6 = 0.5.
    for (std::size_t c = 0; c + 1 < B; ++c)
        result.swap_acceptance.push_back(
            exchange_phases ? static_cast<double>(accepted[c]) / static_cast<double>(exchange_phases * R) : 0.0);
    for (const auto& w : work)
        result.cluster_fraction.push_back(
            w->clusters ? w->cluster_sites / (static_cast<double>(w->clusters) * static_cast<double>(n)) : 0.0);
    return result;
}

}  // namespace dravena
