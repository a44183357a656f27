#include "dravena/sqa_parallel_tempering.hpp"

#include <algorithm>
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
    auto rung_scan = [&] {
        for (std::size_t m = 0; m < K; ++m) {
            const double* e = slice_energies.data() + m * P;
            LowestSlice low{e[0], 0};
            for (std::size_t k = 1; k < P; ++k)
                if (e[k] < low.energy) low = {e[k], k};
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
            std::vector<std::vector<double>> fields(K);
            for_each_replica_block(K, [&](std::size_t begin, std::size_t end) {
                for (std::size_t m = begin; m < end; ++m) {
                    replica_slice_energies(*backend, rungs[m], 0, slice_energies.data() + m * P);
                    if (keep_fields) fields[m] = slice_fields(*backend, rungs[m]);
                }
            });
            rung_scan();
            for (std::size_t step = 1; step <= steps; ++step) {
                if (step > 1 && finish_requested()) break;
                const bool exchange = step % swap_interval == 0;
                for_each_replica_block(K, [&](std::size_t begin, std::size_t end) {
                    ExpCache exp_of;
                    for (std::size_t m = begin; m < end; ++m) {
                        if (keep_fields) {
                            FieldSource<Kernel> source(kernel, rungs[m], 0, fields[m].data());
                            shuffled_sweeps(source, points[m], counts, scratch[m], generators[m], exp_of);
                        } else {
                            DirectSource<Kernel> source(kernel, rungs[m], 0);
                            shuffled_sweeps(source, points[m], counts, scratch[m], generators[m], exp_of);
                        }
                        double* const e = slice_energies.data() + m * P;
                        replica_slice_energies(*backend, rungs[m], 0, e);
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
                });
                rung_scan();
                ExchangeTally tally;
                if (exchange) {
                    tally = exchange_pass(
                        K,
                        [&](std::size_t x, std::size_t m) {
                            return path_action_of(path_energies[x], path_bonds[x], points[m]);
                        },
                        [&](std::size_t a, std::size_t b) {
                            std::swap(rungs[a], rungs[b]);
                            std::swap(rung_energies[a], rung_energies[b]);
                            std::swap_ranges(slice_energies.begin() + a * P, slice_energies.begin() + (a + 1) * P,
                                             slice_energies.begin() + b * P);
                            std::swap(path_energies[a], path_energies[b]);
                            std::swap(path_bonds[a], path_bonds[b]);
                            if (keep_fields) std::swap(fields[a], fields[b]);
                        },
                        rng);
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

    // The slice energies of the last step are those of the final rungs.
    for (std::size_t m = 0; m < K; ++m)
        append_lowest_of(rungs[m], 0, slice_energies.data() + m * P, result.final_states, result.final_energies);
    return result;
}

}  // namespace dravena
