// The moves of the spin-glass family: isoenergetic cluster moves keep the
// pair's energy and overlap, grow exactly the connected cluster of differing
// sites, keep the carried fields and energies true, and with Metropolis sweeps
// sample the Boltzmann distribution of a tiny model.

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "dravena/dense_ising.hpp"
#include "dravena/glass/replica.hpp"
#include "dravena/sparse_ising.hpp"
#include "harness.hpp"

using namespace dravena;

namespace {

// An L x L open lattice, couplings +-1 (or Gaussian), fields of the given scale.
std::shared_ptr<SparseIsing> lattice(std::size_t L, bool gaussian, double field, std::mt19937_64& g) {
    std::normal_distribution<double> normal;
    std::vector<SparseEdge> edges;
    auto coupling = [&] { return gaussian ? normal(g) : ((g() >> 63) ? 1.0 : -1.0); };
    for (std::size_t x = 0; x < L; ++x)
        for (std::size_t y = 0; y < L; ++y) {
            const std::size_t i = x * L + y;
            if (x + 1 < L) edges.push_back({i, i + L, coupling()});
            if (y + 1 < L) edges.push_back({i, i + 1, coupling()});
        }
    std::vector<double> h(L * L);
    for (double& v : h) v = field * std::round(2.0 * normal(g)) / 2.0;
    return std::make_shared<SparseIsing>(h, edges, L * L, 0.25);
}

// A random graph of about six neighbours per spin, Gaussian couplings and fields.
std::shared_ptr<SparseIsing> sparse_graph(std::size_t n, std::mt19937_64& g) {
    std::normal_distribution<double> normal;
    std::vector<SparseEdge> edges;
    for (std::size_t e = 0; e < 3 * n; ++e) {
        const std::size_t i = g() % n, j = g() % n;
        if (i != j) edges.push_back({i, j, normal(g)});
    }
    std::vector<double> h(n);
    for (double& v : h) v = 0.3 * normal(g);
    return std::make_shared<SparseIsing>(h, edges, n, 0.0);
}

// A dense matrix with zeros: its graph is that of the nonzero couplings.
std::shared_ptr<DenseIsing> dense_model(std::size_t n, std::mt19937_64& g) {
    std::vector<double> J(n * n, 0.0), h(n, 0.5);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (g() % 3 == 0) J[i * n + j] = J[j * n + i] = static_cast<double>(static_cast<int>(g() % 5) - 2);
    return std::make_shared<DenseIsing>(h, J, n, 0.0);
}

glass::Replica random_replica(const glass::CouplingGraph& graph, const Hamiltonian& model, std::mt19937_64& g,
                              const glass::Replica* near = nullptr) {
    glass::Replica r;
    r.spins.resize(graph.n);
    for (std::size_t i = 0; i < graph.n; ++i) {
        // A partner that agrees with `near` on most sites, so that the
        // differing sites form several clusters rather than one.
        if (near != nullptr && g() % 4 != 0)
            r.spins[i] = near->spins[i];
        else
            r.spins[i] = (g() >> 63) ? 1 : -1;
    }
    r.reset(graph, model);
    return r;
}

void check_cluster_moves(const Hamiltonian& model, double tolerance) {
    const glass::CouplingGraph graph = glass::CouplingGraph::from(model);
    std::mt19937_64 g(7);
    FastRng rng(11);
    glass::ClusterScratch scratch(graph.n);
    for (int trial = 0; trial < 200; ++trial) {
        glass::Replica a = random_replica(graph, model, g);
        glass::Replica b = random_replica(graph, model, g, &a);
        const std::vector<spin_t> a0 = a.spins, b0 = b.spins;
        const double pair = model.energy(a.spins.data(), graph.n) + model.energy(b.spins.data(), graph.n);
        const std::size_t size = glass::cluster_move(graph, a, b, rng, scratch);

        std::size_t flipped = 0;
        for (std::size_t i = 0; i < graph.n; ++i) {
            CHECK(a.spins[i] * b.spins[i] == a0[i] * b0[i]);  // the overlap is unchanged
            if (a.spins[i] == a0[i]) continue;
            ++flipped;
            CHECK(b.spins[i] != b0[i]);
            // Closed over the couplings: every differing neighbour was taken too.
            for (std::uint32_t e = graph.begin[i]; e < graph.begin[i + 1]; ++e) {
                const std::uint32_t j = graph.index[e];
                if (a0[j] != b0[j]) CHECK(a.spins[j] != a0[j]);
            }
        }
        CHECK(flipped == size);
        const double ea = model.energy(a.spins.data(), graph.n), eb = model.energy(b.spins.data(), graph.n);
        CHECK_CLOSE(ea + eb, pair, tolerance);
        CHECK_CLOSE(a.energy, ea, tolerance);
        CHECK_CLOSE(b.energy, eb, tolerance);
        glass::Replica fresh = a;
        fresh.reset(graph, model);
        for (std::size_t i = 0; i < graph.n; ++i) CHECK_CLOSE(a.fields[i], fresh.fields[i], tolerance);
    }
}

}  // namespace

