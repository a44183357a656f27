// The SQA drivers pick a loop specialised for the known Ising models; every
// result must equal the general path through the virtual backend bit for bit.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "dravena/dense_ising.hpp"
#include "dravena/sparse_ising.hpp"
#include "dravena/sqa_annealer.hpp"
#include "dravena/sqa_parallel_tempering.hpp"
#include "harness.hpp"
#include "test_support.hpp"

using namespace dravena;
using namespace dravena::test;

namespace {

bool same(const SQAResult& a, const SQAResult& b) {
    if (a.final_states.size() != b.final_states.size()) return false;
    for (std::size_t r = 0; r < a.final_states.size(); ++r)
        if (a.final_states[r].spins != b.final_states[r].spins) return false;
    return a.best_energy == b.best_energy && a.best_state.spins == b.best_state.spins &&
           a.energy_trace == b.energy_trace && a.final_energies == b.final_energies;
}

// Sums every slice's energy again at every point, as the run sums them
// (replicas, then slices, ascending), where the run sums only the slices that
// moved; counts the slices that did not move since the point before, so a
// test can see that it met some.
struct FullRecount : SQAObserver {
    const Hamiltonian* model;
    explicit FullRecount(const Hamiltonian& m) : model(&m) {}
    std::vector<spin_t> last;
    std::size_t unmoved = 0;
    bool means_agree = true;
    double best = std::numeric_limits<double>::infinity();
    std::vector<spin_t> best_state;
    void on_step(std::size_t, const SQAState& state, double, double, double mean_energy) override {
        double sum = 0.0;
        for (std::size_t r = 0; r < state.replicas; ++r)
            for (std::size_t k = 0; k < state.slices; ++k) {
                const spin_t* slice = state.slice_data(r, k);
                const double e = model->energy(slice, state.spins);
                if (e < best) {
                    best = e;
                    best_state.assign(slice, slice + state.spins);
                }
                sum += e;
                if (!last.empty() && std::equal(slice, slice + state.spins, last.data() + (slice - state.data.data())))
                    ++unmoved;
            }
        const double mean = sum / static_cast<double>(state.replicas * state.slices);
        means_agree = means_agree && std::bit_cast<std::uint64_t>(mean) == std::bit_cast<std::uint64_t>(mean_energy);
        last = state.data;
    }
};

void check_drivers_agree(const Hamiltonian& model) {
    auto known = std::make_shared<CPUBackend>(non_owning(model));
    auto opaque = std::make_shared<OpaqueBackend>(non_owning(model));
    const SQASchedule schedule = SQASchedule::from_vectors({0.2, 0.6, 1.2, 2.5}, {3.0, 1.5, 0.6, 0.1});
    for (std::size_t replicas : {1u, 5u}) {
        SQAAnnealer fast(known, schedule, 4, replicas), slow(opaque, schedule, 4, replicas);
        fast.set_seed(3);
        slow.set_seed(3);
        CHECK(same(fast.run(2, 1, 1), slow.run(2, 1, 1)));
        SQAStateTraceObserver fo, so;
        CHECK(same(fast.run(1, 1, 1, 0, &fo), slow.run(1, 1, 1, 0, &so)));
        CHECK(fo.state_trace == so.state_trace && fo.avg_energy_trace == so.avg_energy_trace);
    }
    // Down to cold points where most slices stop moving: the energies kept
    // from the point before must be those of a full sum.
    const SQASchedule cold = SQASchedule::from_vectors({0.2, 0.6, 1.2, 2.5, 4.0, 6.0, 8.0, 8.0, 8.0, 8.0},
                                                       {3.0, 1.5, 0.6, 0.1, 0.05, 0.02, 0.01, 0.01, 0.01, 0.01});
    for (const auto& backend : {std::shared_ptr<Backend>(known), std::shared_ptr<Backend>(opaque)})
        for (std::size_t replicas : {1u, 3u}) {
            SQAAnnealer annealer(backend, cold, 5, replicas);
            annealer.set_seed(11);
            FullRecount recount(model);
            const SQAResult result = annealer.run(1, 1, 1, 0, &recount);
            CHECK(recount.means_agree);
            CHECK(recount.unmoved > 0);
            CHECK(result.best_energy == recount.best && result.best_state.spins == recount.best_state);
        }
    // Ladders: a plain one; one that freezes its last rungs (slices equal to
    // each other, lowest energies tied); one with beta 0 and a negative beta
    // (actions not monotone in the energies, exchanges on the exact costs).
    struct Ladder {
        std::vector<double> betas, gammas;
    };
    const Ladder ladders[] = {{{0.3, 0.8, 0.8, 2.0}, {2.0, 1.0, 0.5, 0.2}},
                              {{0.5, 2.0, 6.0, 20.0, 20.0}, {1.0, 0.3, 0.02, 0.0, 0.0}},
                              {{0.0, -0.4, 1.0}, {1.0, 1.0, 1.0}}};
    // (slices, sweeps per step, world-line sweeps, steps, swap interval, cluster sweeps)
    const std::size_t runs[][6] = {{3, 2, 1, 9, 2, 1}, {1, 1, 0, 8, 1, 0}, {2, 1, 1, 6, 1, 1}, {17, 1, 0, 5, 1, 0}};
    for (const Ladder& ladder : ladders)
        for (const auto& run : runs) {
            SQAParallelTemperingAnnealer pf(known, ladder.betas, ladder.gammas, run[0]),
                ps(opaque, ladder.betas, ladder.gammas, run[0]);
            pf.set_seed(8 + run[0]);
            ps.set_seed(8 + run[0]);
            const SQAParallelTemperingResult a = pf.run(run[1], run[2], run[3], run[4], run[5]),
                                             b = ps.run(run[1], run[2], run[3], run[4], run[5]);
            CHECK(a.best_energy == b.best_energy && a.best_state.spins == b.best_state.spins);
            CHECK(a.final_energies == b.final_energies && a.average_energy_trace == b.average_energy_trace);
            CHECK(a.swap_acceptance_trace == b.swap_acceptance_trace);
            for (std::size_t m = 0; m < a.final_states.size(); ++m)
                CHECK(a.final_states[m].spins == b.final_states[m].spins);
        }
}

double draw_value(std::mt19937& g, bool dyadic) {
    if (dyadic) return 0.5 * static_cast<double>(static_cast<int>(g() % 9) - 4);
    return std::normal_distribution<double>()(g);
}

}  // namespace

