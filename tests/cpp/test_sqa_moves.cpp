// The path-integral state, the Trotter coupling and the three moves shared by
// every quantum driver: layout and checks, the specialised cost sources
// against the general backend path bit for bit, and the stationary
// distribution of each move against the exact Trotter weight of small
// transverse-field models.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "dravena/backend.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/sparse_ising.hpp"
#include "dravena/pathint/moves.hpp"
#include "dravena/sqa_state.hpp"
#include "harness.hpp"
#include "test_support.hpp"

using namespace dravena;
using namespace dravena::test;

namespace {

double draw_value(std::mt19937& g, bool dyadic) {
    if (dyadic) return 0.25 * static_cast<double>(static_cast<int>(g() % 13) - 6);
    return std::normal_distribution<double>()(g);
}

DenseIsing random_dense(std::size_t n, bool dyadic, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<double> h(n), J(n * n);
    for (auto& x : h) x = draw_value(g, dyadic);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) J[i * n + j] = J[j * n + i] = draw_value(g, dyadic);
    return DenseIsing(h, J, n, 0.25);
}

SparseIsing random_sparse(std::size_t n, bool dyadic, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<double> h(n);
    for (auto& x : h) x = draw_value(g, dyadic);
    std::vector<SparseEdge> edges;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (g() % 4 == 0) edges.push_back({i, j, draw_value(g, dyadic)});
    return SparseIsing(h, edges, n, 0.0);
}

enum class Cost { FIELDS, FIELDS_ONE_BY_ONE, DIRECT };

// Maintained fields without the slice access that lets the slice sweep form a
// slice's costs in one pass: every cost one proposal at a time.
template <class Kernel>
struct OneByOneFieldSource : FieldSource<Kernel> {
    using FieldSource<Kernel>::FieldSource;
    void slice_fields() const = delete;
};

template <class Source>
concept SliceAccess = requires(const Source& s) { s.slice_fields(std::size_t{0}); };

// A few replicas through every move at a few points; returns the final state.
template <class Kernel>
SQAState run_moves(Kernel kernel, const Backend& backend, Cost cost, std::size_t P, std::uint64_t seed) {
    const std::size_t N = backend.size(), R = 3;
    SQAState state(R, P, N);
    Rng master(seed);
    random_start(state, master);
    std::vector<double> fields = slice_fields(backend, state);
    std::vector<ReplicaScratch> scratch(R, ReplicaScratch(N, P));
    const SweepCounts counts{.slice = 2, .worldline = 1, .cluster = 2};
    for (double beta : {0.3, 1.0, 2.5}) {
        const TrotterPoint point = trotter_point(beta, 3.0 / beta, P);
        for (std::size_t r = 0; r < R; ++r) {
            Rng rng(seed * 31 + r);
            ExpCache exp_of;
            if (cost == Cost::FIELDS) {
                FieldSource<Kernel> source(kernel, state, r, fields.data() + r * P * N);
                shuffled_sweeps(source, point, counts, scratch[r], rng, exp_of);
            } else if (cost == Cost::FIELDS_ONE_BY_ONE) {
                OneByOneFieldSource<Kernel> source(kernel, state, r, fields.data() + r * P * N);
                shuffled_sweeps(source, point, counts, scratch[r], rng, exp_of);
            } else {
                DirectSource<Kernel> source(kernel, state, r);
                shuffled_sweeps(source, point, counts, scratch[r], rng, exp_of);
            }
        }
    }
    return state;
}

void check_kernels_agree(const Hamiltonian& model, bool exact) {
    CPUBackend known(non_owning(model));
    OpaqueBackend opaque(non_owning(model));
    CHECK(known_model(opaque).dense == nullptr && known_model(opaque).sparse == nullptr);
    for (std::size_t P : {1u, 2u, 5u}) {
        const auto fields = with_slice_kernel(known, SliceCosts::maintained_fields,
                                              [&](auto k, bool) { return run_moves(k, known, Cost::FIELDS, P, 7); });
        const auto fields_general = run_moves(BackendKernel{&opaque}, opaque, Cost::FIELDS, P, 7);
        const auto one_by_one = with_slice_kernel(known, SliceCosts::maintained_fields, [&](auto k, bool) {
            return run_moves(k, known, Cost::FIELDS_ONE_BY_ONE, P, 7);
        });
        const auto direct = with_slice_kernel(known, SliceCosts::maintained_fields,
                                              [&](auto k, bool) { return run_moves(k, known, Cost::DIRECT, P, 7); });
        const auto direct_general = run_moves(BackendKernel{&opaque}, opaque, Cost::DIRECT, P, 7);
        CHECK(fields.data == fields_general.data);
        CHECK(fields.data == one_by_one.data);
        CHECK(direct.data == direct_general.data);
        // Maintained fields equal summed ones only when no sum rounds.
        if (exact) CHECK(fields.data == direct.data);
    }
}

}  // namespace

