// Polynomial and discrete models: energies and single-move changes against
// direct evaluation on every state of small models, the exact binary
// conversion, and seeded replays of their annealers.

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "dravena/poly/annealers.hpp"
#include "dravena/poly/models.hpp"
#include "harness.hpp"

using namespace dravena;

namespace {

// Each term's degree is drawn from 0 to max_degree inclusive, so some terms may have no variables
// and act as constants. Variables are drawn independently, which lets one index occur twice in a
// term. n must be at least 1, since n - 1 is unsigned and would wrap at 0. The terms depend on the
// generator's state, so adding or reordering draws changes the model a test sees.
std::vector<PolyTerm> random_terms(std::size_t n, std::size_t count, std::size_t max_degree, std::mt19937_64& g) {
    std::uniform_int_distribution<std::size_t> degree(0, max_degree);
    std::uniform_int_distribution<std::uint32_t> var(0, static_cast<std::uint32_t>(n - 1));
    std::normal_distribution<double> coef;
    std::vector<PolyTerm> terms;
    for (std::size_t t = 0; t < count; ++t) {
        PolyTerm term;
        const std::size_t d = degree(g);
        for (std::size_t k = 0; k < d; ++k) term.variables.push_back(var(g));  // repeats on purpose
        term.coefficient = coef(g);
        terms.push_back(term);
    }
    return terms;
}

// Bit i of mask sets spin i: 1 gives +1, 0 gives -1. Mask 5 with n = 3 gives {1, -1, 1}, so
// counting mask from 0 to 2^n - 1 visits each state once.
std::vector<spin_t> spins_of(std::size_t mask, std::size_t n) {
    std::vector<spin_t> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = (mask >> i) & 1 ? 1 : -1;
    return s;
}

}  // namespace

TEST_CASE("poly: energies and flip changes match the terms as written, repeats and constants included") {
    std::mt19937_64 g(7);
    const std::size_t n = 6;
    const std::vector<PolyTerm> terms = random_terms(n, 40, 5, g);
    const PolyIsing model(n, terms, 0.25);
    // An upper bound, not an equality: the draw need not reach degree 5, and a repeated spin
    // squares to 1, which can lower a term's real degree.
    CHECK(model.max_degree() <= 5);
    for (std::size_t mask = 0; mask < (std::size_t{1} << n); ++mask) {
        const std::vector<spin_t> s = spins_of(mask, n);
        double direct = 0.25;
        for (const PolyTerm& t : terms) {
            // Starting from the coefficient makes a term without variables add just its constant.
            double p = t.coefficient;
            for (const std::uint32_t v : t.variables) p *= s[v];
            direct += p;
        }
        const double e = model.energy(s.data(), n);
        CHECK_CLOSE(e, direct, 1e-12);
        for (std::size_t i = 0; i < n; ++i) {
            // The flip is made on a copy so that s stays the base state for every i; the expected
            // change is energy after minus energy before.
            std::vector<spin_t> f = s;
            f[i] = static_cast<spin_t>(-f[i]);
            CHECK_CLOSE(model.delta_energy(s.data(), n, i), model.energy(f.data(), n) - e, 1e-12);
        }
    }
}

TEST_CASE("poly: the binary form converts exactly, x*x = x and constant terms included") {
    std::mt19937_64 g(11);
    const std::size_t n = 5;
    const std::vector<PolyTerm> terms = random_terms(n, 30, 4, g);
    const PolyIsing model = PolyIsing::from_binary(n, terms, -1.5);
    for (std::size_t mask = 0; mask < (std::size_t{1} << n); ++mask) {
        const std::vector<spin_t> s = spins_of(mask, n);
        double direct = -1.5;
        for (const PolyTerm& t : terms) {
            double p = t.coefficient;
            // Maps spin -1 to 0 and +1 to 1. Repeats need no special case here, because 0 and 1
            // are their own squares.
            for (const std::uint32_t v : t.variables) p *= (s[v] + 1) / 2;
            direct += p;
        }
        CHECK_CLOSE(model.energy(s.data(), n), direct, 1e-12);
    }
    // One product of dyadic coefficient: every expanded term is exact and so is every energy.
    const PolyIsing cube = PolyIsing::from_binary(3, {{{0, 1, 2}, 3.0}});
    // With x = (s + 1) / 2, the product expands into eight parts of 3/8 each. Seven contain at
    // least one spin; the eighth is the constant, which the count leaves out.
    CHECK(cube.term_count() == 7);
    const std::vector<spin_t> ones{1, 1, 1}, other{1, -1, 1};
    // All eight parts are +0.375 and sum to 3. With the middle spin at -1, four parts change sign
    // and cancel the other four, giving 0. Exact comparison works because these sums have no
    // rounding.
    CHECK(cube.energy(ones.data(), 3) == 3.0);
    CHECK(cube.energy(other.data(), 3) == 0.0);
}

