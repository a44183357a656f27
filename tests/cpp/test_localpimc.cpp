// The world-line engine: invariants of the world lines after every kind of
// update, the heat bath of a whole-circle segment, the exact effective-field
// integrals, cluster labelling of very long chains, and the lattice builder.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "dravena/localPIMC.hpp"
#include "harness.hpp"

namespace {

using Lists = std::vector<std::vector<int>>;
using Values = std::vector<std::vector<double>>;

// A frustrated ring with chords and fields, everything already times beta.
localPIMC ring_engine(int n, double breakRate, double chainCoupling, int perUpdate, int perChain, std::uint32_t seed,
                      double strength = 1.0) {
    Lists nb(n);
    Values cp(n);
    std::mt19937 g(99);
    std::uniform_real_distribution<double> d(-strength, strength);
    auto bond = [&](int a, int b) {
        const double v = d(g);
        nb[a].push_back(b);
        nb[b].push_back(a);
        cp[a].push_back(v);
        cp[b].push_back(v);
    };
    for (int i = 0; i < n; ++i) bond(i, (i + 1) % n);
    for (int i = 0; i + 3 < n; i += 2) bond(i, i + 3);
    std::vector<double> h(n);
    for (double& x : h) x = d(g);
    std::vector<int> spins(n);
    for (int i = 0; i < n; ++i) spins[i] = i % 3 == 0 ? -1 : 1;
    return localPIMC(breakRate, chainCoupling, perUpdate, perChain, nb, cp, h, spins, seed);
}

bool world_lines_sound(const localPIMC& e) {
    for (int k = 0; k < e.numQubits; ++k) {
        const std::vector<int>& w = e.worldLines[k];
        if (w.size() % 2 != 0) return false;
        if (!std::is_sorted(w.begin(), w.end())) return false;
        for (const int t : w)
            if (t < 0 || t >= e.timeResolution) return false;
        if (e.timeZeroSpins[k] != 1 && e.timeZeroSpins[k] != -1) return false;
    }
    return true;
}

// Spin of qubit j at tick t from its world line.
int spin_at(const localPIMC& e, int j, int t) {
    int s = e.timeZeroSpins[j];
    for (const int k : e.worldLines[j])
        if (k <= t) s = -s;
    return s;
}

}  // namespace

TEST_CASE("world lines stay even and sorted under every update") {
    struct Setup {
        double breakRate, chainCoupling;
        int perUpdate, perChain;
    };
    // Weak and strong transverse fields, single-qubit and chain updates (with
    // and without bonds), chain lengths that do and do not divide the size.
    for (const Setup s : {Setup{0.5, 0.0, 1, 1}, Setup{30.0, 0.0, 1, 1}, Setup{8.0, 0.0, 2, 3}, Setup{8.0, -2.0, 4, 4},
                          Setup{40.0, -0.5, 2, 5}, Setup{0.0, -1.0, 2, 2}}) {
        localPIMC e = ring_engine(11, s.breakRate, s.chainCoupling, s.perUpdate, s.perChain, 7, 2.0);
        bool kinks_seen = false;
        for (int round = 0; round < 40; ++round) {
            e.run(1);
            CHECK(world_lines_sound(e));
            for (const auto& w : e.worldLines) kinks_seen = kinks_seen || !w.empty();
        }
        CHECK(kinks_seen == (s.breakRate > 0.0));
    }
    localPIMC lattice(6, 1.5, 2.0, 1, 2, 3, 5);
    for (int round = 0; round < 10; ++round) {
        lattice.run(1);
        CHECK(world_lines_sound(lattice));
    }
}

TEST_CASE("without proposals a qubit samples its whole-circle segment by heat bath") {
    // Qubit 0 with two neighbours, no kinks anywhere and a break rate so small
    // that no cut is ever proposed: its new spin is -1 with probability
    // e^x / (e^x + e^-x), x = h_0 + sum_j J_0j s_j.
    const Lists nb = {{1, 2}, {0}, {0}};
    const Values cp = {{0.4, -0.9}, {0.4}, {-0.9}};
    const std::vector<double> h = {0.25, 0.0, 0.0};
    localPIMC e(1e-12, 0.0, 1, 1, nb, cp, h, {1, 1, -1}, 12345);
    const double x = 0.25 + 0.4 * 1 + -0.9 * -1;
    const double p_minus = std::exp(x) / (std::exp(x) + std::exp(-x));
    const int draws = 200000;
    int minus = 0;
    for (int i = 0; i < draws; ++i) {
        e.qubitUpdate(0);
        CHECK(e.worldLines[0].empty());
        minus += e.timeZeroSpins[0] == -1;
    }
    const double sigma = std::sqrt(p_minus * (1 - p_minus) / draws);
    CHECK_CLOSE(static_cast<double>(minus) / draws, p_minus, 5 * sigma);
    // The check can fail: a field off by a tenth moves the probability by many errors.
    const double x2 = 1.1 * x;
    CHECK(std::fabs(std::exp(x2) / (std::exp(x2) + std::exp(-x2)) - p_minus) > 10 * sigma);
}