TEST_CASE("SQA state: layout, initial value and checked access") {
    SQAState s(2, 3, 4);
    CHECK(s.data.size() == 24);
    for (spin_t v : s.data) CHECK(v == 1);
    s.at(1, 2, 3) = -1;
    CHECK(s.data[23] == -1);
    CHECK(s.slice_data(1, 2) == s.data.data() + 20);
    const SQAState& c = s;
    CHECK(c.at(1, 2, 3) == -1 && c.slice_data(0, 1) == s.data.data() + 4);
    REQUIRE_THROWS_MSG(s.at(2, 0, 0), std::invalid_argument, "SQAState index out of range.");
    REQUIRE_THROWS_MSG(s.at(0, 3, 0), std::invalid_argument, "SQAState index out of range.");
    REQUIRE_THROWS_MSG(c.at(0, 0, 4), std::invalid_argument, "SQAState index out of range.");
    REQUIRE_THROWS_MSG(s.slice_data(0, 3), std::invalid_argument, "SQAState index out of range.");
    REQUIRE_THROWS_MSG(c.slice_data(2, 0), std::invalid_argument, "SQAState index out of range.");
    for (auto dims : {std::vector<std::size_t>{0, 1, 1}, {1, 0, 1}, {1, 1, 0}})
        REQUIRE_THROWS_MSG(SQAState(dims[0], dims[1], dims[2]), std::invalid_argument,
                           "SQAState dimensions must be > 0.");
}

TEST_CASE("Trotter coupling: values, clamp and per-point quantities") {
    CHECK(trotter_coupling(1, 0, 4) == 0.5 * std::log(1.0 / std::tanh(1e-12)));
    CHECK_CLOSE(trotter_coupling(1, 0, 4), 13.8155, 1e-4);
    CHECK(trotter_coupling(2, 1, 4) == 0.5 * std::log(1.0 / std::tanh(0.5)));
    CHECK_CLOSE(trotter_coupling(2, 1, 4), 0.38597, 1e-4);
    CHECK(trotter_coupling(1, 10, 1) < 1e-8);
    CHECK(trotter_coupling(1, 0.01, 64) > trotter_coupling(1, 1, 64));
    CHECK(std::isnan(trotter_coupling(std::nan(""), 1, 4)));
    const TrotterPoint p = trotter_point(2.0, 1.0, 4);
    CHECK(p.coupling == trotter_coupling(2, 1, 4) && p.sigma == 0.5);
    CHECK(p.p_add == 1.0 - std::exp(-2.0 * p.coupling));
    const ReplicaScratch scratch(4, 3);
    CHECK((scratch.order == std::vector<std::size_t>{0, 1, 2, 3}) && scratch.visited.size() == 3 &&
          scratch.stack.size() == 3);
}

TEST_CASE("delta_trotter wraps at its ring size and checks every index") {
    SQAState s(1, 4, 2);
    s.at(0, 3, 0) = -1;                               // slice 0's previous neighbour
    CHECK(delta_trotter(s, 0, 0, 0, 0.5, 4) == 0.0);  // neighbours +1 (slice 1) and -1 (slice 3)
    CHECK(delta_trotter(s, 0, 1, 0, 0.5, 4) == 2.0);
    CHECK(delta_trotter(s, 0, 3, 0, 0.5, 4) == -2.0);  // next of the last slice is slice 0
    CHECK(delta_trotter(s, 0, 0, 0, 0.5, 3) == 2.0);   // ring of 3: slice 3 is never a neighbour
    REQUIRE_THROWS_MSG(delta_trotter(s, 0, 0, 0, 0.5, 5), std::invalid_argument, "SQAState index out of range.");
    REQUIRE_THROWS_MSG(delta_trotter(s, 1, 0, 0, 0.5, 4), std::invalid_argument, "SQAState index out of range.");
    REQUIRE_THROWS_MSG(delta_trotter(s, 0, 4, 0, 0.5, 4), std::invalid_argument, "SQAState index out of range.");
    REQUIRE_THROWS_MSG(delta_trotter(s, 0, 0, 2, 0.5, 4), std::invalid_argument, "SQAState index out of range.");
    SQAState two(1, 2, 1);
    two.at(0, 1, 0) = -1;
    CHECK(delta_trotter(two, 0, 0, 0, 0.5, 2) == -2.0);  // both bonds join the other slice
    SQAState one(1, 1, 1);
    CHECK(delta_trotter(one, 0, 0, 0, 0.5, 1) == 0.0);  // the self-bond never changes
}

TEST_CASE("random start fills every value from the generator in storage order") {
    SQAState s(2, 3, 5);
    Rng a(42), b(42);
    random_start(s, a);
    for (spin_t v : s.data) CHECK(v == draw_spin(b));
    CHECK(a() == b());
}

TEST_CASE("specialised cost sources reproduce the general backend path bit for bit") {
    static_assert(SliceAccess<FieldSource<BackendKernel>> && !SliceAccess<OneByOneFieldSource<BackendKernel>>);
    for (bool dyadic : {false, true}) {
        const DenseIsing dense = random_dense(13, dyadic, dyadic ? 1 : 2);
        check_kernels_agree(dense, dyadic);
        const SparseIsing sparse = random_sparse(17, dyadic, dyadic ? 3 : 4);
        check_kernels_agree(sparse, dyadic);
        // Slices long enough to form their costs again after an acceptance
        // late in the slice, and to give up passes where many are accepted.
        const DenseIsing wide = random_dense(150, dyadic, dyadic ? 5 : 6);
        check_kernels_agree(wide, dyadic);
    }
}