TEST_CASE("SQA drivers: dense specialised paths reproduce the general path") {
    for (bool dyadic : {false, true}) {
        std::mt19937 g(dyadic ? 21 : 22);
        const std::size_t n = 11;
        std::vector<double> h(n), J(n * n);
        for (auto& x : h) x = draw_value(g, dyadic);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) J[i * n + j] = J[j * n + i] = draw_value(g, dyadic);
        check_drivers_agree(DenseIsing(h, J, n, 0.5));
    }
}

TEST_CASE("SQA drivers: sparse specialised paths reproduce the general path") {
    for (bool dyadic : {false, true}) {
        std::mt19937 g(dyadic ? 23 : 24);
        const std::size_t n = 14;
        std::vector<double> h(n);
        for (auto& x : h) x = draw_value(g, dyadic);
        std::vector<SparseEdge> edges;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                if (g() % 4 == 0) edges.push_back({i, j, draw_value(g, dyadic)});
        check_drivers_agree(SparseIsing(h, edges, n, 0.0));
    }
}

TEST_CASE("SQA drivers: near ties of rounded sums reproduce the general path") {
    // Couplings of a few tenths and no linear terms: many fields and energies
    // whose in-order sums leave residues of 1e-17 where the exact ones vanish,
    // and energies equal to each other up to such residues.
    std::mt19937 g(25);
    const double tenths[] = {0.1, 0.2, 0.3, -0.1, -0.2, -0.3, 0.7};
    const std::size_t n = 12;
    std::vector<double> J(n * n);
    std::vector<SparseEdge> edges;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            J[i * n + j] = J[j * n + i] = tenths[g() % 7];
            if (g() % 3 == 0) edges.push_back({i, j, tenths[g() % 7]});
        }
    check_drivers_agree(DenseIsing(std::vector<double>(n, 0.0), J, n, 0.0));
    check_drivers_agree(SparseIsing(std::vector<double>(n, 0.0), edges, n, 0.0));
}

TEST_CASE("SQA drivers: constructor checks in order, seeded before them") {
    const DenseIsing model({0.0, 1.0}, {0, 1, 1, 0}, 2, 0.0);
    auto backend = std::make_shared<CPUBackend>(non_owning(model));
    const SQASchedule ok = SQASchedule::from_vectors({1.0}, {1.0});
    REQUIRE_THROWS_MSG(SQAAnnealer(nullptr, SQASchedule{}, 0, 0), std::invalid_argument,
                       "SQAAnnealer requires a backend.");
    REQUIRE_THROWS_MSG(SQAAnnealer(backend, ok, 0, 0), std::invalid_argument, "trotter_slices must be > 0.");
    REQUIRE_THROWS_MSG(SQAParallelTemperingAnnealer(nullptr, {}, {}, 0), std::invalid_argument,
                       "SQAParallelTemperingAnnealer requires a backend.");
    REQUIRE_THROWS_MSG(SQAParallelTemperingAnnealer(model, {1.0, 2.0}, {1.0, 1.0}, 0), std::invalid_argument,
                       "trotter_slices must be > 0.");
    SQAAnnealer a(model, ok, 2, 1);
    CHECK(a.trotter_coupling(2, 1, 4) == trotter_coupling(2, 1, 4));
    SQAState s(1, 2, 2);
    CHECK(a.delta_trotter(s, 0, 1, 0, 0.25, 2) == 1.0);
}
