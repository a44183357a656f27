#include "dravena/sqa_parallel_tempering.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "dravena/core/parallel.hpp"
#include "dravena/schedule.hpp"
#include "dravena/pathint/moves.hpp"
#include "dravena/pathint/setup.hpp"

namespace dravena {

namespace {

void check_ladder(const std::vector<double>& betas, const std::vector<double>& gammas, std::size_t trotter_slices) {
    check_point_ladder(betas, gammas, "SQA parallel tempering", trotter_slices);
}

// The lowest slices (lowest_slice's: the first of the lowest exact energy)
// of the configurations xs[m], m in [begin, end), into lows[m], from their
// kept energies: only the slices whose exact energy may be the lowest are
// summed, all of them side by side (slice_energies), and settled in
// `kept`. A slice equal to one of its configuration asked for before takes
// that one's energy. Scratch, P entries per configuration: `asked` (the
// request of each slice), `requests` and `energies` (from begin on).
void kept_lowest_slices(const Backend& backend, const std::vector<SQAState>& xs, std::vector<KeptFields>& kept,
                        const FieldWidths& widths, std::size_t begin, std::size_t end, std::size_t* asked,
                        const spin_t** requests, double* energies, LowestSlice* lows) {
    if (begin >= end) return;
    const std::size_t P = xs[begin].slices, N = xs[begin].spins;
    constexpr std::size_t kNone = ~std::size_t{0};
    const spin_t** const asks = requests + begin * P;
    double* const sums = energies + begin * P;
    std::size_t count = 0;
    for (std::size_t m = begin; m < end; ++m) {
        const KeptFields& x = kept[m];
        std::size_t* const request = asked + m * P;
        double lowest_high = INFINITY;
        for (std::size_t k = 0; k < P; ++k) lowest_high = std::min(lowest_high, x.energy[k] + x.reach(k, widths));
        const std::size_t first = count;
        for (std::size_t k = 0; k < P; ++k) {
            request[k] = kNone;
            // Every other slice's exact energy lies above lowest_high, at or
            // above which the exact energy of the slice that set it lies.
            if (!(x.energy[k] - x.reach(k, widths) <= lowest_high)) continue;
            const spin_t* slice = xs[m].slice_data(0, k);
            std::size_t r = first;
            while (r < count && std::memcmp(asks[r], slice, N) != 0) ++r;
            if (r == count) asks[count++] = slice;
            request[k] = r;
        }
    }
    slice_energies(backend, asks, count, sums);
    for (std::size_t m = begin; m < end; ++m) {
        const std::size_t* const request = asked + m * P;
        LowestSlice low{0.0, P};
        for (std::size_t k = 0; k < P; ++k) {
            if (request[k] == kNone) continue;
            const double e = sums[request[k]];
            kept[m].settle_energy(k, e, widths);
            if (low.slice == P || e < low.energy) low = {e, k};
        }
        // No slice asked for: some bound is not finite.
        if (low.slice == P) {
            for (std::size_t k = 0; k < P; ++k)
                kept[m].settle_energy(k, backend.energy(xs[m].slice_data(0, k), N), widths);
            low = lowest_of(kept[m].energy.data(), P);
        }
        lows[m] = low;
    }
}

// The sum of a configuration's exact slice energies, slices ascending, each
// settled in `kept`; `energies` (P) is scratch.
double exact_path_energy(const Backend& backend, const SQAState& x, KeptFields& kept, const FieldWidths& widths,
                         double* energies) {
    replica_slice_energies(backend, x, 0, energies);
    double sum = 0.0;
    for (std::size_t k = 0; k < x.slices; ++k) {
        kept.settle_energy(k, energies[k], widths);
        sum += energies[k];
    }
    return sum;
}

// Bounds of that sum from the kept energies: the same additions on the
// bounds of its terms.
CostBracket kept_path_energy(const KeptFields& kept, const FieldWidths& widths) {
    CostBracket sum{0.0, 0.0};
    for (std::size_t k = 0; k < kept.energy.size(); ++k) {
        const double reach = kept.reach(k, widths);
        sum.low += kept.energy[k] - reach;
        sum.high += kept.energy[k] + reach;
    }
    return sum;
}

// path_action_of on both bounds of a path energy: the action is monotone in
// it where sigma >= 0.
CostBracket action_within(const CostBracket& energy, std::int64_t bonds, const TrotterPoint& point) {
    return {path_action_of(energy.low, bonds, point), path_action_of(energy.high, bonds, point)};
}

// exchange_pass's pass and rule (exchange_rungs) on costs known within
// bracket(a, b) and summed exactly by exact(a, b) only where the bracket
// leaves the verdict in doubt (path_accept_within): the same draws, verdicts
// and swaps.
template <class Bracket, class Exact, class Swap>
ExchangeTally exchange_rungs_within(std::size_t rungs, Bracket&& bracket, Exact&& exact, Swap&& swap, Rng& rng) {
    struct Exp {
        double operator()(double x) const { return std::exp(x); }
    } exp_of;
    return exchange_rungs_by(
        rungs,
        [&](std::size_t a, std::size_t b) {
            const CostBracket cost = bracket(a, b);
            return path_accept_within(cost.low, cost.high, [&] { return exact(a, b); }, rng, exp_of);
        },
        swap);
}

}  // namespace

SQAParallelTemperingAnnealer::SQAParallelTemperingAnnealer(std::shared_ptr<Backend> backend_,
                                                           std::vector<double> betas_, std::vector<double> gammas_,
                                                           std::size_t trotter_slices_)
    : backend(std::move(backend_)),
      betas(std::move(betas_)),
      gammas(std::move(gammas_)),
      trotter_slices(trotter_slices_) {
    rng.seed(device_seed());
    if (!backend) throw std::invalid_argument("SQAParallelTemperingAnnealer requires a backend.");
    check_ladder(betas, gammas, trotter_slices);
}

SQAParallelTemperingAnnealer::SQAParallelTemperingAnnealer(const Hamiltonian& hamiltonian, std::vector<double> betas_,
                                                           std::vector<double> gammas_, std::size_t trotter_slices_)
    : backend(make_backend(BackendKind::CPU, hamiltonian)),
      betas(std::move(betas_)),
      gammas(std::move(gammas_)),
      trotter_slices(trotter_slices_) {
    rng.seed(device_seed());
    check_ladder(betas, gammas, trotter_slices);
}

void SQAParallelTemperingAnnealer::set_seed(std::uint64_t seed) { rng.seed(seed); }

void SQAParallelTemperingAnnealer::set_initial_states(std::vector<State> states) {
    check_start_states(states, betas.size(), backend->size(), "Initial states must be one state or one per rung.");
    initial_states = std::move(states);
}

void SQAParallelTemperingAnnealer::clear_initial_states() { initial_states.clear(); }

double SQAParallelTemperingAnnealer::trotter_coupling(double beta, double gamma, std::size_t slices) const {
    return dravena::trotter_coupling(beta, gamma, slices);
}

SQAParallelTemperingResult SQAParallelTemperingAnnealer::run(std::size_t sweeps_per_step, std::size_t worldline_sweeps,
                                                             std::size_t steps, std::size_t swap_interval,
                                                             std::size_t cluster_sweeps,
                                                             std::size_t continuous_time_slices) {
    if (steps == 0) throw std::invalid_argument("steps must be > 0.");
    if (swap_interval == 0) throw std::invalid_argument("swap_interval must be > 0.");
    if (sweeps_per_step == 0 && worldline_sweeps == 0 && cluster_sweeps == 0)
        throw std::invalid_argument("At least one of sweeps_per_step/worldline_sweeps/cluster_sweeps must be > 0.");

    const std::size_t N = backend->size();
    const std::size_t K = betas.size();
    const std::size_t P = slice_count(trotter_slices, continuous_time_slices);

    std::vector<SQAState> rungs;
    rungs.reserve(K);
    for (std::size_t m = 0; m < K; ++m) {
        rungs.emplace_back(1, P, N);
        if (initial_states.empty())
            random_start(rungs.back(), rng);
        else
            given_start(rungs.back(), {start_for(initial_states, m)});
    }
    // Each rung's generator as a BlockRng: the outputs of Rng, refilled without branches.
    std::vector<BlockRng> generators(K);
    for (BlockRng& g : generators) g.seed(rng());
    std::vector<ReplicaScratch> scratch(K, ReplicaScratch(N, P));
    std::vector<TrotterPoint> points;
    points.reserve(K);
    for (std::size_t m = 0; m < K; ++m) points.push_back(trotter_point(betas[m], gammas[m], P));
    const SweepCounts counts{.slice = sweeps_per_step, .worldline = worldline_sweeps, .cluster = cluster_sweeps};

    SQAParallelTemperingResult result;
    result.average_energy_trace.reserve(steps);
    result.swap_acceptance_trace.reserve(steps);

    // The energy of every slice, rung-major: each rung's thread fills its own
    // slices after its sweeps; the scan reads them in order on this thread.
    std::vector<double> rung_energies(K), slice_energies(K * P);
    // Each configuration's path-integral terms, which do not depend on the
    // rung it is tested at: the sum of its slice energies (slices ascending)
    // and its imaginary-time bonds. An exchange evaluates every configuration
    // at two rungs; these make that two products instead of two energy passes.
    std::vector<double> path_energies(K);
    std::vector<std::int64_t> path_bonds(K);
    // The lowest slice of every rung, found by the rung's thread after its
    // sweeps; the scan takes them in rung order on this thread.
    std::vector<LowestSlice> lows(K);
    auto rung_scan = [&] {
        for (std::size_t m = 0; m < K; ++m) {
            const LowestSlice low = lows[m];
            rung_energies[m] = low.energy;
            if (low.energy < result.best_energy) {
                result.best_energy = low.energy;
                const spin_t* slice = rungs[m].slice_data(0, low.slice);
                result.best_state.spins.assign(slice, slice + N);
            }
        }
    };
    const double step_work =
        static_cast<double>(K * P * N) * static_cast<double>(sweeps_per_step + cluster_sweeps + worldline_sweeps);
    with_run_team(K, step_work, [&] {
        with_slice_kernel(*backend, SliceCosts::direct_energy, [&](auto kernel, bool keep_fields) {
            using Kernel = decltype(kernel);
            std::vector<std::vector<double>> fields(keep_fields ? K : 0);
            // Where sums round, fields and slice energies kept within rigorous
            // bounds decide most moves, lowest slices and exchanges, and the
            // exact costs and energies only those the bounds leave in doubt.
            const FieldWidths widths = keep_fields ? FieldWidths{} : field_widths(*backend);
            std::vector<KeptFields> kept(widths.empty() ? 0 : K);
            const bool certified = !kept.empty();
            // The start's passes over every slice are the team's first job.
            for_each_replica_block(K, [&](std::size_t begin, std::size_t end) {
                for (std::size_t m = begin; m < end; ++m) {
                    replica_slice_energies(*backend, rungs[m], 0, slice_energies.data() + m * P);
                    lows[m] = lowest_of(slice_energies.data() + m * P, P);
                    if (keep_fields) fields[m] = slice_fields(*backend, rungs[m]);
                    if (certified) kept[m] = kept_fields(*backend, rungs[m], widths);
                }
            });
            rung_scan();
            bool exchanges_bracketed = certified;
            for (const TrotterPoint& point : points) exchanges_bracketed &= brackets_apply(point);
            std::vector<std::size_t> asked(certified ? K * P : 0);
            std::vector<const spin_t*> requests(certified ? K * P : 0);
            for (std::size_t step = 1; step <= steps; ++step) {
                if (step > 1 && finish_requested()) break;
                const bool exchange = step % swap_interval == 0;
                for_each_replica_block(K, [&](std::size_t begin, std::size_t end) {
                    ExpCache exp_of;
                    for (std::size_t m = begin; m < end; ++m) {
                        if (keep_fields) {
                            FieldSource<Kernel> source(kernel, rungs[m], 0, fields[m].data());
                            shuffled_sweeps(source, points[m], counts, scratch[m], generators[m], exp_of);
                        } else if (certified) {
                            CertifiedSource<Kernel> source(kernel, *backend, rungs[m], 0, kept[m], widths);
                            shuffled_sweeps(source, points[m], counts, scratch[m], generators[m], exp_of);
                            if (exchange) path_bonds[m] = ring_bonds(rungs[m], 0);
                            continue;
                        } else {
                            DirectSource<Kernel> source(kernel, rungs[m], 0);
                            shuffled_sweeps(source, points[m], counts, scratch[m], generators[m], exp_of);
                        }
                        double* const e = slice_energies.data() + m * P;
                        replica_slice_energies(*backend, rungs[m], 0, e);
                        lows[m] = lowest_of(e, P);
                        // The path terms are a pass over every slice: done
                        // here, each rung's thread takes its own share, and
                        // the exchanges on thread 0 need only products.
                        if (exchange) {
                            double energy = 0.0;
                            for (std::size_t k = 0; k < P; ++k) energy += e[k];
                            path_energies[m] = energy;
                            path_bonds[m] = ring_bonds(rungs[m], 0);
                        }
                    }
                    if (certified)
                        kept_lowest_slices(*backend, rungs, kept, widths, begin, end, asked.data(), requests.data(),
                                           slice_energies.data(), lows.data());
                });
                rung_scan();
                ExchangeTally tally;
                if (exchange) {
                    auto swap = [&](std::size_t a, std::size_t b) {
                        std::swap(rungs[a], rungs[b]);
                        std::swap(rung_energies[a], rung_energies[b]);
                        std::swap(path_energies[a], path_energies[b]);
                        std::swap(path_bonds[a], path_bonds[b]);
                        if (keep_fields) std::swap(fields[a], fields[b]);
                        if (certified) std::swap(kept[a], kept[b]);
                    };
                    if (certified) {
                        // The action of the configuration at rung x, from its
                        // path energy energy(x), at rung m.
                        auto pair_cost = [&](auto&& energy, std::size_t a, std::size_t b) {
                            const auto ea = energy(a), eb = energy(b);
                            const auto s1 = action_within(ea, path_bonds[a], points[a]);
                            const auto s2 = action_within(eb, path_bonds[b], points[b]);
                            const auto s3 = action_within(eb, path_bonds[b], points[a]);
                            const auto s4 = action_within(ea, path_bonds[a], points[b]);
                            return CostBracket{(s4.low + s3.low) - (s1.high + s2.high),
                                               (s4.high + s3.high) - (s1.low + s2.low)};
                        };
                        auto exact_energy = [&](std::size_t x) {
                            const double e =
                                exact_path_energy(*backend, rungs[x], kept[x], widths, slice_energies.data() + x * P);
                            return CostBracket{e, e};
                        };
                        auto kept_energy = [&](std::size_t x) { return kept_path_energy(kept[x], widths); };
                        tally = exchange_rungs_within(
                            K,
                            [&](std::size_t a, std::size_t b) {
                                return exchanges_bracketed ? pair_cost(kept_energy, a, b)
                                                           : CostBracket{-INFINITY, INFINITY};
                            },
                            [&](std::size_t a, std::size_t b) { return pair_cost(exact_energy, a, b).low; }, swap, rng);
                    } else {
                        tally = exchange_pass(
                            K,
                            [&](std::size_t x, std::size_t m) {
                                return path_action_of(path_energies[x], path_bonds[x], points[m]);
                            },
                            swap, rng);
                    }
                }
                double sum = 0.0;
                for (std::size_t m = 0; m < K; ++m) sum += rung_energies[m];
                result.average_energy_trace.push_back(sum / static_cast<double>(K));
                result.swap_acceptance_trace.push_back(tally.attempted > 0 ? static_cast<double>(tally.accepted) /
                                                                                 static_cast<double>(tally.attempted)
                                                                           : 0.0);
            }
        });
    });

    for (std::size_t m = 0; m < K; ++m)
        append_lowest_slice(*backend, rungs[m], 0, slice_energies.data(), result.final_states, result.final_energies);
    return result;
}

}  // namespace dravena