namespace {

// A source over a fixed per-slice cost that records negations.
struct Scripted {
    std::size_t P, N;
    std::vector<spin_t> values;
    double each_cost;
    std::vector<std::size_t> negated;
    std::size_t slices() const { return P; }
    std::size_t spins() const { return N; }
    spin_t spin(std::size_t k, std::size_t i) const { return values[k * N + i]; }
    double cost(std::size_t, std::size_t) const { return each_cost; }
    void negate(std::size_t k, std::size_t i) {
        values[k * N + i] = static_cast<spin_t>(-values[k * N + i]);
        negated.push_back(k);
    }
};

}  // namespace

TEST_CASE("a cluster on an equal world line with p_add near 1 is a world-line move") {
    const std::size_t P = 6;
    Scripted src{P, 1, std::vector<spin_t>(P, 1), 0.25, {}};
    const TrotterPoint point = trotter_point(1.0, 0.0, P);  // J ~ 13.8, p_add = 1 to double precision
    const std::size_t order[1] = {0};
    ReplicaScratch scratch(1, P);
    Rng a(3), b(3);
    ExpCache e1, e2;
    cluster_sweep(src, point, order, scratch, a, e1);
    // Same draws as: the seed slice, P-1 growth draws, then the decision a
    // world-line move makes on the same cost (sigma * P * 0.25 > 0: one draw).
    (void)draw_index(b, P);
    for (std::size_t k = 1; k < P; ++k) CHECK(draw_uniform(b) < point.p_add);
    Scripted world{P, 1, std::vector<spin_t>(P, 1), 0.25, {}};
    Rng c = b;
    worldline_sweep(world, point, order, c, e2);
    CHECK(a() == c());
    CHECK(src.values == world.values);
    // With a negative cost both flip all slices, ascending, without a draw.
    Scripted down{P, 1, std::vector<spin_t>(P, -1), -1.0, {}};
    Rng d(5);
    cluster_sweep(down, point, order, scratch, d, e1);
    CHECK((down.negated == std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    for (spin_t v : down.values) CHECK(v == 1);
}

TEST_CASE("a cluster never crosses a bond between unequal values and draws nothing there") {
    const std::size_t P = 5;
    // Slices 0..4 of one spin: + + - + +; seed slice drawn below.
    Scripted src{P, 1, {1, 1, -1, 1, 1}, -1.0, {}};
    const TrotterPoint point = trotter_point(1.0, 0.0, P);
    const std::size_t order[1] = {0};
    ReplicaScratch scratch(1, P);
    Rng a(11), b(11);
    ExpCache e;
    cluster_sweep(src, point, order, scratch, a, e);
    const std::size_t k0 = draw_index(b, P);
    std::vector<std::size_t> expect;
    std::size_t draws = 0;
    if (k0 == 2) {
        expect = {2};
    } else {
        expect = {0, 1, 3, 4};  // the four equal slices joined around the ring
        draws = 3;              // bonds 0-1, 3-4 and 4-0 once each; the two bonds to slice 2 never
    }
    for (std::size_t t = 0; t < draws; ++t) (void)draw_uniform(b);
    CHECK(src.negated == expect);
    CHECK(a() == b());
}

TEST_CASE("exchange pass: pair order, cost and counts") {
    // Actions chosen so that pair (0,1) is refused outright and (1,2) accepted
    // without a draw.
    const double S[3][3] = {{0.0, 50.0, 0.0}, {50.0, 0.0, -3.0}, {0.0, -3.0, 0.0}};
    std::vector<int> holder = {0, 1, 2};
    Rng rng(1), copy(1);
    std::vector<std::pair<std::size_t, std::size_t>> swaps;
    const ExchangeTally t = exchange_pass(
        3, [&](std::size_t x, std::size_t m) { return S[holder[x]][m]; },
        [&](std::size_t a, std::size_t b) {
            std::swap(holder[a], holder[b]);
            swaps.push_back({a, b});
        },
        rng);
    CHECK(t.attempted == 2 && t.accepted == 1);
    CHECK((swaps == std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}}));
    (void)draw_uniform(copy);  // the refused pair's one draw
    CHECK(rng() == copy());
}