TEST_CASE("break proposals are a Poisson process of the break rate") {
    localPIMC e = ring_engine(2, 3.5, 0.0, 1, 1, 4);
    std::vector<int> p;
    double count = 0, square = 0;
    const int trials = 40000;
    for (int i = 0; i < trials; ++i) {
        e.makeBreakProposals(p);
        for (std::size_t k = 0; k < p.size(); ++k) {
            CHECK(p[k] >= 0 && p[k] < e.timeResolution);
            if (k > 0) CHECK(p[k] > p[k - 1]);
        }
        count += static_cast<double>(p.size());
        square += static_cast<double>(p.size() * p.size());
    }
    const double mean = count / trials;
    const double var = square / trials - mean * mean;
    CHECK_CLOSE(mean, 3.5, 5 * std::sqrt(3.5 / trials));
    CHECK_CLOSE(var, 3.5, 0.15);  // Poisson: variance equals mean
    // A zero, negative or NaN rate proposes nothing.
    for (const double rate : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN()}) {
        e.breakRate = rate;
        e.makeBreakProposals(p);
        CHECK(p.empty());
    }
}

TEST_CASE("effective fields are the exact integrals of the neighbour's spin") {
    // Qubit 0's cut list against neighbour 1's world line, compared with a sum
    // over every tick; includes a cut equal to a kink time and a zero-length
    // segment, which gets no field at all.
    const Lists nb = {{1}, {0}};
    const Values cp = {{1.0}, {1.0}};
    localPIMC e(1.0, 0.0, 1, 1, nb, cp, {0.0, 0.0}, {1, -1}, 3);
    e.worldLines[1] = {100, 7000, 7000, 40000};
    e.worldLines[0] = {5000, 40000};
    const std::vector<int> proposals = {10, 7000, 40000, 65535};
    std::vector<int> cuts;
    const int m = e.makeCutList(0, proposals, cuts);
    CHECK(m == 6);
    // Proposal before kink on equal times.
    CHECK(cuts[3] == (40000 << 1) && cuts[4] == ((40000 << 1) | 1));
    const double x = 0.75;
    std::vector<double> F(m, 0.0), H(m, 0.0);
    e.addJToEffectiveField(F.data(), cuts.data(), m, 1, x);
    e.addHToEffectiveField(H.data(), cuts.data(), m, 2.0);
    std::vector<double> expected(m, 0.0), length(m, 0.0);
    for (int t = 0; t < e.timeResolution; ++t) {
        // Tick t belongs to the segment that ends at the first cut >= t + 1.
        int seg = 0;
        for (int s = 0; s < m; ++s)
            if ((cuts[s] >> 1) > t) {
                seg = s;
                break;
            } else if (s == m - 1) {
                seg = 0;
            }
        expected[seg] += spin_at(e, 1, t) * e.timeZeroSpins[1];
        length[seg] += 1;
    }
    for (int s = 0; s < m; ++s) {
        CHECK_CLOSE(F[s], x * expected[s] / e.timeResolution, 1e-15);
        CHECK_CLOSE(H[s], 2.0 * length[s] / e.timeResolution, 1e-15);
    }
    CHECK(F[4] == 0.0 && H[4] == 0.0);  // zero-length segment between the two cuts at 40000
}

TEST_CASE("a chain of a hundred thousand bonded qubits is one cluster") {
    // Strong chain coupling and no proposals: every neighbouring pair of
    // whole-circle segments is bonded, so the labelling walks one cluster of
    // 10^5 nodes, far deeper than a recursive search could go.
    const int n = 100000;
    localPIMC e(1e-12, -40.0, 2, n, Lists(n), Values(n), std::vector<double>(n, 0.0), std::vector<int>(n, 1), 8);
    for (int round = 0; round < 4; ++round) {
        e.chainUpdate(0);
        const int first = e.timeZeroSpins[0];
        CHECK(std::all_of(e.timeZeroSpins.begin(), e.timeZeroSpins.end(), [first](int s) { return s == first; }));
    }
}

TEST_CASE("set_scaled_params keeps the chain coupling on NaN") {
    localPIMC e = ring_engine(4, 1.0, -0.7, 2, 2, 1);
    const Values cp = e.couplings;
    e.set_scaled_params(cp, {1, 2, 3, 4}, 2.5, std::numeric_limits<double>::quiet_NaN());
    CHECK(e.chainCoupling == -0.7 && e.breakRate == 2.5 && e.fields[3] == 4);
    e.set_scaled_params(cp, {1, 2, 3, 4}, 2.5, -0.2);
    CHECK(e.chainCoupling == -0.2);
}

TEST_CASE("a seed repeats the engine; seed 0 asks the platform") {
    auto final_state = [](std::uint32_t seed) {
        localPIMC e = ring_engine(9, 4.0, 0.0, 1, 1, seed);
        e.run(5);
        return std::make_pair(e.timeZeroSpins, e.worldLines);
    };
    CHECK(final_state(17) == final_state(17));
    CHECK(final_state(17) != final_state(18));
    CHECK(final_state(0) != final_state(0));
}