TEST_CASE("poly: model errors") {
    REQUIRE_THROWS_MSG(PolyIsing(2, {{{0, 2}, 1.0}}), std::invalid_argument, "Polynomial term variable out of range.");
    REQUIRE_THROWS_MSG(PolyIsing(2, {{{0, 1}, NAN}}), std::invalid_argument, "Polynomial coefficients must be finite.");
    // The 21 indices are distinct, so the degree stays one above the limit even if repeats are
    // merged.
    std::vector<std::uint32_t> wide(21);
    for (std::uint32_t v = 0; v < 21; ++v) wide[v] = v;
    REQUIRE_THROWS_MSG(PolyIsing::from_binary(21, {{wide, 1.0}}), std::invalid_argument,
                       "Binary polynomial terms of degree above 20 are not supported.");
    REQUIRE_THROWS_MSG(DiscreteModel({2, 0}, {0.0, 0.0}, {}, {}, {}), std::invalid_argument,
                       "Every discrete variable needs at least one case.");
    const DiscreteModel m({2, 3}, {0, 0, 0, 0, 0}, {}, {}, {});
    // Variable 1 has three cases, 0 to 2, so 3 is the first value out of range.
    const std::vector<std::int32_t> bad{0, 3};
    REQUIRE_THROWS_MSG(m.energy(bad.data(), 2), std::invalid_argument, "Case out of range for its variable.");
}

TEST_CASE("discrete: energies and move changes match the one-hot quadratic form on every state") {
    std::mt19937_64 g(3);
    std::normal_distribution<double> coef;
    const std::vector<std::uint32_t> sizes{2, 3, 4, 1};
    // The sum of sizes, one indicator per case; it must change along with sizes and start.
    const std::size_t K = 10;
    std::vector<double> linear(K);
    for (double& a : linear) a = coef(g);
    std::vector<std::uint32_t> rows, cols;
    std::vector<double> biases;
    std::vector<double> dense(K * K, 0.0);  // the binary quadratic form over indicators
    for (std::uint32_t a = 0; a < K; ++a)
        for (std::uint32_t b = 0; b < K; ++b)
            if (g() % 3 == 0) {
                // Ordered pairs are drawn, so (a, b) and (b, a) can both appear, as can a == b,
                // which acts like a linear bias. Pairs of different cases of one variable add
                // nothing, since only one of them is on.
                const double q = coef(g);
                rows.push_back(a);
                cols.push_back(b);
                biases.push_back(q);
                dense[a * K + b] += q;
            }
    const DiscreteModel model(sizes, linear, rows, cols, biases, 0.5);
    // Running sums of sizes: the indicator for case c of variable v is start[v] + c.
    const std::vector<std::uint32_t> start{0, 2, 5, 9};
    std::vector<std::int32_t> cases(4, 0);
    std::vector<double> fields(K);
    for (std::size_t flat = 0; flat < 2 * 3 * 4; ++flat) {
        // Reads flat as mixed-radix digits. For example, 17 gives cases {1, 2, 2, 0}, which turn
        // on indicators 1, 4, 7 and 9.
        cases = {static_cast<std::int32_t>(flat % 2), static_cast<std::int32_t>(flat / 2 % 3),
                 static_cast<std::int32_t>(flat / 6), 0};
        std::vector<double> x(K, 0.0);
        for (std::size_t v = 0; v < 4; ++v) x[start[v] + cases[v]] = 1.0;
        double direct = 0.5;
        for (std::size_t a = 0; a < K; ++a) {
            direct += linear[a] * x[a];
            for (std::size_t b = 0; b < K; ++b) direct += dense[a * K + b] * x[a] * x[b];
        }
        const double e = model.energy(cases.data(), 4);
        CHECK_CLOSE(e, direct, 1e-12);
        model.case_fields(cases.data(), fields.data());
        // The fourth variable has a single case and so no move to test.
        for (std::size_t v = 0; v < 3; ++v)
            for (std::uint32_t b = 0; b < sizes[v]; ++b) {
                std::vector<std::int32_t> moved = cases;
                moved[v] = static_cast<std::int32_t>(b);
                // Only differences between fields of the same variable are compared, so an offset
                // shared by all its cases would not matter. Staying on the current case is
                // included and must give zero.
                CHECK_CLOSE(fields[start[v] + b] - fields[start[v] + cases[v]], model.energy(moved.data(), 4) - e,
                            1e-12);
            }
    }
}

TEST_CASE("poly annealers: a seed repeats a run, and the returned energies are the states' own") {
    std::mt19937_64 g(5);
    auto model = std::make_shared<const PolyIsing>(12, random_terms(12, 50, 4, g));
    const std::vector<double> betas{0.1, 0.5, 1.0, 2.0};
    PolyReplicaAnnealer<PolyIsing> a(model, betas, 5), b(model, betas, 5);
    // Both annealers need the same seed before run, as the results are compared for exact
    // equality.
    a.set_seed(9);
    b.set_seed(9);
    const auto ra = a.run(3), rb = b.run(3);
    CHECK(ra.final_states == rb.final_states);
    CHECK(ra.average_energy_trace == rb.average_energy_trace);
    for (std::size_t r = 0; r < 5; ++r) {
        // States are stored end to end, 12 spins per replica. Exact equality demands the value
        // model->energy computes, not a running sum that has gathered rounding error.
        CHECK(ra.final_energies[r] == model->energy(ra.final_states.data() + r * 12, 12));
        // The final state is itself a candidate for the best, so the best energy can't be higher.
        CHECK(ra.best_energies[r] <= ra.final_energies[r]);
    }
    PolyParallelTemperingAnnealer<PolyIsing> p(model, betas, 3), q(model, betas, 3);
    p.set_seed(4);
    q.set_seed(4);
    const auto rp = p.run(2, 10), rq = q.run(2, 10);
    CHECK(rp.final_states == rq.final_states);
    CHECK(rp.best_states == rq.best_states);
    // Four betas form three neighbouring pairs.
    CHECK(rp.swap_acceptance.size() == 3);
}
