#include "dravena/sqa_pt_catalyst_annealer.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "dravena/pathint/catalyst_source.hpp"
#include "dravena/core/parallel.hpp"
#include "dravena/schedule.hpp"
#include "dravena/pathint/moves.hpp"
#include "dravena/pathint/setup.hpp"
#include "dravena/sqa_state.hpp"

namespace dravena {

namespace {

void check_arguments(const std::vector<double>& betas, const std::vector<double>& gammas, std::size_t trotter_slices) {
    check_point_ladder(betas, gammas, "SQAPT catalyst", trotter_slices);
}

// One path-integral configuration with what travels with it on an exchange:
// its slice magnetisations, the energy of its lowest slice and, when kept,
// the local fields of its slices.
struct Configuration {
    SQAState state;
    std::vector<double> magnetization;
    double lowest_energy = 0.0;
    std::vector<double> fields;
    // Read off after each step's sweeps by the thread that swept it, so that
    // the samples, the scan and the exchanges on thread 0 need no pass over
    // the slices: the lowest slice, the energy of slice 0, the sums of its
    // slice energies (slices ascending) and catalyst values, and its bonds
    // around the ring (on exchange steps).
    std::size_t lowest_slice = 0;
    double first_energy = 0.0;
    double energy_sum = 0.0;
    double catalyst_total = 0.0;
    std::int64_t bonds = 0;
};

// Sum over slices of the catalyst value of one configuration; PRODUCT needs
// each slice's local fields, computed into `fields` (N doubles).
double catalyst_sum(const Backend& backend, const Catalyst& catalyst, const SQAState& x, const double* magnetization,
                    double* fields) {
    double sum = 0.0;
    for (std::size_t k = 0; k < x.slices; ++k) {
        const spin_t* slice = x.slice_data(0, k);
        if (catalyst.type == CatalystType::PRODUCT) backend.compute_local_fields(slice, x.spins, fields);
        sum += catalyst_energy(catalyst, slice, magnetization[k], fields);
    }
    return sum;
}

}  // namespace

// Minus the log of the weight of x under (beta, gamma, lambda), up to a
// constant: sigma times the classical and catalyst energy of every slice,
// minus the Trotter bonds around the ring. The catalyst sum is skipped when
// the strength is exactly 0, which is the plain path action up to rounding:
// the products here are fused (path_action rounds each), and this ladder's
// results are fixed by that rounding, so the two stay apart.
namespace {

// The action from a configuration's sums; catalyst_total counts only for a
// nonzero strength of a real catalyst.
double catalyst_path_action_of(double energy_sum, std::int64_t bonds, double catalyst_total, std::size_t P,
                               CatalystType type, double beta, double gamma, double lambda) {
    const double q = static_cast<double>(bonds);
    const double u = lambda != 0.0 && type != CatalystType::NONE ? catalyst_total : 0.0;
    const double coupling = trotter_coupling(beta, gamma, P);
    const double sigma = beta / static_cast<double>(P);
    return std::fma(sigma, std::fma(u, lambda, energy_sum), -(coupling * q));
}

}  // namespace

double catalyst_path_action(const Backend& backend, const Catalyst& catalyst, const SQAState& x,
                            const double* magnetization, double beta, double gamma, double lambda, double* fields) {
    const PathSums sums = path_sums(backend, x, 0);
    double catalyst_total = 0.0;
    if (lambda != 0.0 && catalyst.type != CatalystType::NONE)
        catalyst_total = catalyst_sum(backend, catalyst, x, magnetization, fields);
    return catalyst_path_action_of(sums.energy, sums.bonds, catalyst_total, x.slices, catalyst.type, beta, gamma,
                                   lambda);
}

SQAPTCatalystAnnealer::SQAPTCatalystAnnealer(std::shared_ptr<Backend> backend_, std::vector<double> betas_,
                                             std::vector<double> gammas_, std::size_t trotter_slices_,
                                             CatalystType catalyst_type_)
    : backend(std::move(backend_)),
      betas(std::move(betas_)),
      gammas(std::move(gammas_)),
      trotter_slices(trotter_slices_),
      catalyst_type(catalyst_type_) {
    rng.seed(device_seed());
    if (!backend) throw std::invalid_argument("SQAPTCatalystAnnealer requires a backend.");
    check_arguments(betas, gammas, trotter_slices);
}

SQAPTCatalystAnnealer::SQAPTCatalystAnnealer(const Hamiltonian& hamiltonian, std::vector<double> betas_,
                                             std::vector<double> gammas_, std::size_t trotter_slices_,
                                             CatalystType catalyst_type_)
    : backend(make_backend(BackendKind::CPU, hamiltonian)),
      betas(std::move(betas_)),
      gammas(std::move(gammas_)),
      trotter_slices(trotter_slices_),
      catalyst_type(catalyst_type_) {
    rng.seed(device_seed());
    check_arguments(betas, gammas, trotter_slices);
}

void SQAPTCatalystAnnealer::set_seed(std::uint64_t seed) { rng.seed(seed); }

void SQAPTCatalystAnnealer::set_initial_states(std::vector<State> states) {
    check_start_states(states, betas.size(), backend->size(), "Initial states must be one state or one per slot.");
    initial_states = std::move(states);
}

void SQAPTCatalystAnnealer::clear_initial_states() { initial_states.clear(); }

double SQAPTCatalystAnnealer::trotter_coupling(double beta, double gamma, std::size_t slices) const {
    return dravena::trotter_coupling(beta, gamma, slices);
}

SQAPTCatalystResult SQAPTCatalystAnnealer::run(std::size_t sweeps_per_step, std::size_t worldline_sweeps,
                                               std::size_t steps, std::size_t swap_interval, std::size_t cluster_sweeps,
                                               std::size_t opt_interval, double learning_rate,
                                               std::size_t continuous_time_slices) {
    if (steps == 0) throw std::invalid_argument("steps must be > 0.");
    if (swap_interval == 0) throw std::invalid_argument("swap_interval must be > 0.");
    if (sweeps_per_step == 0 && worldline_sweeps == 0 && cluster_sweeps == 0)
        throw std::invalid_argument("At least one of sweeps_per_step/worldline_sweeps/cluster_sweeps must be > 0.");

    const std::size_t N = backend->size();
    const std::size_t P = slice_count(trotter_slices, continuous_time_slices);
    const std::size_t R = betas.size();
    const Catalyst catalyst = make_catalyst(*backend, catalyst_type);
    check_learning_rate(learning_rate);

    // Every initial spin is drawn before any slot seed.
    std::vector<Configuration> configs;
    configs.reserve(R);
    for (std::size_t r = 0; r < R; ++r) {
        configs.push_back(Configuration{SQAState(1, P, N), {}, 0.0, {}});
        if (initial_states.empty())
            random_start(configs.back().state, rng);
        else
            given_start(configs.back().state, {start_for(initial_states, r)});
    }
    // Each replica's engine as a BlockRng: the outputs of Rng, refilled without branches.
    std::vector<BlockRng> engines(R);
    for (BlockRng& engine : engines) engine.seed(rng());

    // Spin order, cluster flags and stack stay with their slot.
    std::vector<ReplicaScratch> scratch;
    scratch.reserve(R);
    for (std::size_t r = 0; r < R; ++r) scratch.emplace_back(N, P);
    const bool keep_fields = keeps_fields(*backend, SliceCosts::direct_energy);
    for (Configuration& x : configs) {
        if (keep_fields) x.fields = slice_fields(*backend, x.state);
        x.magnetization.resize(P);
        for (std::size_t k = 0; k < P; ++k) x.magnetization[k] = slice_magnetization(x.state.slice_data(0, k), N);
    }
    std::vector<double> lambda(R, 0.0);
    std::vector<CatalystSamples> samples(R);
    // Per slot, so that the slots' threads do not share them: the local
    // fields PRODUCT's catalyst sum computes, and the slice energies.
    std::vector<double> fields(R * N);
    std::vector<double> slice_energy(R * P);
    std::vector<TrotterPoint> points;
    points.reserve(R);
    for (std::size_t r = 0; r < R; ++r) points.push_back(trotter_point(betas[r], gammas[r], P));

    SQAPTCatalystResult result;
    result.best_energy = std::numeric_limits<double>::infinity();
    result.average_energy_trace.reserve(steps);
    result.swap_acceptance_trace.reserve(steps);

    auto scan_minima = [&] {
        for (Configuration& x : configs) {
            const LowestSlice low = lowest_slice(*backend, x.state, 0, slice_energy.data());
            x.lowest_energy = low.energy;
            if (low.energy < result.best_energy) {
                result.best_energy = low.energy;
                const spin_t* slice = x.state.slice_data(0, low.slice);
                result.best_state.spins.assign(slice, slice + N);
            }
        }
    };
    scan_minima();

    const SweepCounts counts{.slice = sweeps_per_step, .worldline = worldline_sweeps, .cluster = cluster_sweeps};
    const double step_work =
        static_cast<double>(R * P * N) * static_cast<double>(sweeps_per_step + cluster_sweeps + worldline_sweeps);
    with_run_team(R, step_work, [&] {
        with_slice_kernel(*backend, SliceCosts::direct_energy, [&](auto kernel, bool) {
            using Kernel = decltype(kernel);
            with_catalyst_kind(catalyst.type, [&](auto kind) {
                constexpr CatalystType Kind = decltype(kind)::value;
                auto sweep = [&](auto& plain, Configuration& x, std::size_t r, ExpCache& exp_of) {
                    CatalystSource<std::decay_t<decltype(plain)>, Kind, CatalystBracket::FUSED> source(
                        plain, catalyst, lambda[r], x.magnetization.data());
                    shuffled_sweeps(source, points[r], counts, scratch[r], engines[r], exp_of);
                };
                for (std::size_t step = 1; step <= steps; ++step) {
                    if (step > 1 && finish_requested()) break;
                    const bool exchange = step % swap_interval == 0;
                    for_each_replica_block(R, [&](std::size_t begin, std::size_t end) {
                        ExpCache exp_of;
                        for (std::size_t r = begin; r < end; ++r) {
                            Configuration& x = configs[r];
                            if (keep_fields) {
                                FieldSource<Kernel> plain(kernel, x.state, 0, x.fields.data());
                                sweep(plain, x, r, exp_of);
                            } else {
                                DirectSource<Kernel> plain(kernel, x.state, 0);
                                sweep(plain, x, r, exp_of);
                            }
                            double* const e = slice_energy.data() + r * P;
                            const LowestSlice low = lowest_slice(*backend, x.state, 0, e);
                            x.lowest_energy = low.energy;
                            x.lowest_slice = low.slice;
                            if constexpr (Kind != CatalystType::NONE) {
                                x.first_energy = backend->energy(x.state.slice_data(0, 0), N);
                                x.catalyst_total = catalyst_sum(*backend, catalyst, x.state, x.magnetization.data(),
                                                                fields.data() + r * N);
                            }
                            if (exchange) {
                                double energy_sum = 0.0;
                                for (std::size_t k = 0; k < P; ++k) energy_sum += e[k];
                                x.energy_sum = energy_sum;
                                x.bonds = ring_bonds(x.state, 0);
                            }
                        }
                    });

                    if constexpr (Kind != CatalystType::NONE) {
                        for (std::size_t r = 0; r < R; ++r)
                            samples[r].add(configs[r].catalyst_total, configs[r].first_energy);
                    }
                    if (opt_interval > 0 && step % opt_interval == 0) {
                        if constexpr (Kind != CatalystType::NONE) {
                            for (std::size_t r = 0; r < R; ++r) {
                                if (samples[r].count > 0 && r > 0 && r < R - 1)
                                    lambda[r] =
                                        checked_learned_strength(lambda[r], samples[r], points[r].sigma, learning_rate);
                                samples[r].clear();
                            }
                        }
                        // The end slots keep the plain problem.
                        lambda[0] = 0.0;
                        lambda[R - 1] = 0.0;
                    }

                    for (const Configuration& x : configs) {
                        if (x.lowest_energy < result.best_energy) {
                            result.best_energy = x.lowest_energy;
                            const spin_t* slice = x.state.slice_data(0, x.lowest_slice);
                            result.best_state.spins.assign(slice, slice + N);
                        }
                    }

                    ExchangeTally tally;
                    if (exchange) {
                        tally = exchange_pass(
                            R,
                            [&](std::size_t held_by, std::size_t slot) {
                                const Configuration& x = configs[held_by];
                                return catalyst_path_action_of(x.energy_sum, x.bonds, x.catalyst_total, P,
                                                               catalyst.type, betas[slot], gammas[slot], lambda[slot]);
                            },
                            [&](std::size_t a, std::size_t b) { std::swap(configs[a], configs[b]); }, rng);
                    }

                    double energy_sum = 0.0;
                    for (const Configuration& x : configs) energy_sum += x.lowest_energy;
                    result.average_energy_trace.push_back(energy_sum / static_cast<double>(R));
                    result.swap_acceptance_trace.push_back(
                        tally.attempted > 0 ? static_cast<double>(tally.accepted) / static_cast<double>(tally.attempted)
                                            : 0.0);
                }
            });
        });
    });

    result.final_energies.reserve(R);
    result.final_states.reserve(R);
    // Every run takes at least one step, whose reading travels with its configuration.
    for (const Configuration& x : configs) {
        const spin_t* slice = x.state.slice_data(0, x.lowest_slice);
        result.final_states.emplace_back();
        result.final_states.back().spins.assign(slice, slice + N);
        result.final_energies.push_back(x.lowest_energy);
    }
    result.catalyst = lambda;
    return result;
}

}  // namespace dravena
