#include "dravena/ctpimc_annealer.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <variant>

#include "dravena/localPIMC.hpp"
#include "dravena/core/parallel.hpp"

namespace dravena {

namespace {

// Counts handed to the engine, which counts in int. Saturating keeps their
// meaning: the engine only asks whether qubits_per_update is 1, and a chain
// at least as long as the model is one chain of every qubit.
int saturate_to_int(std::size_t value) {
    return value > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

// The transverse field of a schedule point may be 0 (an anneal's end) or
// below, which no transverse field means; the engine then runs at this
// vanishing positive one, the limit Gamma -> 0+: cuts are practically never
// proposed, and a qubit update resamples its whole world line, as a classical
// spin.
constexpr double kSmallestGamma = 1e-9;

// sweeps one at a time: consecutive calls are the same updates as one long
// call, and a stop of the run is noticed before every sweep.
void run_engine(localPIMC& engine, std::size_t sweeps) {
    for (std::size_t s = 0; s < sweeps; ++s) {
        poll_stop();
        engine.run(1);
    }
}

// The sweeps of one schedule point of a read, which a finish of the run cuts
// after the first: a point of many sweeps ends within a sweep of the request,
// its world lines whole, and is measured as it stands. Looked for on the
// read's own thread, once per sweep; a run never asked is the same updates.
void run_point(localPIMC& engine, std::size_t sweeps) {
    for (std::size_t s = 0; s < sweeps; ++s) {
        if (s > 0 && finish_requested()) return;
        poll_stop();
        engine.run(1);
    }
}

State to_state(const std::vector<int>& spins) {
    State s;
    s.spins.reserve(spins.size());
    for (const int v : spins) s.spins.push_back(static_cast<spin_t>(v));
    return s;
}

}  // namespace

CTPIMCModelAnnealer::CTPIMCModelAnnealer(const DenseIsing& ising, SQASchedule schedule_, std::size_t qubits_per_update_,
                                         std::size_t qubits_per_chain_)
    : qubits_per_update(qubits_per_update_), qubits_per_chain(qubits_per_chain_), schedule(std::move(schedule_)) {
    init_from_dense(ising);
    check_general_arguments();
}

CTPIMCModelAnnealer::CTPIMCModelAnnealer(const SparseIsing& ising, SQASchedule schedule_,
                                         std::size_t qubits_per_update_, std::size_t qubits_per_chain_)
    : qubits_per_update(qubits_per_update_), qubits_per_chain(qubits_per_chain_), schedule(std::move(schedule_)) {
    init_from_sparse(ising);
    check_general_arguments();
}

CTPIMCLatticeAnnealer::CTPIMCLatticeAnnealer(int Lperiodic_, double inv_temp_over_J_, double gamma_over_J_,
                                             int initial_condition_, std::size_t qubits_per_update_,
                                             std::size_t qubits_per_chain_)
    : Lperiodic(Lperiodic_),
      inv_temp_over_J(inv_temp_over_J_),
      gamma_over_J(gamma_over_J_),
      initial_condition(initial_condition_),
      qubits_per_update(qubits_per_update_),
      qubits_per_chain(qubits_per_chain_) {
    if (Lperiodic < 1) throw std::invalid_argument("Lperiodic must be > 0.");
    check_lattice_size(Lperiodic);
    if (!(inv_temp_over_J > 0.0)) throw std::invalid_argument("inv_temp_over_J must be > 0.");
    // Energies are measured as scaled energies divided by it.
    if (std::isinf(inv_temp_over_J)) throw std::invalid_argument("inv_temp_over_J must be finite.");
    if (!(gamma_over_J > 0.0)) throw std::invalid_argument("gamma_over_J must be > 0.");
    if (qubits_per_update == 0 || qubits_per_chain == 0)
        throw std::invalid_argument("qubits_per_update and qubits_per_chain must be > 0.");
    if (qubits_per_chain < qubits_per_update)
        throw std::invalid_argument("qubits_per_chain must be >= qubits_per_update.");
    // The engine numbers qubits in int.
    const long double qubits =
        static_cast<long double>(Lperiodic) * (Lperiodic / 2 + 3) * static_cast<long double>(qubits_per_chain);
    if (qubits > static_cast<long double>(INT_MAX)) throw std::invalid_argument("Lattice has too many qubits.");
    // An infinite field, or an infinite break rate gamma * beta, proposes a
    // break at every tick of the engine's clock: the run would sample nothing
    // of the couplings.
    if (std::isinf(gamma_over_J)) throw std::invalid_argument("gamma_over_J must be finite.");
    if (std::isinf(gamma_over_J * inv_temp_over_J))
        throw std::invalid_argument("gamma_over_J * inv_temp_over_J must be finite.");
    // Energies are measured as the engine's energy, every bond times beta (the
    // halved ones 0.5 beta, the chain bonds -1.8 beta), divided by beta: exact
    // to rounding only while half a bond is a normal number, and finite only
    // while the sum of all terms, under 5 beta per qubit, is.
    if (0.5 * inv_temp_over_J < std::numeric_limits<double>::min())
        throw std::invalid_argument("inv_temp_over_J is too small: the lattice energies would lose their precision.");
    if (5.0L * inv_temp_over_J * qubits > static_cast<long double>(kMaxCoefficientSum))
        throw std::invalid_argument("inv_temp_over_J is too large: the lattice energies would overflow.");
    // The six start patterns are the six rotations of one three-sublattice
    // order; a step outside them is a mistake rather than another pattern.
    if (initial_condition < 0 || initial_condition > 5)
        throw std::invalid_argument("initial_condition must be in 0 .. 5.");
}

void CTPIMCModelAnnealer::init_from_dense(const DenseIsing& ising) {
    n = ising.n;
    h = ising.h;
    offset = ising.c;
    edge_list.clear();
    edge_list.reserve(2 * n);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double* row = ising.J.data() + i * n;
        for (std::size_t j = i + 1; j < n; ++j)
            if (std::fabs(row[j]) > 0.0) edge_list.push_back({i, j, row[j]});
    }
}

void CTPIMCModelAnnealer::init_from_sparse(const SparseIsing& ising) {
    n = ising.n;
    h = ising.h;
    offset = ising.c;
    edge_list.clear();
    edge_list.reserve(ising.edges.size());
    for (const SparseEdge& e : ising.edges) edge_list.push_back({std::min(e.i, e.j), std::max(e.i, e.j), e.value});
}

void CTPIMCModelAnnealer::check_general_arguments() const {
    if (schedule.betas.empty()) throw std::invalid_argument("CTPIMC schedule must contain betas.");
    if (schedule.betas.size() != schedule.gammas.size())
        throw std::invalid_argument("CTPIMC schedule betas/gammas length mismatch.");
    if (contains_nan(schedule.betas)) throw std::invalid_argument("CTPIMC schedule betas must not be NaN.");
    if (contains_nan(schedule.gammas)) throw std::invalid_argument("CTPIMC schedule gammas must not be NaN.");
    if (qubits_per_update == 0 || qubits_per_chain == 0)
        throw std::invalid_argument("qubits_per_update and qubits_per_chain must be > 0.");
    if (qubits_per_chain < qubits_per_update)
        throw std::invalid_argument("qubits_per_chain must be >= qubits_per_update.");
}

void CTPIMCModelAnnealer::set_initial_state(const State& state) {
    if (state.size() != n) throw std::invalid_argument("Initial state size mismatch.");
    initial_state = state;
}

double CTPIMCModelAnnealer::energy_of(const std::vector<int>& spins) const {
    if (spins.size() != n) throw std::invalid_argument("Spin vector size mismatch.");
    double e = offset;
    for (std::size_t i = 0; i < n; ++i) e += h[i] * static_cast<double>(spins[i]);
    for (const Edge& edge : edge_list) e += edge.value * static_cast<double>(spins[edge.i]) * spins[edge.j];
    return e;
}

CTPIMCResult CTPIMCModelAnnealer::run_general(Rng& rng, std::size_t sweeps_per_beta, std::size_t reads) const {
    if (schedule.betas.empty()) throw std::invalid_argument("CTPIMC schedule is empty.");
    // The engine takes any int for a spin and would report the energy of
    // values that are no configuration.
    if (initial_state)
        for (const spin_t v : initial_state->spins)
            if (v != 1 && v != -1) throw std::invalid_argument("Initial state spins must be -1 or +1.");
    const std::size_t B = schedule.betas.size();
    const std::size_t R = reads;

    std::vector<std::vector<int>> neighbors(n);
    std::vector<std::vector<double>> couplings(n);
    for (const Edge& e : edge_list) {
        if (e.i >= n || e.j >= n) throw std::invalid_argument("Edge index out of range.");
        neighbors[e.i].push_back(static_cast<int>(e.j));
        neighbors[e.j].push_back(static_cast<int>(e.i));
        couplings[e.i].push_back(e.value);
        couplings[e.j].push_back(e.value);
    }

    // Every seed and start spin is drawn before any read runs.
    std::vector<std::uint32_t> seeds(R);
    std::vector<std::vector<int>> starts(R);
    for (std::size_t r = 0; r < R; ++r) {
        seeds[r] = static_cast<std::uint32_t>(rng());
        std::vector<int>& s = starts[r];
        if (initial_state) {
            s.assign(initial_state->spins.begin(), initial_state->spins.end());
        } else {
            s.resize(n);
            for (int& v : s) v = draw_spin(rng);
        }
    }

    std::vector<double> best_energy(R, std::numeric_limits<double>::infinity());
    std::vector<std::vector<int>> best_spins(R);
    std::vector<std::vector<double>> traces(R, std::vector<double>(B, 0.0));

    const int per_update = saturate_to_int(qubits_per_update);
    const int per_chain = saturate_to_int(qubits_per_chain);
    const auto clamped_gamma = [](double g) { return std::max(g, kSmallestGamma); };  // NaN stays NaN

    // Points that every read reached: fewer than B only when the run was
    // asked to finish early, each read then stopping within a sweep of its
    // current point, which is measured and counted where it stopped.
    std::atomic<std::size_t> completed{B};
    auto one_read = [&](std::size_t r) {
        std::vector<std::vector<double>> scaled_couplings(couplings);
        std::vector<double> scaled_fields(n);
        auto scale = [&](double beta) {
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t k = 0; k < couplings[i].size(); ++k) scaled_couplings[i][k] = couplings[i][k] * beta;
                scaled_fields[i] = h[i] * beta;
            }
        };
        double beta = schedule.betas[0];
        scale(beta);
        localPIMC engine(beta * clamped_gamma(schedule.gammas[0]), 0.0, per_update, per_chain, neighbors,
                         scaled_couplings, scaled_fields, starts[r], seeds[r]);
        std::vector<double>& trace = traces[r];
        for (std::size_t k = 0; k < B; ++k) {
            if (k > 0 && finish_requested()) {
                store_min(completed, k);
                break;
            }
            if (k > 0) {
                beta = schedule.betas[k];
                scale(beta);
                engine.set_scaled_params(scaled_couplings, scaled_fields, beta * clamped_gamma(schedule.gammas[k]),
                                         std::numeric_limits<double>::quiet_NaN());
            }
            run_point(engine, sweeps_per_beta);
            const double E = energy_of(engine.timeZeroSpins);
            trace[k] = E;
            if (E < best_energy[r]) {
                best_energy[r] = E;
                best_spins[r] = engine.timeZeroSpins;
            }
        }
    };

    // Reads differ in length only through their world lines, so threads take
    // them one at a time.
    for_each_index_dynamic(R, one_read);

    CTPIMCResult result;
    result.best_energy = std::numeric_limits<double>::infinity();
    const std::size_t points_done = completed.load(std::memory_order_relaxed);
    result.energy_trace.assign(points_done, 0.0);
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t k = 0; k < points_done; ++k) result.energy_trace[k] += traces[r][k];
        if (best_energy[r] < result.best_energy) {
            result.best_energy = best_energy[r];
            result.best_state = to_state(best_spins[r]);
        }
    }
    for (double& e : result.energy_trace) e /= static_cast<double>(R);
    return result;
}