namespace {

// Exact mean classical energy under the P-slice Trotter weight of
// H = H_z - Gamma * sum_i sigma_x: <E> = Tr(E (D T)^P) / Tr((D T)^P) with
// D = diag exp(-beta/P * E(s)) and T the product over spins of
// [[cosh a, sinh a], [sinh a, cosh a]], a = beta*Gamma/P. This is the weight
// the moves sample (e^{2J} = coth a), with no Trotter error left to allow for.
double exact_trotter_energy(const Hamiltonian& model, double beta, double gamma, std::size_t P) {
    const std::size_t n = model.size(), S = std::size_t{1} << n;
    std::vector<double> E(S);
    std::vector<spin_t> s(n);
    for (std::size_t c = 0; c < S; ++c) {
        for (std::size_t i = 0; i < n; ++i) s[i] = (c >> i) & 1 ? spin_t{-1} : spin_t{1};
        E[c] = model.energy(s.data(), n);
    }
    const double a = beta * gamma / static_cast<double>(P);
    std::vector<double> M(S * S), X(S * S, 0.0), Y(S * S);
    for (std::size_t c = 0; c < S; ++c)
        for (std::size_t d = 0; d < S; ++d) {
            double t = 1.0;
            for (std::size_t i = 0; i < n; ++i) t *= ((c ^ d) >> i) & 1 ? std::sinh(a) : std::cosh(a);
            M[c * S + d] = std::exp(-beta / static_cast<double>(P) * E[c]) * t;
        }
    for (std::size_t c = 0; c < S; ++c) X[c * S + c] = 1.0;
    for (std::size_t p = 0; p < P; ++p) {
        for (std::size_t c = 0; c < S; ++c)
            for (std::size_t d = 0; d < S; ++d) {
                double acc = 0.0;
                for (std::size_t e = 0; e < S; ++e) acc += X[c * S + e] * M[e * S + d];
                Y[c * S + d] = acc;
            }
        X.swap(Y);
    }
    double z = 0.0, num = 0.0;
    for (std::size_t c = 0; c < S; ++c) {
        z += X[c * S + c];
        num += E[c] * X[c * S + c];
    }
    return num / z;
}

// A cluster move that also charges the boundary bonds, whose balance the
// growth probability already provides: it samples a wrong weight, and the
// checks below must be able to tell.
template <class Source>
void cluster_sweep_charging_bonds(Source& source, const TrotterPoint& point, const std::size_t* order,
                                  ReplicaScratch& scratch, Rng& rng, ExpCache& exp_of) {
    const std::size_t P = source.slices();
    for (std::size_t j = 0; j < source.spins(); ++j) {
        const std::size_t i = order[j];
        const std::size_t k0 = static_cast<std::size_t>(draw_index(rng, P));
        std::fill(scratch.visited.begin(), scratch.visited.end(), 0);
        std::size_t top = 0;
        scratch.stack[top++] = k0;
        scratch.visited[k0] = 1;
        const spin_t s0 = source.spin(k0, i);
        while (top > 0) {
            const std::size_t k = scratch.stack[--top];
            for (const std::size_t nb : {k == 0 ? P - 1 : k - 1, k + 1 == P ? 0 : k + 1}) {
                if (scratch.visited[nb] || source.spin(nb, i) != s0) continue;
                if (draw_uniform(rng) < point.p_add) {
                    scratch.visited[nb] = 1;
                    scratch.stack[top++] = nb;
                }
            }
        }
        double C = 0.0, T = 0.0;
        for (std::size_t k = 0; k < P; ++k) {
            if (!scratch.visited[k]) continue;
            C += source.cost(k, i);
            for (const std::size_t nb : {k == 0 ? P - 1 : k - 1, k + 1 == P ? 0 : k + 1})
                if (!scratch.visited[nb]) T += 2.0 * point.coupling * s0 * source.spin(nb, i);
        }
        if (metropolis_accept(point.sigma * C + T, -1.0, rng, exp_of))
            for (std::size_t k = 0; k < P; ++k)
                if (scratch.visited[k]) source.negate(k, i);
    }
}

enum class Mix { SLICE, SLICE_CLUSTER, SLICE_WORLDLINE, CLUSTER, CHARGED_CLUSTER };

struct Estimate {
    double mean, error;
};

// Batch means of the slice-averaged classical energy of one configuration
// held at one point, one sample per sweep round.
Estimate sample_energy(const DenseIsing& model, double beta, double gamma, std::size_t P, Mix mix, std::uint64_t seed) {
    CPUBackend backend(non_owning(model));
    const std::size_t N = model.size();
    SQAState state(1, P, N);
    Rng rng(seed);
    random_start(state, rng);
    std::vector<double> fields = slice_fields(backend, state);
    FieldSource<ModelKernel<DenseIsing>> source({&model}, state, 0, fields.data());
    ReplicaScratch scratch(N, P);
    ExpCache exp_of;
    const TrotterPoint point = trotter_point(beta, gamma, P);
    auto round = [&] {
        shuffle_indices(scratch.order.data(), N, rng);
        const std::size_t* order = scratch.order.data();
        if (mix != Mix::CLUSTER && mix != Mix::CHARGED_CLUSTER) slice_sweep(source, point, order, rng, exp_of);
        if (mix == Mix::SLICE_CLUSTER || mix == Mix::CLUSTER) cluster_sweep(source, point, order, scratch, rng, exp_of);
        if (mix == Mix::CHARGED_CLUSTER) cluster_sweep_charging_bonds(source, point, order, scratch, rng, exp_of);
        if (mix == Mix::SLICE_WORLDLINE) worldline_sweep(source, point, order, rng, exp_of);
    };
    for (int t = 0; t < 2000; ++t) round();
    const int batches = 50, per_batch = 4000;
    std::vector<double> means;
    for (int b = 0; b < batches; ++b) {
        double sum = 0.0;
        for (int t = 0; t < per_batch; ++t) {
            round();
            double e = 0.0;
            for (std::size_t k = 0; k < P; ++k) e += model.energy(state.slice_data(0, k), N);
            sum += e / static_cast<double>(P);
        }
        means.push_back(sum / per_batch);
    }
    double m = 0.0, v = 0.0;
    for (double x : means) m += x;
    m /= batches;
    for (double x : means) v += (x - m) * (x - m);
    return {m, std::sqrt(v / (batches - 1) / batches)};
}

DenseIsing frustrated_triangle() {
    // Three spins with fields and one antiferromagnetic bond: no symmetry
    // makes <E> trivial.
    const std::vector<double> J = {0, 1.0, 0.4, 1.0, 0, -0.7, 0.4, -0.7, 0};
    return DenseIsing({0.3, -0.5, 0.2}, J, 3, 0.0);
}

}  // namespace

