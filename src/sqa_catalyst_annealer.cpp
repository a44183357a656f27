/*
 * Anneals Trotter-sliced replicas with an added catalyst term and learns that term's strength at
 * each interior schedule point. Every iteration starts from a new state and walks the schedule,
 * equilibrating and then sampling at each point. The samples adjust the point's strength, which
 * the next iteration reads back from the result, so strengths persist while configurations do not.
 * Replica blocks write only to slots indexed by their replica, and the samples are then merged in
 * replica order outside the blocks.
 */
#include "dravena/sqa_catalyst_annealer.hpp"

#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "dravena/pathint/catalyst_source.hpp"
#include "dravena/core/parallel.hpp"
#include "dravena/pathint/moves.hpp"
#include "dravena/pathint/setup.hpp"
#include "dravena/sqa_state.hpp"

namespace dravena {

namespace {

void check_arguments(const SQASchedule& schedule, std::size_t trotter_slices, std::size_t replicas) {
    check_point_schedule(schedule, "SQA catalyst schedule", trotter_slices);
    if (replicas == 0) throw std::invalid_argument("replicas must be > 0.");
}

}  // namespace

// Seeds from the device, so runs differ unless set_seed is called afterwards. The checks read the
// members because the schedule and backend arguments have already been moved from.
SQACatalystAnnealer::SQACatalystAnnealer(std::shared_ptr<Backend> backend_, SQASchedule schedule_,
                                         std::size_t trotter_slices_, std::size_t replicas_,
                                         CatalystType catalyst_type_)
    : backend(std::move(backend_)),
      schedule(std::move(schedule_)),
      trotter_slices(trotter_slices_),
      replicas(replicas_),
      catalyst_type(catalyst_type_) {
    rng.seed(device_seed());
    if (!backend) throw std::invalid_argument("SQACatalystAnnealer requires a backend.");
    check_arguments(schedule, trotter_slices, replicas);
}

// Builds its own CPU backend from the Hamiltonian instead of sharing the caller's, and otherwise
// sets up the same state.
SQACatalystAnnealer::SQACatalystAnnealer(const Hamiltonian& hamiltonian, SQASchedule schedule_,
                                         std::size_t trotter_slices_, std::size_t replicas_,
                                         CatalystType catalyst_type_)
    : backend(make_backend(BackendKind::CPU, hamiltonian)),
      schedule(std::move(schedule_)),
      trotter_slices(trotter_slices_),
      replicas(replicas_),
      catalyst_type(catalyst_type_) {
    rng.seed(device_seed());
    check_arguments(schedule, trotter_slices, replicas);
}

// run() draws from this generator without resetting it, so a second run continues the stream. Set
// the seed again before each run that must repeat.
void SQACatalystAnnealer::set_seed(std::uint64_t seed) { rng.seed(seed); }

void SQACatalystAnnealer::set_initial_states(std::vector<State> states) {
    // Checking before the move means a throw leaves the earlier start states in place.
    check_start_states(states, replicas, backend->size(), "Initial states must be one state or one per replica.");
    initial_states = std::move(states);
}

// With no stored states, run() goes back to random starts.
void SQACatalystAnnealer::clear_initial_states() { initial_states.clear(); }

double SQACatalystAnnealer::trotter_coupling(double beta, double gamma, std::size_t slices) const {
    return dravena::trotter_coupling(beta, gamma, slices);
}

// The sweep counts apply to equilibration and, except for sweeps_per_beta, to each sample as well.
// Returns the lowest slice energy seen with its spins, one trace entry per completed iteration,
// and one strength per schedule point.
SQACatalystResult SQACatalystAnnealer::run(std::size_t sweeps_per_beta, std::size_t worldline_sweeps,
                                           std::size_t cluster_sweeps, std::size_t opt_iterations,
                                           std::size_t samples_per_step, double learning_rate,
                                           std::size_t continuous_time_slices) {
    if (sweeps_per_beta == 0 && worldline_sweeps == 0 && cluster_sweeps == 0)
        throw std::invalid_argument(
            "At least one of sweeps_per_beta, worldline_sweeps, or cluster_sweeps must be > 0.");
    if (opt_iterations == 0) throw std::invalid_argument("opt_iterations must be > 0.");
    if (samples_per_step == 0) throw std::invalid_argument("samples_per_step must be > 0.");

    const std::size_t N = backend->size();
    const std::size_t P = slice_count(trotter_slices, continuous_time_slices);
    const std::size_t R = replicas;
    const std::size_t T = schedule.betas.size();
    const Catalyst catalyst = make_catalyst(*backend, catalyst_type);
    check_learning_rate(learning_rate);

    SQACatalystResult result;
    // Infinity lets the first finite slice energy become the best.
    result.best_energy = std::numeric_limits<double>::infinity();
    result.energy_trace.reserve(opt_iterations);
    // All strengths start at 0, so the first iteration has no catalyst contribution to start from
    // and the learning step builds on that.
    result.catalyst.assign(T, 0.0);

    // Each replica's engine as a BlockRng: the outputs of Rng, refilled without branches.
    std::vector<BlockRng> engines(R);
    // One draw per replica, made in replica order before the team starts, so a replica's stream
    // does not depend on which thread runs it.
    for (BlockRng& engine : engines) engine.seed(rng());
    // Each replica's spin order (never reset), cluster flags and stack.
    std::vector<ReplicaScratch> scratch;
    scratch.reserve(R);
    for (std::size_t r = 0; r < R; ++r) scratch.emplace_back(N, P);
    std::vector<double> magnetization(R * P);
    // What a sample reads of each replica, replica-major: its slice energies
    // and its catalyst sum, filled by the replica's thread after its sweep
    // and read in replica order on this thread.
    std::vector<double> slice_energy(R * P), catalyst_value(R, 0.0);

    // Estimates the spin visits of one sample, the 1 being its fixed slice sweep. R = 4, P = 32, N
    // = 100 with one cluster sweep and no worldline sweep gives 12800 * 2 = 25600.
    const double step_work =
        static_cast<double>(R * P * N) * static_cast<double>(1 + cluster_sweeps + worldline_sweeps);
    with_run_team(R, step_work, [&] {
        with_slice_kernel(*backend, SliceCosts::maintained_fields, [&](auto kernel, bool) {
            using Plain = FieldSource<decltype(kernel)>;
            // Makes the catalyst type a compile-time constant, so the NONE instantiation drops the
            // catalyst measurement and the learning step altogether.
            with_catalyst_kind(catalyst.type, [&](auto kind) {
                constexpr CatalystType Kind = decltype(kind)::value;
                using Source = CatalystSource<Plain, Kind, CatalystBracket::ROUNDED_PRODUCT>;
                for (std::size_t it = 0; it < opt_iterations; ++it) {
                    // A run asked to finish ends within a sweep of the
                    // schedule point in progress, keeping the partial
                    // iteration's best and the strengths learned so far; only
                    // whole iterations enter the trace.
                    if (it > 0 && finish_requested()) break;
                    // Each iteration begins afresh. Random starts take further draws from rng and
                    // so differ between iterations, while given start states are reused.
                    SQAState state(R, P, N);
                    if (initial_states.empty())
                        random_start(state, rng);
                    else
                        given_start(state, initial_states);
                    // One local field per spin of every slice: spin i of slice k in replica r is
                    // at (r * P + k) * N + i.
                    std::vector<double> fields(R * P * N);
                    // Fields and magnetizations must describe the new state before any sweep,
                    // because the sources below start from these cached values instead of
                    // computing them again.
                    for_each_replica_block(R, [&](std::size_t begin, std::size_t end) {
                        for (std::size_t r = begin; r < end; ++r) {
                            replica_slice_fields(*backend, state, r, fields.data() + r * P * N);
                            for (std::size_t k = 0; k < P; ++k)
                                magnetization[r * P + k] = slice_magnetization(state.slice_data(r, k), N);
                        }
                    });
                    double iteration_best = std::numeric_limits<double>::infinity();
                    bool cut_short = false;

                    for (std::size_t t = 0; t < T; ++t) {
                        // Point 0 is exempt: later iterations have just been tested above, and the
                        // first must sweep at least one point to have a result.
                        if (t > 0 && finish_requested()) {
                            cut_short = true;
                            break;
                        }
                        const TrotterPoint point = trotter_point(schedule.betas[t], schedule.gammas[t], P);
                        // Read once per point, so equilibration and all samples run at the same
                        // strength and the update further down starts from it.
                        const double lambda = result.catalyst[t];
                        // Sweeps every replica once through the given counts and, if sample is
                        // set, measures it. The sources are rebuilt on each call, but the state,
                        // fields, magnetizations, spin orders and engines carry on from the
                        // previous call.
                        auto sweep_replicas = [&](const SweepCounts& counts, bool sample) {
                            for_each_replica_block(R, [&](std::size_t begin, std::size_t end) {
                                ExpCache exp_of;  // shared by the thread's replicas: values do not depend on them
                                for (std::size_t r = begin; r < end; ++r) {
                                    Plain plain(kernel, state, r, fields.data() + r * P * N);
                                    Source source(plain, catalyst, lambda, magnetization.data() + r * P);
                                    shuffled_sweeps(source, point, counts, scratch[r], engines[r], exp_of);
                                    // Equilibration stops here, since its configurations are not
                                    // measured.
                                    if (!sample) continue;
                                    // A sample's passes over every slice, in the replica's own block.
                                    replica_slice_energies(*backend, state, r, slice_energy.data() + r * P);
                                    if constexpr (Kind != CatalystType::NONE) {
                                        // Sums the catalyst energy over the replica's slices
                                        // without dividing by P. It reads the cached fields and
                                        // magnetizations, so it has to follow the sweeps. For
                                        // NONE, catalyst_value keeps its initial 0.
                                        double c = 0.0;
                                        for (std::size_t k = 0; k < P; ++k)
                                            c += catalyst_energy(catalyst, state.slice_data(r, k),
                                                                 magnetization[r * P + k],
                                                                 fields.data() + (r * P + k) * N);
                                        catalyst_value[r] = c;
                                    }
                                }
                            });
                        };

                        sweep_replicas(
                            {.slice = sweeps_per_beta, .worldline = worldline_sweeps, .cluster = cluster_sweeps},
                            false);  // equilibration
                        // Starts empty at each point, so a strength is learned only from
                        // configurations swept at that strength and point.
                        CatalystSamples samples;
                        for (std::size_t sample = 0; sample < samples_per_step; ++sample) {
                            // A finish cuts a point's samples as it cuts its
                            // sweeps; one sample is always taken, so that the
                            // point's configurations are measured.
                            if (sample > 0 && finish_requested()) break;
                            // A sample always follows exactly one slice sweep.
                            sweep_replicas({.slice = 1, .worldline = worldline_sweeps, .cluster = cluster_sweeps},
                                           true);
                            // Runs after the blocks have finished, in replica and slice order, so
                            // the outcome does not depend on thread timing.
                            for (std::size_t r = 0; r < R; ++r) {
                                const double* energies = slice_energy.data() + r * P;
                                for (std::size_t k = 0; k < P; ++k) {
                                    const spin_t* slice = state.slice_data(r, k);
                                    const double e = energies[k];
                                    // Strictly less, so among equal energies the first one met is
                                    // kept. The spins are copied because later sweeps change the
                                    // state.
                                    if (e < result.best_energy) {
                                        result.best_energy = e;
                                        result.best_state.spins.assign(slice, slice + N);
                                    }
                                    if (e < iteration_best) iteration_best = e;
                                }
                                // One entry per replica and sample, pairing the catalyst sum over
                                // all slices with the energy of slice 0 alone. Four replicas and
                                // ten samples give 40 entries.
                                samples.add(catalyst_value[r], energies[0]);
                            }
                        }
                        // A point that a finish may have cut short learns
                        // nothing: its samples are fewer than asked for, taken
                        // before its equilibration was done. The run ends
                        // here, as it would at the next point.
                        if (finish_requested()) {
                            cut_short = true;
                            break;
                        }
                        // The end points keep strength 0: every anneal starts and
                        // finishes on the plain problem.
                        if (t > 0 && samples.count > 0) {
                            // With T = 5 only points 1, 2 and 3 learn. The last point is still
                            // swept and sampled, so it counts towards the best energies.
                            if (t == T - 1) break;
                            if constexpr (Kind != CatalystType::NONE)
                                result.catalyst[t] =
                                    checked_learned_strength(lambda, samples, point.sigma, learning_rate);
                        }
                    }
                    if (cut_short) break;
                    result.catalyst[0] = 0.0;
                    result.catalyst[T - 1] = 0.0;
                    // The best of this iteration alone, not a running minimum, so the trace can
                    // rise from one entry to the next.
                    result.energy_trace.push_back(iteration_best);
                }
            });
        });
    });
    // After an early finish the trace may hold fewer than opt_iterations entries, whereas catalyst
    // keeps its T entries.
    return result;
}

}  // namespace dravena