CTPIMCResult CTPIMCLatticeAnnealer::run_lattice(Rng& rng, std::size_t sweeps_per_beta, std::size_t reads) const {
    CTPIMCResult result;
    result.energy_trace.assign(1, 0.0);
    result.best_energy = std::numeric_limits<double>::infinity();
    const int per_update = saturate_to_int(qubits_per_update);
    const int per_chain = saturate_to_int(qubits_per_chain);
    for (std::size_t r = 0; r < reads; ++r) {
        const auto seed = static_cast<std::uint32_t>(rng());
        localPIMC engine(Lperiodic, inv_temp_over_J, gamma_over_J, initial_condition, per_update, per_chain, seed);
        run_engine(engine, sweeps_per_beta);
        const double E = engine.scaled_energy(engine.timeZeroSpins) / inv_temp_over_J;
        result.energy_trace[0] += E;
        if (E < result.best_energy) {
            result.best_energy = E;
            result.best_state = to_state(engine.timeZeroSpins);
        }
    }
    result.energy_trace[0] /= static_cast<double>(reads);
    return result;
}

CTPIMCAnnealer::CTPIMCAnnealer(const DenseIsing& ising, SQASchedule schedule, std::size_t qubits_per_update,
                               std::size_t qubits_per_chain)
    : rng(device_seed()),
      mode(std::in_place_type<CTPIMCModelAnnealer>, ising, std::move(schedule), qubits_per_update, qubits_per_chain) {}