TEST_CASE("cluster moves keep the pair's energy and overlap and grow the whole connected cluster") {
    std::mt19937_64 g(3);
    check_cluster_moves(*lattice(6, false, 1.0, g), 0.0);
    check_cluster_moves(*lattice(6, true, 0.5, g), 1e-9);
    check_cluster_moves(*sparse_graph(40, g), 1e-9);
    check_cluster_moves(*dense_model(12, g), 0.0);
}

TEST_CASE("sweeps with cluster moves sample the Boltzmann distribution of a 3x3 glass") {
    std::mt19937_64 g(5);
    const auto model = lattice(3, false, 1.0, g);
    const glass::CouplingGraph graph = glass::CouplingGraph::from(*model);
    const std::size_t n = graph.n, states = std::size_t{1} << n;
    const double beta = 0.8;

    std::vector<double> exact(states);
    double z = 0.0;
    std::vector<spin_t> s(n);
    for (std::size_t x = 0; x < states; ++x) {
        for (std::size_t i = 0; i < n; ++i) s[i] = (x >> i) & 1 ? 1 : -1;
        z += exact[x] = std::exp(-beta * model->energy(s.data(), n));
    }
    for (double& p : exact) p /= z;

    // Mostly cluster moves between the sweeps: a move that broke detailed
    // balance would bias the histogram far beyond its noise.
    glass::Replica a = random_replica(graph, *model, g), b = random_replica(graph, *model, g);
    FastRng rng(17);
    ExpCache exp_of;
    glass::ClusterScratch scratch(n);
    std::vector<double> seen(states, 0.0);
    const std::size_t steps = 100000;
    auto index = [&](const glass::Replica& r) {
        std::size_t x = 0;
        for (std::size_t i = 0; i < n; ++i) x |= std::size_t{r.spins[i] > 0} << i;
        return x;
    };
    for (std::size_t t = 0; t < steps; ++t) {
        glass::metropolis_sweeps(graph, a, beta, 1, rng, exp_of);
        glass::metropolis_sweeps(graph, b, beta, 1, rng, exp_of);
        for (int m = 0; m < 3; ++m) {
            glass::cluster_move(graph, a, b, rng, scratch);
            seen[index(a)] += 1.0;
            seen[index(b)] += 1.0;
        }
    }
    // Each state's frequency within five standard errors of a sample of
    // 6 * steps draws whose correlations multiply the variance by ten (the
    // three states after the moves of one step are close kin). Measured over
    // three seeds: the largest of the 512 deviations is 2.7 to 3.4 such errors.
    const double draws = 6.0 * static_cast<double>(steps);
    double worst = 0.0;
    for (std::size_t x = 0; x < states; ++x) {
        const double error = std::sqrt(10.0 * exact[x] * (1.0 - exact[x]) / draws);
        worst = std::max(worst, std::fabs(seen[x] / draws - exact[x]) / error);
    }
    CHECK(worst < 5.0);
}
