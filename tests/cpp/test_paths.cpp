// Every specialised sweep (dense look-ahead and lockstep groups, sparse field
// memo, maintained fields for models whose sums never round) must reproduce
// the general path through the virtual backend bit for bit. The general path
// is forced by wrapping the model in a Hamiltonian the annealers do not know.

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "dravena/annealer.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/parallel_tempering.hpp"
#include "dravena/replica_annealer.hpp"
#include "dravena/sparse_ising.hpp"
#include "harness.hpp"

using namespace dravena;

namespace {

class Opaque : public Hamiltonian {
public:
    explicit Opaque(const Hamiltonian& inner) : inner_(inner) {}
    double energy(const spin_t* s, std::size_t n) const override { return inner_.energy(s, n); }
    double delta_energy(const spin_t* s, std::size_t n, std::size_t i) const override {
        return inner_.delta_energy(s, n, i);
    }
    std::size_t size() const override { return inner_.size(); }

private:
    const Hamiltonian& inner_;
};

bool same(const State& a, const State& b) { return a.spins == b.spins; }

void check_all_annealers_agree(const Hamiltonian& model) {
    Opaque opaque(model);
    const auto schedule = AnnealSchedule::linear(0.05, 2.5, 9);

    Annealer fast(model, schedule), slow(opaque, schedule);
    fast.set_seed(5);
    slow.set_seed(5);
    for (int run = 0; run < 2; ++run) {
        const AnnealResult a = fast.run(3), b = slow.run(3);
        CHECK(a.best_energy == b.best_energy && same(a.best_state, b.best_state) && a.energy_trace == b.energy_trace);
    }

    for (std::size_t replicas : {1u, 5u, 21u}) {
        ReplicaAnnealer rf(model, schedule, replicas), rs(opaque, schedule, replicas);
        rf.set_seed(9);
        rs.set_seed(9);
        const MultiAnnealResult a = rf.run(2), b = rs.run(2);
        CHECK(a.global_best_energy == b.global_best_energy && same(a.global_best_state, b.global_best_state));
        CHECK(a.average_energy_trace == b.average_energy_trace);
        CHECK(a.average_magnetization_trace == b.average_magnetization_trace);
        for (std::size_t r = 0; r < replicas; ++r) {
            CHECK(a.replicas[r].best_energy == b.replicas[r].best_energy);
            CHECK(same(a.replicas[r].best_state, b.replicas[r].best_state));
            CHECK(a.replicas[r].energy_trace == b.replicas[r].energy_trace);
        }
    }

    ParallelTemperingAnnealer pf(model, {0.1, 0.4, 0.4, 1.0, 2.5}), ps(opaque, {0.1, 0.4, 0.4, 1.0, 2.5});
    pf.set_seed(13);
    ps.set_seed(13);
    const ParallelTemperingResult a = pf.run(2, 12, 2), b = ps.run(2, 12, 2);
    CHECK(a.best_energy == b.best_energy && same(a.best_state, b.best_state));
    CHECK(a.final_energies == b.final_energies && a.average_energy_trace == b.average_energy_trace);
    CHECK(a.swap_acceptance_trace == b.swap_acceptance_trace);
    for (std::size_t k = 0; k < a.final_states.size(); ++k) CHECK(same(a.final_states[k], b.final_states[k]));
}

// Couplings either Gaussian (sums round) or quarter-integers (sums never round).
double draw_value(std::mt19937& g, bool dyadic) {
    if (dyadic) return 0.25 * static_cast<double>(static_cast<int>(g() % 13) - 6);
    return std::normal_distribution<double>()(g);
}

}  // namespace

TEST_CASE("specialised dense sweeps reproduce the general path") {
    for (bool dyadic : {false, true}) {
        std::mt19937 g(dyadic ? 3 : 4);
        const std::size_t n = 19;
        std::vector<double> h(n), J(n * n);
        for (auto& x : h) x = draw_value(g, dyadic);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) J[i * n + j] = J[j * n + i] = draw_value(g, dyadic);
        DenseIsing model(h, J, n, 0.5);
        CHECK(model.has_exact_fields() == dyadic);
        check_all_annealers_agree(model);
    }
}

TEST_CASE("an asymmetric integer coupling matrix keeps summing rows") {
    std::mt19937 g(8);
    const std::size_t n = 17;
    std::vector<double> h(n), J(n * n);
    for (auto& x : h) x = draw_value(g, true);
    for (auto& x : J) x = draw_value(g, true);  // J_ij and J_ji drawn apart
    DenseIsing model(h, J, n, 0.0);
    CHECK(!model.has_exact_fields());
    check_all_annealers_agree(model);
}

TEST_CASE("specialised sparse sweeps reproduce the general path") {
    for (bool dyadic : {false, true}) {
        std::mt19937 g(dyadic ? 5 : 6);
        const std::size_t n = 31;
        std::vector<double> h(n);
        for (auto& x : h) x = draw_value(g, dyadic);
        std::vector<SparseEdge> edges;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                if (g() % 5 == 0) edges.push_back({i, j, draw_value(g, dyadic)});
        SparseIsing model(h, edges, n, 0.0);
        CHECK(model.has_exact_fields() == dyadic);
        check_all_annealers_agree(model);
    }
}

TEST_CASE("fields count as exact only when no sum can round") {
    auto dense_exact = [](std::vector<double> h, std::vector<double> J) {
        const std::size_t n = h.size();
        return DenseIsing(std::move(h), std::move(J), n, 0.0).has_exact_fields();
    };
    CHECK(dense_exact({1.0, -2.0}, {0, 3, 3, 0}));
    CHECK(dense_exact({0.5, 0.0}, {0, 0.125, 0.125, 0}));
    CHECK(dense_exact({1.0, 1.0}, {0.1, 1, 1, 0.1}));   // the unused diagonal does not count
    CHECK(!dense_exact({0.1, 0.0}, {0, 1, 1, 0}));       // 0.1 has no short binary form
    CHECK(!dense_exact({-0.0, 1.0}, {0, 1, 1, 0}));      // a -0.0 start could survive a sum
    CHECK(!dense_exact({0x1p52, 0.0}, {0, 1, 1, 0}));    // large enough to round
    CHECK(!dense_exact({1.0, 0x1p-70}, {0, 1, 1, 0}));   // too many binary places
    // Models refuse undefined coefficients, but the check must not be fooled by them either.
    auto field_exact = [](double linear, double coupling) {
        detail::ExactFieldCheck check;
        check.begin_field(linear);
        check.add_coupling(coupling);
        return check.exact();
    };
    CHECK(field_exact(1.0, 1.0));
    CHECK(!field_exact(std::nan(""), 1.0));
    CHECK(!field_exact(1.0, INFINITY));
    CHECK(SparseIsing({1.0, 2.0, 3.0}, {{0, 1, -1.0}, {1, 2, 4.0}}, 3, 0.0).has_exact_fields());
    CHECK(!SparseIsing({1.0, 2.0, 3.0}, {{0, 1, 1.0 / 3.0}}, 3, 0.0).has_exact_fields());
}