CTPIMCAnnealer::CTPIMCAnnealer(const SparseIsing& ising, SQASchedule schedule, std::size_t qubits_per_update,
                               std::size_t qubits_per_chain)
    : rng(device_seed()),
      mode(std::in_place_type<CTPIMCModelAnnealer>, ising, std::move(schedule), qubits_per_update, qubits_per_chain) {}

CTPIMCAnnealer::CTPIMCAnnealer(int Lperiodic, double inv_temp_over_J, double gamma_over_J, int initial_condition,
                               std::size_t qubits_per_update, std::size_t qubits_per_chain)
    : rng(device_seed()),
      mode(std::in_place_type<CTPIMCLatticeAnnealer>, Lperiodic, inv_temp_over_J, gamma_over_J, initial_condition,
           qubits_per_update, qubits_per_chain) {}

void CTPIMCAnnealer::set_seed(std::uint64_t seed) { rng.seed(seed); }

// The lattice mode has no model in these terms: as an empty one (no spins, no
// terms), it takes only the empty state, which no read starts from, and gives
// the empty configuration the energy 0.
void CTPIMCAnnealer::set_initial_state(const State& state) {
    if (auto* model = std::get_if<CTPIMCModelAnnealer>(&mode))
        model->set_initial_state(state);
    else if (state.size() != 0)
        throw std::invalid_argument("Initial state size mismatch.");
}

double CTPIMCAnnealer::energy_of(const std::vector<int>& spins) const {
    if (const auto* model = std::get_if<CTPIMCModelAnnealer>(&mode)) return model->energy_of(spins);
    if (!spins.empty()) throw std::invalid_argument("Spin vector size mismatch.");
    return 0.0;
}

CTPIMCResult CTPIMCAnnealer::run(std::size_t sweeps_per_beta, std::size_t reads) {
    if (reads == 0) throw std::invalid_argument("reads must be > 0.");
    if (sweeps_per_beta == 0) throw std::invalid_argument("sweeps_per_beta must be > 0.");
    if (auto* model = std::get_if<CTPIMCModelAnnealer>(&mode)) return model->run_general(rng, sweeps_per_beta, reads);
    return std::get<CTPIMCLatticeAnnealer>(mode).run_lattice(rng, sweeps_per_beta, reads);
}

}  // namespace dravena