TEST_CASE("each move mix samples the exact Trotter weight of a transverse-field model") {
    const DenseIsing model = frustrated_triangle();
    const double beta = 1.0, gamma = 1.0;
    const std::size_t P = 8;
    const double exact = exact_trotter_energy(model, beta, gamma, P);
    // A wrong field is far outside the tolerance of the checks below.
    const double wrong_gamma = exact_trotter_energy(model, beta, 1.25 * gamma, P);
    std::uint64_t seed = 100;
    for (Mix mix : {Mix::SLICE, Mix::SLICE_CLUSTER, Mix::SLICE_WORLDLINE, Mix::CLUSTER}) {
        const Estimate e = sample_energy(model, beta, gamma, P, mix, ++seed);
        CHECK(std::fabs(e.mean - exact) < 5 * e.error);
        CHECK(std::fabs(wrong_gamma - exact) > 10 * e.error);
        CHECK(e.error < 0.02);
    }
    // Charging the boundary bonds on top of the growth rule is detected.
    const Estimate charged = sample_energy(model, beta, gamma, P, Mix::CHARGED_CLUSTER, 7);
    CHECK(std::fabs(charged.mean - exact) > 15 * charged.error);
}

TEST_CASE("a ring of one slice samples the classical Boltzmann weight") {
    const DenseIsing model = frustrated_triangle();
    const double exact = exact_trotter_energy(model, 1.5, 2.0, 1);  // Gamma drops out with one slice
    const Estimate e = sample_energy(model, 1.5, 2.0, 1, Mix::SLICE, 3);
    CHECK(std::fabs(e.mean - exact) < 5 * e.error);
    CHECK(std::fabs(exact_trotter_energy(model, 3.0, 2.0, 1) - exact) > 15 * e.error);
}

TEST_CASE("replica exchange keeps every rung at its own exact Trotter weight") {
    const DenseIsing model = frustrated_triangle();
    CPUBackend backend(non_owning(model));
    const std::size_t N = 3, P = 6, K = 4;
    const double betas[K] = {0.5, 1.0, 1.0, 2.0}, gammas[K] = {1.5, 1.5, 0.7, 0.7};
    std::vector<SQAState> rungs;
    Rng master(77);
    for (std::size_t m = 0; m < K; ++m) {
        rungs.emplace_back(1, P, N);
        random_start(rungs.back(), master);
    }
    std::vector<TrotterPoint> points;
    std::vector<Rng> gens;
    std::vector<ReplicaScratch> scratch(K, ReplicaScratch(N, P));
    for (std::size_t m = 0; m < K; ++m) {
        points.push_back(trotter_point(betas[m], gammas[m], P));
        gens.emplace_back(master());
    }
    ExpCache exp_of;
    const int burn = 2000, batches = 40, per_batch = 4000;
    std::vector<std::vector<double>> means(K);
    std::vector<double> sums(K, 0.0);
    std::size_t accepted = 0;
    for (int t = 0; t < burn + batches * per_batch; ++t) {
        for (std::size_t m = 0; m < K; ++m) {
            DirectSource<ModelKernel<DenseIsing>> source({&model}, rungs[m], 0);
            shuffled_sweeps(source, points[m], SweepCounts{.slice = 1, .worldline = 0, .cluster = 1}, scratch[m],
                            gens[m], exp_of);
        }
        accepted += exchange_pass(
                        K, [&](std::size_t x, std::size_t m) { return path_action(backend, rungs[x], 0, points[m]); },
                        [&](std::size_t a, std::size_t b) { std::swap(rungs[a], rungs[b]); }, master)
                        .accepted;
        if (t < burn) continue;
        for (std::size_t m = 0; m < K; ++m) {
            double e = 0.0;
            for (std::size_t k = 0; k < P; ++k) e += model.energy(rungs[m].slice_data(0, k), N);
            sums[m] += e / P;
        }
        if ((t - burn + 1) % per_batch == 0)
            for (std::size_t m = 0; m < K; ++m) {
                means[m].push_back(sums[m] / per_batch);
                sums[m] = 0.0;
            }
    }
    CHECK(accepted > 1000);
    for (std::size_t m = 0; m < K; ++m) {
        double mean = 0.0, v = 0.0;
        for (double x : means[m]) mean += x;
        mean /= batches;
        for (double x : means[m]) v += (x - mean) * (x - mean);
        const double error = std::sqrt(v / (batches - 1) / batches);
        CHECK(std::fabs(mean - exact_trotter_energy(model, betas[m], gammas[m], P)) < 5 * error);
        CHECK(std::fabs(exact_trotter_energy(model, betas[m], 1.25 * gammas[m], P) -
                        exact_trotter_energy(model, betas[m], gammas[m], P)) > 10 * error);
    }
}