TEST_CASE("an empty engine runs nothing") {
    localPIMC none(1.0, 0.0, 1, 1, {}, {}, {}, {}, 1);
    none.run(3);
    localPIMC chains(1.0, 0.0, 2, 3, {}, {}, {}, {}, 1);
    chains.run(3);
    CHECK(chains.numChains() == 0);
    CHECK(none.scaled_energy({}) == 0.0);
}

TEST_CASE("the last, shorter chain is updated") {
    // Five free qubits in chains of two: qubit 4 alone forms the last chain and
    // must leave its start value under a field that favours the other one.
    const int n = 5;
    std::vector<double> h(n, 0.0);
    h[4] = 6.0;  // favours -1
    localPIMC e(0.1, 0.0, 2, 2, Lists(n), Values(n), h, std::vector<int>(n, 1), 21);
    CHECK(e.numChains() == 3);
    e.run(20);
    CHECK(e.timeZeroSpins[4] == -1);
}

TEST_CASE("lattice start patterns") {
    static const int patterns[6][3] = {{1, 1, -1}, {-1, 1, -1}, {-1, 1, 1}, {-1, -1, 1}, {1, -1, 1}, {1, -1, -1}};
    // L = 6, one qubit per site: 36 sites in six bands of six.
    auto start = [](int k, int Q) { return localPIMC(6, 1.0, 1.0, k, 1, Q, 1).timeZeroSpins; };
    const std::vector<int> zero = start(0, 1);
    CHECK(zero.size() == 36u);
    for (int i = 0; i < 36; ++i) CHECK(zero[i] == patterns[0][(i / 6 + i % 6) % 3]);
    CHECK(start(6, 1) == zero);
    CHECK(start(-6, 1) == zero);
    const std::vector<int> one = start(1, 1);
    for (int i = 0; i < 36; ++i) CHECK(one[i] == patterns[i / 6][(i / 6 + i % 6) % 3]);
    CHECK(start(-5, 1) == one);
    CHECK(start(7, 1) == one);
    // Every qubit of a chain starts like its site.
    const std::vector<int> chains = start(2, 3);
    CHECK(chains.size() == 108u);
    for (int i = 0; i < 36; ++i)
        for (int p = 0; p < 3; ++p) CHECK(chains[i * 3 + p] == patterns[(2 * (i / 6)) % 6][(i / 6 + i % 6) % 3]);
    // L = 7: 7 rows of 6 sites, bands of 7.
    const std::vector<int> seven = localPIMC(7, 1.0, 1.0, 1, 1, 1, 1).timeZeroSpins;
    CHECK(seven.size() == 42u);
    for (int i = 0; i < 42; ++i) CHECK(seven[i] == patterns[i / 7][(i / 6 + i % 6) % 3]);
}

TEST_CASE("lattice bonds") {
    const double beta = 0.8;
    // Q = 2 with single-qubit updates: one explicit chain bond per site.
    localPIMC single(6, beta, 1.0, 0, 1, 2, 1);
    int chain_bonds = 0, half = 0, full = 0;
    for (int q = 0; q < single.numQubits; ++q)
        for (std::size_t k = 0; k < single.neighbors[q].size(); ++k) {
            const double v = single.couplings[q][k];
            const int other = single.neighbors[q][k];
            if (v == -1.8 * beta) {
                CHECK(other / 2 == q / 2 && std::abs(other - q) == 1);
                ++chain_bonds;
            } else if (v == 0.5 * beta) {
                ++half;
            } else {
                CHECK(v == beta);
                ++full;
            }
        }
    CHECK(chain_bonds == 2 * 36);  // each bond in both lists
    // Vertical bonds of the first and last columns count half: 2 columns x 6 rows.
    CHECK(half == 2 * 12);
    // Bonds per row: 5 horizontal, 6 vertical, 5 diagonal; 12 of them are halved.
    CHECK(full == 2 * (6 * 16 - 12));
    // Chain updates: no explicit chain bonds, the same lattice bonds.
    localPIMC chains(6, beta, 1.0, 0, 2, 2, 1);
    std::size_t entries = 0;
    for (const auto& l : chains.neighbors) entries += l.size();
    CHECK(entries == static_cast<std::size_t>(half + full));
    CHECK(chains.chainCoupling == -1.8 * beta && chains.breakRate == beta);
    REQUIRE_THROWS_MSG(localPIMC(8, 1.0, 1.0, 0, 1, 1, 1), std::invalid_argument,
                       "Lperiodic must be at least 6 and 0 or 1 modulo 6.");
    REQUIRE_THROWS_MSG(localPIMC(1, 1.0, 1.0, 0, 1, 1, 1), std::invalid_argument,
                       "Lperiodic must be at least 6 and 0 or 1 modulo 6.");
}
