#include "dravena/sqa_annealer.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "dravena/core/parallel.hpp"
#include "dravena/pathint/moves.hpp"
#include "dravena/pathint/setup.hpp"

namespace dravena {

namespace {

void check_arguments(const SQASchedule& schedule, std::size_t trotter_slices, std::size_t replicas) {
    check_point_schedule(schedule, "SQA schedule", trotter_slices);
    if (replicas == 0) throw std::invalid_argument("replicas must be > 0.");
}

}  // namespace

SQAAnnealer::SQAAnnealer(std::shared_ptr<Backend> backend_, SQASchedule schedule_, std::size_t trotter_slices_,
                         std::size_t replicas_)
    : backend(std::move(backend_)),
      schedule(std::move(schedule_)),
      trotter_slices(trotter_slices_),
      replicas(replicas_) {
    rng.seed(device_seed());
    if (!backend) throw std::invalid_argument("SQAAnnealer requires a backend.");
    check_arguments(schedule, trotter_slices, replicas);
}

SQAAnnealer::SQAAnnealer(const Hamiltonian& hamiltonian, SQASchedule schedule_, std::size_t trotter_slices_,
                         std::size_t replicas_)
    : backend(make_backend(BackendKind::CPU, hamiltonian)),
      schedule(std::move(schedule_)),
      trotter_slices(trotter_slices_),
      replicas(replicas_) {
    rng.seed(device_seed());
    check_arguments(schedule, trotter_slices, replicas);
}

void SQAAnnealer::set_seed(std::uint64_t seed) { rng.seed(seed); }

void SQAAnnealer::set_initial_states(std::vector<State> states) {
    check_start_states(states, replicas, backend->size(), "Initial states must be one state or one per replica.");
    initial_states = std::move(states);
}

void SQAAnnealer::clear_initial_states() { initial_states.clear(); }

double SQAAnnealer::trotter_coupling(double beta, double gamma, std::size_t slices) const {
    return dravena::trotter_coupling(beta, gamma, slices);
}

double SQAAnnealer::delta_trotter(const SQAState& state, std::size_t replica, std::size_t slice, std::size_t spin,
                                  double coupling, std::size_t slices) const {
    return dravena::delta_trotter(state, replica, slice, spin, coupling, slices);
}

SQAResult SQAAnnealer::run(std::size_t sweeps_per_beta, std::size_t worldline_sweeps, std::size_t cluster_sweeps,
                           std::size_t continuous_time_slices, SQAObserver* observer) {
    if (sweeps_per_beta == 0 && worldline_sweeps == 0 && cluster_sweeps == 0)
        throw std::invalid_argument(
            "At least one of sweeps_per_beta, worldline_sweeps, or cluster_sweeps must be > 0.");

    const std::size_t N = backend->size();
    const std::size_t P = slice_count(trotter_slices, continuous_time_slices);
    const std::size_t R = replicas;
    const std::size_t T = schedule.betas.size();

    SQAState state(R, P, N);
    if (initial_states.empty())
        random_start(state, rng);
    else
        given_start(state, initial_states);

    SQAResult result;
    result.energy_trace.reserve(T);

    SQASweepObserver* const sweep_observer = observer != nullptr ? dynamic_cast<SQASweepObserver*>(observer) : nullptr;

    // Each replica's generator as a BlockRng: the outputs of Rng, refilled without branches.
    std::vector<BlockRng> generators(R);
    for (BlockRng& g : generators) g.seed(rng());
    std::vector<double> fields(R * P * N);  // filled by the team, each replica by its thread
    std::vector<ReplicaScratch> scratch(R, ReplicaScratch(N, P));
    const SweepCounts counts{.slice = sweeps_per_beta, .worldline = worldline_sweeps, .cluster = cluster_sweeps};

    // The energy of every slice, replica-major: each replica's thread fills
    // its own slices after its sweeps; the scan below reads them in order.
    std::vector<double> slice_energies(R * P);
    auto energy_pass = [&](std::size_t t, const TrotterPoint& point) {
        double sum = 0.0;
        for (std::size_t r = 0; r < R; ++r)
            for (std::size_t k = 0; k < P; ++k) {
                const double e = slice_energies[r * P + k];
                if (e < result.best_energy) {
                    result.best_energy = e;
                    const spin_t* slice = state.slice_data(r, k);
                    result.best_state.spins.assign(slice, slice + N);
                }
                sum += e;
            }
        const double mean = sum / static_cast<double>(R * P);
        result.energy_trace.push_back(mean);
        if (observer != nullptr) observer->on_step(t, state, point.beta, point.gamma, mean);
    };
    auto slice_energies_of = [&](std::size_t r) {
        replica_slice_energies(*backend, state, r, slice_energies.data() + r * P);
    };
    // A slice none of whose spins was negated at a point keeps its energy
    // from the point before, the same bits: only the moved slices of a
    // thread's replicas are summed again, side by side in the lockstep sums
    // whichever replica they belong to. Every slice counts as moved at first.
    // Each replica's flags have cache lines of their own: they are written at
    // every accepted move, by the replica's thread.
    const std::size_t flag_stride = (P + 63) / 64 * 64;
    LineVector<std::uint8_t> moved(R * flag_stride, 1);
    // The moved slices of replicas [begin, end) are gathered into positions
    // begin*P onwards of these, so that blocks of replicas never share them.
    std::vector<const spin_t*> moved_slices(R * P);
    std::vector<std::size_t> moved_at(R * P);
    std::vector<double> moved_sums(R * P);
    auto moved_energies = [&](std::size_t begin, std::size_t end) {
        const spin_t** slices = moved_slices.data() + begin * P;
        std::size_t* at = moved_at.data() + begin * P;
        std::size_t count = 0;
        for (std::size_t r = begin; r < end; ++r)
            for (std::size_t k = 0; k < P; ++k)
                if (std::uint8_t& flag = moved[r * flag_stride + k]; flag != 0) {
                    flag = 0;
                    slices[count] = state.slice_data(r, k);
                    at[count++] = r * P + k;
                }
        double* sums = moved_sums.data() + begin * P;
        dravena::slice_energies(*backend, slices, count, sums);
        for (std::size_t l = 0; l < count; ++l) slice_energies[at[l]] = sums[l];
    };

    const double step_work =
        static_cast<double>(R * P * N) * static_cast<double>(sweeps_per_beta + cluster_sweeps + worldline_sweeps);
    with_run_team(sweep_observer == nullptr ? R : 1, step_work, [&] {
        for_each_replica_block(R, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r)
                replica_slice_fields(*backend, state, r, fields.data() + r * P * N);
        });
        with_slice_kernel(*backend, SliceCosts::maintained_fields, [&](auto kernel, bool) {
            using Kernel = decltype(kernel);
            if (sweep_observer == nullptr) {
                for (std::size_t t = 0; t < T; ++t) {
                    if (t > 0 && finish_requested()) break;
                    const TrotterPoint point = trotter_point(schedule.betas[t], schedule.gammas[t], P);
                    for_each_replica_block(R, [&](std::size_t begin, std::size_t end) {
                        // exp() values do not depend on the replica, so a thread's replicas share one cache.
                        ExpCache exp_of;
                        for (std::size_t r = begin; r < end; ++r) {
                            TrackedFieldSource<Kernel> source(kernel, state, r, fields.data() + r * P * N,
                                                              moved.data() + r * flag_stride);
                            shuffled_sweeps(source, point, counts, scratch[r], generators[r], exp_of);
                        }
                        moved_energies(begin, end);
                    });
                    energy_pass(t, point);
                }
                return;
            }
            // Observer path: the master generator, spins in index order, costs
            // evaluated directly, a report after every sweep.
            std::vector<std::size_t> identity(N);
            std::iota(identity.begin(), identity.end(), std::size_t{0});
            std::vector<double> replica_energies(R);
            ExpCache exp_of;
            for (std::size_t t = 0; t < T; ++t) {
                if (t > 0 && finish_requested()) break;
                const TrotterPoint point = trotter_point(schedule.betas[t], schedule.gammas[t], P);
                auto report = [&](std::size_t r, std::size_t w, SQASweepPhase phase) {
                    const double mean = energy_summary(*backend, state, replica_energies.data());
                    sweep_observer->on_sweep(t, r, w, phase, replica_energies, point.beta, point.gamma, mean, state);
                };
                for (std::size_t r = 0; r < R; ++r) {
                    DirectSource<Kernel> source(kernel, state, r);
                    // As in shuffled_sweeps: a finish cuts the replica's
                    // sweeps at this point after its first one.
                    std::size_t swept = 0;
                    auto finishing = [&swept] { return swept++ > 0 && finish_requested(); };
                    for (std::size_t w = 0; w < sweeps_per_beta && !finishing(); ++w) {
                        slice_sweep(source, point, identity.data(), rng, exp_of);
                        report(r, w, SQASweepPhase::SLICE);
                    }
                    for (std::size_t w = 0; w < cluster_sweeps && !finishing(); ++w) {
                        cluster_sweep(source, point, identity.data(), scratch[r], rng, exp_of);
                        report(r, w, SQASweepPhase::CLUSTER);
                    }
                    for (std::size_t w = 0; w < worldline_sweeps && !finishing(); ++w) {
                        worldline_sweep(source, point, identity.data(), rng, exp_of);
                        report(r, w, SQASweepPhase::WORLDLINE);
                    }
                }
                for (std::size_t r = 0; r < R; ++r) slice_energies_of(r);
                energy_pass(t, point);
            }
        });
    });

    // Where the run stopped, as each replica's best classical reading: every
    // run sweeps at least one point, whose slice energies are those of the
    // final state.
    result.final_states.reserve(R);
    result.final_energies.reserve(R);
    for (std::size_t r = 0; r < R; ++r)
        append_lowest_of(state, r, slice_energies.data() + r * P, result.final_states, result.final_energies);
    return result;
}

}  // namespace dravena