TEST_CASE("slice energies in lockstep equal the model's energy bit for bit") {
    auto same_bits = [](double a, double b) {
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
    };
    // Couplings of both signed zeros beside real ones, with c = -0.0: sums
    // that end at zero, whose sign the lanes' terms must get right too.
    const std::size_t nz = 9;
    std::vector<double> hz(nz, 0.0), Jz(nz * nz, 0.0);
    std::vector<SparseEdge> zero_edges;
    for (std::size_t i = 0; i < nz; ++i)
        for (std::size_t j = i + 1; j < nz; ++j) {
            const double v = (i + j) % 3 == 0 ? 0.0 : (i + j) % 3 == 1 ? -0.0 : (i == 0 ? 0.5 : 0.0);
            Jz[i * nz + j] = Jz[j * nz + i] = v;
            zero_edges.push_back({i, j, v});
        }
    hz[2] = -0.0;
    const DenseIsing dense_zero(hz, Jz, nz, -0.0);
    const SparseIsing sparse_zero(hz, zero_edges, nz, -0.0);
    for (bool dyadic : {false, true}) {
        const DenseIsing dense = random_dense(21, dyadic, 9);
        // Sparse: a repeated pair and both orientations of an edge among the random ones.
        SparseIsing sparse = random_sparse(21, dyadic, 10);
        sparse.edges.push_back({3, 4, 0.375});
        sparse.edges.push_back({4, 3, dyadic ? -1.0 : -0.7});
        sparse.edges.push_back({3, 4, dyadic ? 2.0 : 1.3});
        sparse.build_adjacency();
        const Hamiltonian* models[] = {&dense, &sparse, &dense_zero, &sparse_zero};
        for (const Hamiltonian* model : models) {
            CPUBackend backend(non_owning(*model));
            const std::size_t N = model->size();
            // Groups of sixteen, eight and four lanes, the last one part full,
            // and their mixes.
            for (std::size_t P : {1u, 3u, 4u, 7u, 8u, 16u, 19u, 36u}) {
                SQAState state(2, P, N);
                Rng rng(P);
                random_start(state, rng);
                std::vector<double> out(P);
                replica_slice_energies(backend, state, 1, out.data());
                for (std::size_t k = 0; k < P; ++k) CHECK(same_bits(out[k], model->energy(state.slice_data(1, k), N)));
            }
            // Any slices in any order, repeats and other replicas' among them,
            // as a driver gathers the slices that moved.
            SQAState state(3, 5, N);
            Rng rng(77);
            random_start(state, rng);
            for (std::size_t count = 1; count <= 37; ++count) {
                std::vector<const spin_t*> slices(count);
                for (std::size_t l = 0; l < count; ++l)
                    slices[l] = state.slice_data(draw_index(rng, 3), draw_index(rng, 5));
                std::vector<double> out(count);
                slice_energies(backend, slices.data(), count, out.data());
                for (std::size_t l = 0; l < count; ++l) CHECK(same_bits(out[l], model->energy(slices[l], N)));
            }
        }
    }
}

namespace {

// A generator that hands out scripted outputs, then those of an Rng.
struct ScriptedOutputs {
    using result_type = std::uint64_t;
    std::vector<std::uint64_t> script;
    std::size_t next = 0;
    Rng tail{99};
    std::uint64_t operator()() { return next < script.size() ? script[next++] : tail(); }
};

}  // namespace

