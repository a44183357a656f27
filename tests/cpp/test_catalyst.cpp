// Catalyst kinds, names, the record, the slice value U and its single-flip
// change, and the learning rule.

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dravena/backend.hpp"
#include "dravena/catalyst.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/sparse_ising.hpp"
#include "harness.hpp"
#include "test_support.hpp"

using namespace dravena;
using namespace dravena::test;

namespace {

// Builds a reproducible random model from the seed. It needs at least two spins, because the
// duplicate edge at the end names spins 0 and 1; the caller skips n = 1.
SparseIsing random_sparse(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> normal;
    std::vector<double> h(n);
    for (auto& x : h) x = normal(g);
    std::vector<SparseEdge> edges;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (j == i + 1 || g() % 3 == 0) edges.push_back({i, j, normal(g)});
    edges.push_back({0, 1, 0.5});  // a duplicate edge adds to the first
    return SparseIsing(h, edges, n, -1.0);
}

// U of a slice from scratch: magnetisation and fields recomputed.
double value_of(const Catalyst& cat, const Backend& backend, const std::vector<spin_t>& s) {
    // Nothing is carried over from an earlier slice, which makes this a reference for the
    // incremental change that delta_catalyst returns.
    std::vector<double> f(s.size());
    backend.compute_local_fields(s.data(), s.size(), f.data());
    return catalyst_energy(cat, s.data(), slice_magnetization(s.data(), s.size()), f.data());
}

// The single-flip change equals the difference of the slice values, for every
// kind, spin and a batch of random slices.
void check_change_matches_value(const Hamiltonian& model, unsigned seed) {
    // The backend refers to the model without owning it; a temporary passed by the caller lives
    // until this function returns.
    auto backend = make_backend(BackendKind::CPU, model);
    const std::size_t n = model.size();
    std::mt19937_64 g(seed);
    for (CatalystType kind : {CatalystType::NONE, CatalystType::LINEAR, CatalystType::STAGGERED, CatalystType::PRODUCT,
                              CatalystType::MEAN_FIELD}) {
        const Catalyst cat = make_catalyst(*backend, kind);
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<spin_t> s(n);
            // The top bit of a 64-bit draw serves as a fair coin for the spin.
            for (auto& x : s) x = (g() >> 63) ? 1 : -1;
            std::vector<double> f(n);
            backend->compute_local_fields(s.data(), n, f.data());
            // The magnetisation and the fields describe the slice before any flip. They stay valid
            // for every i below because each flip is made on a copy, never on s.
            const double m = slice_magnetization(s.data(), n);
            const double before = catalyst_energy(cat, s.data(), m, f.data());
            for (std::size_t i = 0; i < n; ++i) {
                const double d = delta_catalyst(cat, i, s[i], m, f[i]);
                std::vector<spin_t> t = s;
                t[i] = static_cast<spin_t>(-t[i]);
                const double after = value_of(cat, *backend, t);
                // The tolerance grows with the size of the value, and the added 1 keeps it from
                // vanishing when the value is near zero.
                CHECK_CLOSE(d, after - before, 1e-12 * (1.0 + std::fabs(before)));
            }
        }
    }
}

}  // namespace

TEST_CASE("catalyst names map to kinds exactly as spelt") {
    CHECK(parse_catalyst_type("none") == CatalystType::NONE);
    CHECK(parse_catalyst_type("None") == CatalystType::NONE);
    CHECK(parse_catalyst_type("linear") == CatalystType::LINEAR);
    CHECK(parse_catalyst_type("Linear") == CatalystType::LINEAR);
    CHECK(parse_catalyst_type("staggered") == CatalystType::STAGGERED);
    CHECK(parse_catalyst_type("Staggered") == CatalystType::STAGGERED);
    CHECK(parse_catalyst_type("product") == CatalystType::PRODUCT);
    CHECK(parse_catalyst_type("Product") == CatalystType::PRODUCT);
    CHECK(parse_catalyst_type("mean_field") == CatalystType::MEAN_FIELD);
    CHECK(parse_catalyst_type("meanfield") == CatalystType::MEAN_FIELD);
    CHECK(parse_catalyst_type("MeanField") == CatalystType::MEAN_FIELD);
    // Near misses in case, an empty name and stray spaces must all be refused, with the input
    // repeated unchanged in the message.
    for (const std::string bad :
         {"NONE", "LINEAR", "nOne", "Meanfield", "Mean_field", "mean_Field", "", " none", "linear "}) {
        REQUIRE_THROWS_MSG(parse_catalyst_type(bad), std::invalid_argument, "Unknown catalyst type: " + bad);
    }
    // Ties the order of the name table to the enumerator values: the name at index v must parse to
    // the kind numbered v, so reordering one without the other fails here.
    for (std::size_t v = 0; v < CATALYST_TYPES.size(); ++v)
        CHECK(static_cast<std::size_t>(parse_catalyst_type(std::string(CATALYST_TYPES[v]))) == v);
}

