#include "dravena/sqa_lanes_annealer.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "dravena/core/metropolis.hpp"
#include "dravena/core/parallel.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/pathint/moves.hpp"
#include "dravena/pathint/setup.hpp"
#include "dravena/sparse_ising.hpp"
#include "pathint/lanes.hpp"

namespace dravena {

namespace {

using lanes::kLanes;
using lanes::LaneModel;
using lanes::LaneReplica;
using lanes::vd;
using lanes::vi;

void check_arguments(const SQASchedule& schedule, std::size_t trotter_slices, std::size_t replicas) {
    check_point_schedule(schedule, "SQA schedule", trotter_slices);
    if (replicas == 0) throw std::invalid_argument("replicas must be > 0.");
}

LaneModel lane_model(const Backend& backend) {
    const KnownModel known = known_model(backend);
    LaneModel m;
    m.n = backend.size();
    m.h = backend.linear_terms();
    m.offsets.assign(m.n + 1, 0);
    auto add = [&](std::size_t j, double value) {
        if (m.index.size() >= std::numeric_limits<std::uint32_t>::max())
            throw std::invalid_argument("SQALanesAnnealer: the model has too many couplings.");
        m.index.push_back(static_cast<std::uint32_t>(j));
        m.coupling.push_back(value);
    };
    for (std::size_t i = 0; i < m.n; ++i) {
        if (known.sparse != nullptr) {
            for (const SparseIsing::Neighbor& nb : known.sparse->adjacency[i]) add(nb.index, nb.value);
        } else if (known.dense != nullptr) {
            const double* row = known.dense->J.data() + i * m.n;
            for (std::size_t j = 0; j < m.n; ++j)
                if (j != i && row[j] != 0.0) add(j, row[j]);
        } else {
            throw std::invalid_argument("SQALanesAnnealer runs on the library's dense and sparse Ising models only.");
        }
        m.offsets[i + 1] = static_cast<std::uint32_t>(m.index.size());
    }
    return m;
}

std::uint64_t splitmix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Replica r's storage, its lane generators seeded from `seed`.
LaneReplica make_replica(std::size_t n, std::size_t slices, std::uint64_t seed) {
    LaneReplica rep;
    rep.n = n;
    rep.live = SQALanesAnnealer::live_lanes(slices);
    rep.chunk = slices / rep.live;
    rep.spin_store.assign(rep.chunk * n * kLanes, 1.0);
    rep.field_store.assign(rep.chunk * n * kLanes, 0.0);
    rep.energy_store.assign(rep.chunk * kLanes, 0.0);
    rep.moved_store.assign(rep.chunk * kLanes, 0);
    for (std::size_t l = 0; l < kLanes; ++l) {
        const bool live = l < rep.live;
        rep.live_mask[l] = live ? -1 : 0;
        rep.prev_lane[l] = static_cast<std::int64_t>(live ? (l + rep.live - 1) % rep.live : l);
        rep.next_lane[l] = static_cast<std::int64_t>(live ? (l + 1) % rep.live : l);
    }
    std::uint64_t x = seed;
    for (std::size_t l = 0; l < kLanes; ++l)
        for (std::size_t w = 0; w < 4; ++w) rep.rng_store[w * kLanes + l] = splitmix(x);
    rep.worldline_rng.seed(splitmix(x));
    return rep;
}

// Slice k of a replica, lane k / chunk at position k % chunk.
void gather(LaneReplica& rep, std::size_t k, spin_t* out) {
    const std::size_t l = k / rep.chunk;
    const std::size_t c = k % rep.chunk;
    for (std::size_t i = 0; i < rep.n; ++i) out[i] = rep.spins()[c * rep.n + i][l] > 0.0 ? spin_t{1} : spin_t{-1};
}

// Fields and energy of every live slice summed afresh from its spins: fields
// as h_i plus the couplings in row order, energies the model's own.
void settle(const Backend& backend, const LaneModel& model, LaneReplica& rep, std::vector<spin_t>& slice) {
    const std::size_t n = rep.n;
    for (std::size_t k = 0; k < rep.chunk * rep.live; ++k) {
        const std::size_t l = k / rep.chunk;
        const std::size_t c = k % rep.chunk;
        gather(rep, k, slice.data());
        for (std::size_t i = 0; i < n; ++i) {
            double f = model.h[i];
            for (std::uint32_t e = model.offsets[i]; e < model.offsets[i + 1]; ++e)
                f += model.coupling[e] * static_cast<double>(slice[model.index[e]]);
            rep.fields()[c * n + i][l] = f;
        }
        rep.energy()[c][l] = backend.energy(slice.data(), n);
        rep.moved()[c][l] = 0;
    }
}

// One world-line sweep: spin i negated in every slice of the replica at once
// by the Metropolis rule on sigma times the sum of its slices' classical
// costs (its imaginary-time bonds do not change), summed lane by lane over
// chunk positions and then over the live lanes in order.
void worldline_sweep(const LaneModel& model, LaneReplica& rep, double sigma, ExpCache& exp_of) {
    const std::size_t n = rep.n;
    const std::size_t C = rep.chunk;
    const vi live = rep.live_mask;
    auto select = [](vi mask, vd value) { return reinterpret_cast<vd>(reinterpret_cast<vi>(value) & mask); };
    for (std::size_t i = 0; i < n; ++i) {
        vd sum{};
        for (std::size_t c = 0; c < C; ++c) sum += (-2.0 * rep.spins()[c * n + i]) * rep.fields()[c * n + i];
        double total = 0.0;
        for (std::size_t l = 0; l < rep.live; ++l) total += sum[l];
        if (!metropolis_accept(sigma * total, -1.0, rep.worldline_rng, exp_of)) continue;
        for (std::size_t c = 0; c < C; ++c) {
            vd* const S = rep.spins() + c * n;
            vd* const F = rep.fields() + c * n;
            const vd minus_two_s = -2.0 * S[i];
            rep.energy()[c] += select(live, minus_two_s * F[i]);
            rep.moved()[c] |= live;
            const vd ds = select(live, minus_two_s);
            S[i] += ds;
            for (std::uint32_t e = model.offsets[i]; e < model.offsets[i + 1]; ++e)
                F[model.index[e]] += model.coupling[e] * ds;
        }
    }
}

}  // namespace

SQALanesAnnealer::SQALanesAnnealer(std::shared_ptr<Backend> backend_, SQASchedule schedule_,
                                   std::size_t trotter_slices_, std::size_t replicas_)
    : backend(std::move(backend_)),
      schedule(std::move(schedule_)),
      trotter_slices(trotter_slices_),
      replicas(replicas_) {
    rng.seed(device_seed());
    if (!backend) throw std::invalid_argument("SQALanesAnnealer requires a backend.");
    check_arguments(schedule, trotter_slices, replicas);
}

SQALanesAnnealer::SQALanesAnnealer(const Hamiltonian& hamiltonian, SQASchedule schedule_, std::size_t trotter_slices_,
                                   std::size_t replicas_)
    : backend(make_backend(BackendKind::CPU, hamiltonian)),
      schedule(std::move(schedule_)),
      trotter_slices(trotter_slices_),
      replicas(replicas_) {
    rng.seed(device_seed());
    check_arguments(schedule, trotter_slices, replicas);
}

void SQALanesAnnealer::set_seed(std::uint64_t seed) { rng.seed(seed); }

void SQALanesAnnealer::set_initial_states(std::vector<State> states) {
    check_start_states(states, replicas, backend->size(), "Initial states must be one state or one per replica.");
    initial_states = std::move(states);
}

void SQALanesAnnealer::clear_initial_states() { initial_states.clear(); }

std::size_t SQALanesAnnealer::live_lanes(std::size_t slices) {
    for (std::size_t l = kLanes; l > 1; --l)
        if (slices % l == 0 && slices / l >= 2) return l;
    return 1;
}

bool SQALanesAnnealer::vector_form_available() { return lanes::avx512_form_available(); }

SQAResult SQALanesAnnealer::run(std::size_t sweeps_per_beta, std::size_t worldline_sweeps) {
    if (sweeps_per_beta == 0 && worldline_sweeps == 0)
        throw std::invalid_argument("At least one of sweeps_per_beta or worldline_sweeps must be > 0.");
    bool vector = false;
    if (form == "auto")
        vector = lanes::avx512_form_available();
    else if (form == "avx512") {
        if (!lanes::avx512_form_available())
            throw std::invalid_argument("form 'avx512' is not available on this processor or build.");
        vector = true;
    } else if (form != "portable") {
        throw std::invalid_argument("form must be 'auto', 'portable' or 'avx512'.");
    }
    auto* const sweep = vector ? &lanes::avx512::sweep_slices : &lanes::portable::sweep_slices;

    const std::size_t N = backend->size();
    const std::size_t P = trotter_slices;
    const std::size_t R = replicas;
    const std::size_t T = schedule.betas.size();
    const LaneModel model = lane_model(*backend);
    const lanes::LaneModelView model_view = lanes::view_of(model);

    // The start as SQAAnnealer draws it, then one seed per replica.
    SQAState state(R, P, N);
    if (initial_states.empty())
        random_start(state, rng);
    else
        given_start(state, initial_states);
    std::vector<LaneReplica> reps;
    reps.reserve(R);
    for (std::size_t r = 0; r < R; ++r) reps.push_back(make_replica(N, P, rng()));

    SQAResult result;
    result.energy_trace.reserve(T);
    const std::size_t L = reps[0].live;
    const std::size_t C = reps[0].chunk;
    std::vector<spin_t> slice(N);

    // exp() of the world-line moves memoised per replica for the whole run
    // (its values do not depend on when they were asked for); a cache is
    // some 12 kB to clear, more than a short point's slice sweeps cost.
    std::vector<ExpCache> exp_caches(worldline_sweeps > 0 ? R : 0);

    const double step_work = static_cast<double>(R * C * N) * static_cast<double>(sweeps_per_beta + worldline_sweeps);
    with_run_team(R, step_work, [&] {
        for_each_replica_block(R, [&](std::size_t begin, std::size_t end) {
            std::vector<spin_t> scratch(N);
            for (std::size_t r = begin; r < end; ++r) {
                LaneReplica& rep = reps[r];
                for (std::size_t k = 0; k < P; ++k) {
                    const spin_t* from = state.slice_data(r, k);
                    const std::size_t l = k / C;
                    const std::size_t c = k % C;
                    for (std::size_t i = 0; i < N; ++i) rep.spins()[c * N + i][l] = static_cast<double>(from[i]);
                }
                settle(*backend, model, rep, scratch);
            }
        });
        for (std::size_t t = 0; t < T; ++t) {
            if (t > 0 && finish_requested()) break;
            const TrotterPoint point = trotter_point(schedule.betas[t], schedule.gammas[t], P);
            const double two_j = P > 1 ? point.coupling + point.coupling : 0.0;
            const bool refresh = (t + 1) % kRefreshPoints == 0;
            for_each_replica_block(R, [&](std::size_t begin, std::size_t end) {
                // One slice buffer per block for the refresh, not one per replica.
                std::vector<spin_t> scratch(refresh ? N : 0);
                for (std::size_t r = begin; r < end; ++r) {
                    LaneReplica& rep = reps[r];
                    const lanes::LaneView view = lanes::view_of(rep);
                    // A finish cuts a point of many sweeps after the
                    // replica's first one, between whole sweeps, where its
                    // kept energies are those of its slices: the point is
                    // measured as it stands. One relaxed load per sweep.
                    std::size_t swept = 0;
                    auto finishing = [&swept] { return swept++ > 0 && finish_requested(); };
                    for (std::size_t w = 0; w < sweeps_per_beta && !finishing(); ++w) {
                        poll_stop();
                        sweep(model_view, view, point.sigma, two_j);
                    }
                    for (std::size_t w = 0; w < worldline_sweeps && !finishing(); ++w) {
                        poll_stop();
                        worldline_sweep(model, rep, point.sigma, exp_caches[r]);
                    }
                    if (refresh) settle(*backend, model, rep, scratch);
                }
            });
            // The mean of the kept slice energies, and the record from the
            // exact energy of the slice that looks lowest (first in replica,
            // then slice order), which then replaces its kept one, wherever it
            // could be a record.
            double sum = 0.0;
            double lowest = std::numeric_limits<double>::infinity();
            std::size_t at_r = 0, at_k = 0;
            for (std::size_t r = 0; r < R; ++r)
                for (std::size_t k = 0; k < P; ++k) {
                    const double e = reps[r].energy()[k % C][k / C];
                    sum += e;
                    if (e < lowest) {
                        lowest = e;
                        at_r = r;
                        at_k = k;
                    }
                }
            result.energy_trace.push_back(sum / static_cast<double>(R * P));
            // The kept energies lie far closer to the exact ones than this
            // margin, so a slice that looks above it cannot make a record.
            const double margin = 0x1p-24 * (std::fabs(result.best_energy) + std::fabs(lowest) + 1.0);
            const bool record_possible = !(lowest >= result.best_energy + margin);  // also where no record yet
            if (lowest <= lowest && record_possible) {                              // not NaN
                // A slice unmoved since its energy was last summed keeps the exact energy.
                std::int64_t& moved = reps[at_r].moved()[at_k % C][at_k / C];
                double exact = lowest;
                if (moved != 0) {
                    gather(reps[at_r], at_k, slice.data());
                    exact = backend->energy(slice.data(), N);
                    reps[at_r].energy()[at_k % C][at_k / C] = exact;
                    moved = 0;
                }
                if (exact < result.best_energy) {
                    gather(reps[at_r], at_k, slice.data());
                    result.best_energy = exact;
                    result.best_state.spins = slice;
                }
            }
        }
    });

    // Each replica's lowest slice at the end, by the slices' exact energies.
    result.final_states.reserve(R);
    result.final_energies.reserve(R);
    for (std::size_t r = 0; r < R; ++r) {
        double low = std::numeric_limits<double>::infinity();
        std::vector<spin_t> low_slice;
        for (std::size_t k = 0; k < P; ++k) {
            gather(reps[r], k, slice.data());
            const double e = backend->energy(slice.data(), N);
            if (low_slice.empty() || e < low) {
                low = e;
                low_slice = slice;
            }
        }
        State s;
        s.spins = std::move(low_slice);
        result.final_states.push_back(std::move(s));
        result.final_energies.push_back(low);
    }
    (void)L;
    return result;
}

}  // namespace dravena