TEST_CASE("the moves' acceptance rule makes the draws and verdicts of metropolis_accept") {
    // Costs on both sides of bracket edges (k/8), far out, at and past the last
    // bracket, and the ones with no bracket at all.
    std::vector<double> costs = {0.0,
                                 -0.0,
                                 -1.5,
                                 1e-300,
                                 0.125,
                                 std::nextafter(0.125, 0.0),
                                 std::nextafter(0.125, 1.0),
                                 0.7,
                                 1.0,
                                 3.0,
                                 9.99,
                                 45.5,
                                 45.6,
                                 46.0,
                                 700.0,
                                 1e308,
                                 std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()};
    std::mt19937 g(5);
    for (int k = 0; k < 200; ++k) costs.push_back(std::exponential_distribution<double>(0.5)(g));
    for (const double cost : costs) {
        // Both generator kinds, many outputs; afterwards the streams must stand
        // at the same place.
        for (std::uint64_t seed = 1; seed <= 64; ++seed) {
            Rng a(seed), b(seed);
            BlockRng c(seed);
            ExpCache ea, eb, ec;
            const bool expected = metropolis_accept(cost, -1.0, a, ea);
            CHECK(path_accept(cost, b, eb) == expected);
            CHECK(path_accept(cost, c, ec) == expected);
            const std::uint64_t after = a();
            CHECK(b() == after);
            CHECK(c() == after);
        }
        // Outputs whose uniform rounds to 1.0 are drawn again; an output of 0,
        // and ones on either side of the acceptance point.
        const std::uint64_t top = ~std::uint64_t{0};
        const double u = std::exp(-cost);
        const std::uint64_t near = std::isfinite(u) && u < 1.0 ? static_cast<std::uint64_t>(std::ldexp(u, 64)) : 0;
        for (const std::vector<std::uint64_t>& script : {std::vector<std::uint64_t>{top, 0x8000000000000000ull},
                                                         {top - 5, top, 0},
                                                         {0},
                                                         {1},
                                                         {near},
                                                         {near - 1024},
                                                         {near + 1024}}) {
            ScriptedOutputs x{script}, y{script};
            ExpCache ex, ey;
            CHECK(path_accept(cost, x, ex) == metropolis_accept(cost, -1.0, y, ey));
            CHECK(x.next == y.next);
        }
    }
}

TEST_CASE("a bracketed cost makes the draws and verdicts of path_accept on the cost it brackets") {
    // Costs at and near zero (where a bracket straddles the sign), at bracket
    // edges of exp(), deep uphill and without a value.
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> costs = {0.0,
                                 -0.0,
                                 1e-300,
                                 -1e-300,
                                 5.551115123125783e-17,
                                 -2.7755575615628914e-17,
                                 0.125,
                                 std::nextafter(0.125, 0.0),
                                 0.7,
                                 3.0,
                                 45.5,
                                 46.0,
                                 700.0,
                                 1e308,
                                 inf,
                                 std::numeric_limits<double>::quiet_NaN()};
    std::mt19937 g(8);
    for (int k = 0; k < 60; ++k) costs.push_back(std::exponential_distribution<double>(0.5)(g));
    // Brackets [cost - below, cost + above] (rounded outward by the width
    // itself): exact, one ulp, relative 1e-12 (about a kept field's), wide.
    auto brackets = [inf](double cost) {
        const double ulp = std::fabs(std::nextafter(cost, inf) - cost);
        const double tiny = 1e-12 * std::fabs(cost) + 1e-18;
        return std::vector<CostBracket>{{cost, cost},
                                        {std::nextafter(cost, -inf), cost},
                                        {cost - 2.0 * ulp, cost + ulp},
                                        {cost - tiny, cost + tiny},
                                        {cost - 3.0 * tiny, cost + 0.5 * tiny},
                                        {cost - 0.25, cost + 0.25}};
    };
    for (const double cost : costs) {
        // Outputs whose uniform rounds to 1.0, 0, and ones on either side of
        // the acceptance point and inside the widest bracket of exp().
        const std::uint64_t top = ~std::uint64_t{0};
        bool found = false;
        const std::uint64_t at = cost > 0.0 ? first_output_reaching(std::exp(-cost), found) : 0;
        std::vector<std::vector<std::uint64_t>> scripts = {{top, 0x8000000000000000ull}, {top - 5, top, 0}, {0}, {1}};
        if (found && at >= 4096)
            for (const std::int64_t step : {-4096, -1, 0, 1, 4096})
                scripts.push_back({at + static_cast<std::uint64_t>(step)});
        for (const CostBracket& b : brackets(cost)) {
            if (!(b.low <= cost && cost <= b.high) && !std::isnan(cost)) continue;
            for (const std::vector<std::uint64_t>& script : scripts) {
                ScriptedOutputs x{script}, y{script};
                ExpCache ex, ey;
                std::size_t sums = 0;
                auto exact = [&] {
                    ++sums;
                    return cost;
                };
                CHECK(path_accept_within(b.low, b.high, exact, x, ex) == path_accept(cost, y, ey));
                CHECK(x.next == y.next);
                // A bracket that leaves the sign in doubt is settled by the cost itself.
                if (b.low <= 0.0 && b.high > 0.0) CHECK(sums == 1);
            }
            for (std::uint64_t seed = 1; seed <= 16; ++seed) {
                BlockRng x(seed), y(seed);
                ExpCache ex, ey;
                CHECK(path_accept_within(b.low, b.high, [&] { return cost; }, x, ex) == path_accept(cost, y, ey));
                CHECK(x() == y());
            }
        }
    }
}