TEST_CASE("the catalyst record holds what its kind needs") {
    const DenseIsing model = random_dense(5, 1, 0.25);
    auto backend = make_backend(BackendKind::CPU, model);
    const Catalyst staggered = make_catalyst(*backend, CatalystType::STAGGERED);
    CHECK(staggered.n == 5 && staggered.type == CatalystType::STAGGERED);
    // Signs alternate from +1 at spin 0, so an odd count ends on +1.
    CHECK((staggered.stagger == std::vector<double>{1, -1, 1, -1, 1}));
    CHECK(staggered.h == model.h);
    // A kind that has no use for the signs leaves them empty.
    CHECK(make_catalyst(*backend, CatalystType::LINEAR).stagger.empty());

    const DenseIsing one({0.5}, {0.0}, 1, 0.0);
    CHECK((make_catalyst(*make_backend(BackendKind::CPU, one), CatalystType::STAGGERED).stagger ==
           std::vector<double>{1.0}));

    // Seen through this view, the model does not expose its linear terms. Product cannot be built
    // without them, while the other kinds still get a record, with h left empty.
    ModelView hidden(model);
    auto hidden_backend = make_backend(BackendKind::CPU, hidden);
    REQUIRE_THROWS_MSG(make_catalyst(*hidden_backend, CatalystType::PRODUCT), std::invalid_argument,
                       "Product catalyst requires the Hamiltonian's linear terms (h); this Hamiltonian does not "
                       "expose them.");
    for (CatalystType kind :
         {CatalystType::NONE, CatalystType::LINEAR, CatalystType::STAGGERED, CatalystType::MEAN_FIELD}) {
        const Catalyst c = make_catalyst(*hidden_backend, kind);
        CHECK(c.h.empty() && c.n == 5);
    }
}

TEST_CASE("the single-flip catalyst change is the change of the slice value (dense and sparse)") {
    for (std::size_t n : {1u, 2u, 5u, 8u}) {
        check_change_matches_value(random_dense(n, 10 + static_cast<unsigned>(n), 0.25), 3);
        // A single spin has no pair to join, so the sparse model starts at n = 2.
        if (n >= 2) check_change_matches_value(random_sparse(n, 20 + static_cast<unsigned>(n)), 4);
    }
}

TEST_CASE("mean-field and product values on hand-worked slices") {
    const std::size_t n = 4;
    const DenseIsing model({0, 0, 0, 0}, std::vector<double>(n * n, 0.0), n, 0.0);
    const Catalyst mf = make_catalyst(*make_backend(BackendKind::CPU, model), CatalystType::MEAN_FIELD);
    std::vector<spin_t> s(n, 1);
    // The value is M*M/N, here 16/4 = 4. It needs no local fields, hence the null pointer.
    CHECK(catalyst_energy(mf, s.data(), 4.0, nullptr) == 4.0);
    // Flipping s turns M into M - 2s, so the change is (4 - 4sM)/N. From M = 4 with s = 1 that is
    // (4 - 16)/4 = -3, which matches the drop from 4 to 2*2/4 = 1.
    CHECK(delta_catalyst(mf, 0, 1, 4.0, 0.0) == (4.0 - 4.0 * 4.0) / 4.0);
    // Back from M = N - 2 with s = -1 restores U = N.
    CHECK(delta_catalyst(mf, 0, -1, 2.0, 0.0) == (4.0 + 4.0 * 2.0) / 4.0);

    // One coupling J between two spins, no field: U = J s0 s1, each flip -2 J s0 s1.
    const double J = 0.75;
    // The coupling 0.75 is exact in binary, so the checks below can use == instead of a tolerance.
    const DenseIsing pair({0, 0}, {0, J, J, 0}, 2, 0.0);
    auto pb = make_backend(BackendKind::CPU, pair);
    const Catalyst prod = make_catalyst(*pb, CatalystType::PRODUCT);
    for (spin_t s0 : {-1, 1})
        for (spin_t s1 : {-1, 1}) {
            const spin_t sp[2] = {s0, s1};
            double f[2];
            pb->compute_local_fields(sp, 2, f);
            // The third argument is the magnetisation, the plain sum of the spins. For s0 = 1 and
            // s1 = -1 the value is -0.75, and flipping either spin changes it by +1.5, to 0.75.
            CHECK(catalyst_energy(prod, sp, s0 + s1, f) == J * s0 * s1);
            CHECK(delta_catalyst(prod, 0, s0, s0 + s1, f[0]) == -2.0 * J * s0 * s1);
            CHECK(delta_catalyst(prod, 1, s1, s0 + s1, f[1]) == -2.0 * J * s0 * s1);
        }
}

TEST_CASE("the learning rule steps along the sampled covariance") {
    CatalystSamples samples;
    // C and E positively correlated: (1, 2), (3, 5), (-1, 0).
    samples.add(1.0, 2.0);
    samples.add(3.0, 5.0);
    samples.add(-1.0, 0.0);
    CHECK(samples.count == 3);
    // The catalyst value comes first in add and the energy second: energies 2 + 5 + 0 = 7,
    // catalyst values 1 + 3 - 1 = 3, products 2 + 15 + 0 = 17.
    CHECK(samples.sum_energy == 7.0 && samples.sum_catalyst == 3.0 && samples.sum_product == 17.0);
    const double a = 7.0 / 3.0, b = 1.0, q = 17.0 / 3.0;
    // Mean of the products minus the product of the means: 17/3 - 7/3 * 1 = 10/3. The fused form
    // rounds once.
    const double cov = std::fma(-a, b, q);
    CHECK(cov > 0.0);
    // Exact equality binds the rule to this same order of fused operations; rewriting it as a
    // plain multiply and add could change the last bit. The result is about 0.5 + 0.025 * 10/3 =
    // 0.583.
    CHECK(learned_strength(0.5, samples, 0.25, 0.1) == std::fma(0.25 * 0.1, cov, 0.5));
    // A zero factor leaves the strength exactly as it was, and a negative one lowers it because
    // the covariance is positive.
    CHECK(learned_strength(0.5, samples, 0.25, 0.0) == 0.5);
    CHECK(learned_strength(0.5, samples, 0.25, -0.1) < 0.5);
    samples.clear();
    // Clearing must reset the count together with all three sums, or old samples would leak into
    // the next means.
    CHECK(samples.count == 0 && samples.sum_energy == 0.0 && samples.sum_catalyst == 0.0 && samples.sum_product == 0.0);
}
