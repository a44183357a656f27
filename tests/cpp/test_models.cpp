// Core operations that Python cannot reach: the default local-field
// operations of the model interface and the incremental field updates.

#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "dravena/dense_ising.hpp"
#include "dravena/sparse_ising.hpp"
#include "harness.hpp"
#include "test_support.hpp"

using namespace dravena;
using dravena::test::nudge_lower_triangle;

namespace {

// Implements only the three required operations: h = [0.5, -1], J_01 = 2.
class MinimalModel : public Hamiltonian {
public:
    // For s = (1, -1) this gives 0.5 + 1 - 2 = -0.5. The coupling is counted once per pair.
    double energy(const spin_t* s, std::size_t n) const override {
        detail::check_state_size(n, 2);
        return 0.5 * s[0] - 1.0 * s[1] + 2.0 * s[0] * s[1];
    }
    double delta_energy(const spin_t* s, std::size_t n, std::size_t i) const override {
        detail::check_state_size(n, 2);
        detail::check_flip_index(i, n);
        // The flip is made on a copy, so the caller's state stays untouched. A zero spin negates
        // to zero, which makes its delta exactly 0.
        std::vector<spin_t> t(s, s + n);
        t[i] = static_cast<spin_t>(-t[i]);
        return energy(t.data(), n) - energy(s, n);
    }
    std::size_t size() const override { return 2; }
};

std::vector<spin_t> random_spins(std::size_t n, std::mt19937& g) {
    std::vector<spin_t> s(n);
    for (auto& x : s) x = (g() & 1u) ? 1 : -1;
    return s;
}

// Flips spins one at a time and checks the incremental update against a full
// recomputation after every flip.
void check_incremental_fields(const Hamiltonian& model, std::mt19937& g) {
    const std::size_t n = model.size();
    std::vector<spin_t> s = random_spins(n, g);
    std::vector<double> fields(n), fresh(n);
    // The fields are computed in full only here. Later flips update this same array and never
    // refresh it, so an error in one update stays visible in the checks that follow.
    model.compute_local_fields(s.data(), n, fields.data());
    for (int flip = 0; flip < 40; ++flip) {
        const std::size_t k = g() % n;
        const spin_t old = s[k];
        s[k] = static_cast<spin_t>(-old);
        // The state must already hold the flipped spin when the update is called; the previous
        // value is passed separately as old.
        model.update_local_fields_after_flip(fields.data(), s.data(), n, k, old);
        model.compute_local_fields(s.data(), n, fresh.data());
        for (std::size_t i = 0; i < n; ++i) CHECK_CLOSE(fields[i], fresh[i], 1e-12);
        // Ties the fields to the energies as well: flipping s_i changes the energy by -2 s_i f_i,
        // so fields that were wrong but consistent with each other would still fail.
        for (std::size_t i = 0; i < n; ++i)
            CHECK_CLOSE(model.delta_energy(s.data(), n, i), -2.0 * s[i] * fresh[i], 1e-12);
    }
}

}  // namespace

TEST_CASE("default local fields are recovered from delta_energy") {
    MinimalModel model;
    // MinimalModel does not override linear_terms, so this is the interface's default answer.
    CHECK(model.linear_terms().empty());
    std::vector<spin_t> s = {1, -1};
    std::vector<double> f(2);
    // Since delta_i = -2 s_i f_i, a field can be read back as -delta_i / (2 s_i). Here flipping
    // spin 0 raises the energy from -0.5 to 2.5, so f_0 = -3 / 2 = -1.5; flipping spin 1 raises it
    // to 1.5, so f_1 = -2 / -2 = 1.
    model.compute_local_fields(s.data(), 2, f.data());
    // f_i = h_i + J_ij s_j
    CHECK_CLOSE(f[0], 0.5 + 2.0 * -1, 1e-15);
    CHECK_CLOSE(f[1], -1.0 + 2.0 * 1, 1e-15);
    std::mt19937 g(7);
    check_incremental_fields(model, g);
}

TEST_CASE("default local field of a zero spin is zero") {
    MinimalModel model;
    std::vector<spin_t> s = {0, 1};
    // The 9.0 fill shows that the zero is really written. With s_0 = 0 the flip changes nothing,
    // and recovering the field by division would be 0 / 0.
    std::vector<double> f = {9.0, 9.0};
    model.compute_local_fields(s.data(), 2, f.data());
    CHECK(f[0] == 0.0);
}

TEST_CASE("dense incremental fields match recomputation, diagonal included") {
    std::mt19937 g(11);
    std::normal_distribution<double> gauss;
    const std::size_t n = 9;
    std::vector<double> h(n), J(n * n);
    for (auto& x : h) x = gauss(g);
    // J is filled symmetrically. A diagonal term J_ii s_i s_i keeps its value when s_i flips, so
    // it adds nothing to the flip cost that the helper compares with -2 s_i f_i.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < n; ++j) J[i * n + j] = J[j * n + i] = gauss(g);  // nonzero diagonal
    DenseIsing model(h, J, n, 0.3);
    check_incremental_fields(model, g);
    CHECK(model.linear_terms() == h);
}

TEST_CASE("sparse incremental fields match recomputation with duplicate and reversed edges") {
    std::mt19937 g(13);
    const std::size_t n = 7;
    // The pair 0-1 appears in both directions with different couplings, and 2-3 appears twice
    // unchanged. The helper requires the full computation, the incremental update and delta_energy
    // to treat such repeats alike.
    std::vector<SparseEdge> edges = {{0, 1, 1.5}, {1, 0, -0.5}, {2, 3, 2.0}, {2, 3, 2.0}, {4, 6, -1.0}, {5, 0, 0.25}};
    SparseIsing model(std::vector<double>(n, 0.1), edges, n, 0.0);
    check_incremental_fields(model, g);
}