namespace {

// Near ties: couplings of a few tenths, whose sums round to residues of
// 1e-17 where the exact sums vanish, and no linear terms, so that at one
// slice (no bonds) the sign of many costs rests on those residues.
SparseIsing tenths_sparse(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    const double tenths[] = {0.1, 0.2, 0.3, -0.1, -0.2, -0.3, 0.7};
    std::vector<SparseEdge> edges;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (g() % 3 == 0) edges.push_back({i, j, tenths[g() % 7]});
    return SparseIsing(std::vector<double>(n, 0.0), edges, n, 0.0);
}

DenseIsing tenths_dense(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    const double tenths[] = {0.1, 0.2, 0.3, -0.1, -0.2, -0.3, 0.0};
    std::vector<double> J(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) J[i * n + j] = J[j * n + i] = tenths[g() % 7];
    return DenseIsing(std::vector<double>(n, 0.0), J, n, 0.0);
}

// CertifiedSource with a record of the brackets it hands out: those whose
// kept cost had the other sign than the exact one (a verdict from the kept
// field alone would have been wrong there).
template <class Kernel>
struct Recorded : CertifiedSource<Kernel> {
    using CertifiedSource<Kernel>::CertifiedSource;
    mutable std::size_t misjudged = 0;
    CostBracket bracket(std::size_t k, std::size_t i) const {
        const CostBracket b = CertifiedSource<Kernel>::bracket(k, i);
        const double kept = 0.5 * b.low + 0.5 * b.high, exact = this->cost(k, i);
        misjudged += (kept <= 0.0) != (exact <= 0.0);
        CHECK(b.low <= exact && exact <= b.high);
        return b;
    }
};

}  // namespace

TEST_CASE("kept fields within bounds give the moves of the direct costs bit for bit") {
    const DenseIsing dense = random_dense(13, false, 31), near_dense = tenths_dense(12, 32);
    const SparseIsing sparse = random_sparse(17, false, 33), near_sparse = tenths_sparse(16, 34);
    const Hamiltonian* models[] = {&dense, &sparse, &near_dense, &near_sparse};
    std::size_t misjudged = 0;
    for (const Hamiltonian* model : models) {
        CPUBackend backend(non_owning(*model));
        const FieldWidths widths = field_widths(backend);
        CHECK(!widths.empty());
        const std::size_t N = model->size();
        for (std::size_t P : {1u, 2u, 5u}) {
            SQAState a(1, P, N);
            Rng start(P + 40);
            random_start(a, start);
            SQAState b = a;
            KeptFields kept = kept_fields(backend, a, widths);
            ReplicaScratch sa(N, P), sb(N, P);
            BlockRng ga(9), gb(9);
            with_slice_kernel(backend, SliceCosts::direct_energy, [&](auto kernel, bool) {
                using Kernel = decltype(kernel);
                // Gamma 0 (the strongest bonds) and beta up to 1e6, where the
                // residues of the near ties decide; a negative beta leaves the
                // brackets unused.
                for (const double beta : {0.3, 1.0, 4.0, 1e6, -0.5, 2.0})
                    for (const double gamma : {3.0 / beta, 0.0}) {
                        const TrotterPoint point = trotter_point(beta, gamma, P);
                        Recorded<Kernel> x(kernel, backend, a, 0, kept, widths);
                        DirectSource<Kernel> y(kernel, b, 0);
                        ExpCache ea, eb;
                        for (const SweepCounts counts :
                             {SweepCounts{.slice = 3}, SweepCounts{.worldline = 2}, SweepCounts{.cluster = 2}}) {
                            shuffled_sweeps(x, point, counts, sa, ga, ea);
                            shuffled_sweeps(y, point, counts, sb, gb, eb);
                        }
                        misjudged += x.misjudged;
                        // The kept slice energies stay within reach of the exact ones.
                        for (std::size_t k = 0; k < P; ++k)
                            CHECK(std::fabs(kept.energy[k] - model->energy(a.slice_data(0, k), N)) <=
                                  kept.reach(k, widths));
                    }
            });
            CHECK(a.data == b.data);
            CHECK(ga() == gb());
        }
    }
    // The near ties did put kept fields on the wrong side of some verdicts.
    CHECK(misjudged > 0);
}

TEST_CASE("the moves give the same configuration from a BlockRng as from the engine it continues") {
    const SparseIsing sparse = random_sparse(15, false, 12);
    CPUBackend backend(non_owning(sparse));
    for (std::size_t P : {1u, 2u, 6u}) {
        SQAState a(1, P, 15), b(1, P, 15);
        Rng start(P);
        random_start(a, start);
        b.data = a.data;
        std::vector<double> fa = slice_fields(backend, a), fb = fa;
        ReplicaScratch sa(15, P), sb(15, P);
        Rng engine(77);
        BlockRng block(77);
        ExpCache ea, eb;
        with_slice_kernel(backend, SliceCosts::maintained_fields, [&](auto kernel, bool) {
            using Kernel = decltype(kernel);
            for (double beta : {0.2, 1.0, 4.0}) {
                const TrotterPoint point = trotter_point(beta, 2.0 / beta, P);
                FieldSource<Kernel> x(kernel, a, 0, fa.data()), y(kernel, b, 0, fb.data());
                const SweepCounts counts{.slice = 2, .worldline = 1, .cluster = 1};
                shuffled_sweeps(x, point, counts, sa, engine, ea);
                shuffled_sweeps(y, point, counts, sb, block, eb);
            }
        });
        CHECK(a.data == b.data);
        CHECK(fa == fb);
        CHECK(engine() == block());
    }
}