TEST_CASE("model field operations check the state size") {
    DenseIsing dense({1.0, 2.0}, {0, 1, 1, 0}, 2, 0.0);
    SparseIsing sparse({1.0, 2.0}, {{0, 1, 1.0}}, 2, 0.0);
    // One spin more than either model has. The field buffer is equally long, so the size check is
    // what these calls exercise.
    std::vector<spin_t> s = {1, 1, 1};
    std::vector<double> f(3);
    for (const Hamiltonian* m : {static_cast<const Hamiltonian*>(&dense), static_cast<const Hamiltonian*>(&sparse)}) {
        REQUIRE_THROWS_MSG(m->compute_local_fields(s.data(), 3, f.data()), std::invalid_argument,
                           "State size mismatch.");
        REQUIRE_THROWS_MSG(m->update_local_fields_after_flip(f.data(), s.data(), 3, 0, 1), std::invalid_argument,
                           "State size mismatch.");
    }
}

TEST_CASE("core model constructors validate sizes in order") {
    REQUIRE_THROWS_MSG(DenseIsing({}, {}, 0, 0.0), std::invalid_argument, "DenseIsing size must be > 0.");
    // J has the right four entries for n = 2, so only h can be at fault; the next case reverses
    // this, with a valid h and three entries in J.
    REQUIRE_THROWS_MSG(DenseIsing({1.0}, {0, 0, 0, 0}, 2, 0.0), std::invalid_argument, "DenseIsing h size mismatch.");
    REQUIRE_THROWS_MSG(DenseIsing({1.0, 1.0}, {0, 0, 0}, 2, 0.0), std::invalid_argument, "DenseIsing J size mismatch.");
    REQUIRE_THROWS_MSG(SparseIsing({1.0}, {}, 2, 0.0), std::invalid_argument, "SparseIsing h size mismatch.");
}

namespace {

// The lockstep kernels must give, lane by lane, the very bits of the
// single-configuration kernel: the baseline template, the dispatched (possibly
// AVX2) clones and flip_cost all agree.
template <std::size_t W>
void check_lockstep_kernel(void (*dispatched)(const DenseIsing&, const double*, std::size_t, double*)) {
    std::mt19937 g(29 + W);
    std::normal_distribution<double> gauss;
    const std::size_t n = 37;
    std::vector<double> h(n), J(n * n);
    for (auto& x : h) x = gauss(g);
    for (auto& x : J) x = gauss(g);
    nudge_lower_triangle(J, n);  // rows are what counts
    DenseIsing model(h, J, n, 0.0);
    std::vector<std::vector<spin_t>> lanes(W, std::vector<spin_t>(n));
    std::vector<double> interleaved(n * W);
    for (std::size_t l = 0; l < W; ++l)
        for (std::size_t j = 0; j < n; ++j) {
            lanes[l][j] = (g() & 1u) ? 1 : -1;
            // Spin j of all W configurations lies together, lane l at j * W + l: with W = 4, spin
            // 2 of lane 3 is element 11.
            interleaved[j * W + l] = lanes[l][j];
        }
    double baseline[W], simd[W];
    for (std::size_t k = 0; k < n; ++k) {
        model.flip_costs<W>(interleaved.data(), k, baseline);
        dispatched(model, interleaved.data(), k, simd);
        for (std::size_t l = 0; l < W; ++l) {
            const double single = model.flip_cost(lanes[l].data(), k);
            // Exact equality is intended. Floating-point addition is not associative, so a kernel
            // that summed in another order could differ in the last bits and fail here.
            CHECK(baseline[l] == single);
            CHECK(simd[l] == single);
        }
    }
}

}  // namespace

TEST_CASE("lockstep dense kernels agree bit for bit with the single kernel") {
    check_lockstep_kernel<4>(dense_flip_costs_4);
    check_lockstep_kernel<8>(dense_flip_costs_8);
    check_lockstep_kernel<16>(dense_flip_costs_16);
}

TEST_CASE("look-ahead dense kernel agrees bit for bit with the single kernel") {
    std::mt19937 g(41);
    std::normal_distribution<double> gauss;
    const std::size_t n = 29;
    std::vector<double> h(n), J(n * n);
    for (auto& x : h) x = gauss(g);
    for (auto& x : J) x = gauss(g);
    nudge_lower_triangle(J, n);
    DenseIsing model(h, J, n, 0.0);
    std::vector<spin_t> s(n);
    std::vector<double> mirror(n);
    // The kernel reads spins as doubles, while flip_cost reads spin_t, so both arrays must hold
    // the same configuration.
    for (std::size_t j = 0; j < n; ++j) mirror[j] = s[j] = (g() & 1u) ? 1 : -1;
    double ahead[4];
    // Windows of four start at every k and overlap; with n = 29 the last one starts at 25 and ends
    // at spin 28. No spin is flipped in between, so all four costs refer to the same
    // configuration.
    for (std::size_t k = 0; k + 4 <= n; ++k) {
        model.flip_costs_ahead<4>(mirror.data(), k, ahead);
        for (std::size_t l = 0; l < 4; ++l) CHECK(ahead[l] == model.flip_cost(s.data(), k + l));
    }
}
