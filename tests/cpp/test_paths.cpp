// Every cost source (dense look-ahead and lockstep groups, sparse field memo,
// maintained fields with or without a table of Boltzmann factors) must
// reproduce the general path through the virtual backend bit for bit. The
// general path is forced by wrapping the model in a Hamiltonian the annealers
// do not know. The journal that keeps a chain's best state is checked against
// copying the state at every record.

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "dravena/annealer.hpp"
#include "dravena/core/best_journal.hpp"
#include "dravena/classical/selector.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/parallel_tempering.hpp"
#include "dravena/replica_annealer.hpp"
#include "dravena/sparse_ising.hpp"
#include "harness.hpp"
#include "test_support.hpp"

using namespace dravena;
using namespace dravena::test;

namespace {

bool same(const State& a, const State& b) { return a.spins == b.spins; }

void check_all_annealers_agree(const Hamiltonian& model, TieRule ties = TieRule::Always) {
    ModelView opaque(model);
    const auto schedule = AnnealSchedule::linear(0.05, 2.5, 9);

    Annealer fast(model, schedule), slow(opaque, schedule);
    fast.tie_rule = slow.tie_rule = ties;
    fast.set_seed(5);
    slow.set_seed(5);
    for (int run = 0; run < 2; ++run) {
        const AnnealResult a = fast.run(3), b = slow.run(3);
        CHECK(a.best_energy == b.best_energy && same(a.best_state, b.best_state) && a.energy_trace == b.energy_trace);
    }

    // With 61 replicas each thread, of one or two, has lockstep groups of 16,
    // 8 and 4 and some replicas alone.
    // Then again from given starts, one per replica, which the groups must
    // take up as they take up random ones.
    for (std::size_t replicas : {1u, 5u, 61u}) {
        ReplicaAnnealer rf(model, schedule, replicas), rs(opaque, schedule, replicas);
        rf.tie_rule = rs.tie_rule = ties;
        for (bool given : {false, true}) {
            if (given) {
                std::mt19937 g(static_cast<unsigned>(replicas));
                std::vector<State> starts(replicas, State(model.size()));
                for (State& start : starts)
                    for (spin_t& s : start.spins) s = (g() & 1) != 0 ? spin_t{1} : spin_t{-1};
                rf.set_initial_states(starts);
                rs.set_initial_states(starts);
            }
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
                CHECK(a.replicas[r].final_energy == b.replicas[r].final_energy);
                CHECK(same(a.replicas[r].final_state, b.replicas[r].final_state));
            }
        }
    }

    ParallelTemperingAnnealer pf(model, {0.1, 0.4, 0.4, 1.0, 2.5}), ps(opaque, {0.1, 0.4, 0.4, 1.0, 2.5});
    pf.tie_rule = ps.tie_rule = ties;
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
    // 300 spins: batches of flips whose rows span several tiles, with blocks
    // of eight between the flipped spins.
    // Couplings scaled by 10^4: nearly every uphill change at these betas
    // lies far below the table of exp(), where only a zero output could win.
    struct Case {
        bool dyadic;
        std::size_t n;
        double scale;
    };
    for (const Case c : {Case{false, 19, 1.0}, Case{true, 19, 1.0}, Case{false, 300, 1.0}, Case{false, 40, 1e4}}) {
        const bool dyadic = c.dyadic;
        const std::size_t n = c.n;
        std::mt19937 g(dyadic ? 3 : static_cast<unsigned>(n));
        std::vector<double> h(n), J(n * n);
        for (auto& x : h) x = c.scale * draw_value(g, dyadic);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) J[i * n + j] = J[j * n + i] = c.scale * draw_value(g, dyadic);
        DenseIsing model(h, J, n, 0.5);
        CHECK(model.has_exact_fields() == dyadic);
        check_all_annealers_agree(model);
    }
}

TEST_CASE("a coupling matrix asymmetric by rounding keeps summing rows") {
    std::mt19937 g(8);
    const std::size_t n = 17;
    std::vector<double> h(n), J(n * n);
    for (auto& x : h) x = draw_value(g, true);
    for (auto& x : J) x = draw_value(g, true);
    nudge_lower_triangle(J, n);  // J_ij and J_ji one unit in the last place apart
    DenseIsing model(h, J, n, 0.0);
    CHECK(!model.is_symmetric());
    CHECK(!model.has_exact_fields());
    check_all_annealers_agree(model);
}

TEST_CASE("specialised sparse sweeps reproduce the general path") {
    // 97 spins with half of all pairs coupled: replica groups sum every list
    // in lockstep, by blocks of three spins where no two of them are coupled.
    struct Case {
        bool dyadic;
        std::size_t n;
        unsigned one_pair_in;
    };
    for (const Case c : {Case{false, 31, 5}, Case{true, 31, 5}, Case{false, 97, 2}}) {
        const bool dyadic = c.dyadic;
        std::mt19937 g(dyadic ? 5 : static_cast<unsigned>(c.n));
        const std::size_t n = c.n;
        std::vector<double> h(n);
        for (auto& x : h) x = draw_value(g, dyadic);
        std::vector<SparseEdge> edges;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                if (g() % c.one_pair_in == 0) edges.push_back({i, j, draw_value(g, dyadic)});
        SparseIsing model(h, edges, n, 0.0);
        CHECK(model.has_exact_fields() == dyadic);
        check_all_annealers_agree(model);
    }
}

TEST_CASE("real-valued sparse models decided a run at a time reproduce the general path") {
    // Random graphs: runs of up to eight uncoupled spins decided together.
    // Gaussian terms; couplings of +-0.1 and +-0.3, whose sums near zero leave
    // the sign of a change in doubt; couplings 40 times larger, whose uphill
    // changes at the colder betas fall below the table of exp(), and 10^4
    // times larger, whose uphill changes fall far below it. Lists of low
    // degree sit in slots; long ones are walked from the packed lists over a
    // mirror of the spins, two flips of a run side by side (with a mean degree
    // of 32 or more, replica groups are summed in lockstep and the replicas
    // left over go that way alone).
    struct Case {
        std::size_t n, degree;
        int kind;  // 0: Gaussian, 1: tenths, 2: strong Gaussian, 3: Gaussian far below the table
    };
    for (const Case c : {Case{700, 3, 0}, Case{400, 4, 1}, Case{300, 2, 2}, Case{900, 24, 0}, Case{800, 16, 1},
                         Case{700, 20, 2}, Case{1000, 40, 0}, Case{500, 4, 3}, Case{1200, 36, 3}}) {
        std::mt19937 g(static_cast<unsigned>(c.n + c.kind));
        auto value = [&] {
            if (c.kind == 1) return (g() % 2 ? 0.1 : -0.1) * (g() % 2 ? 1.0 : 3.0);
            return std::normal_distribution<double>()(g) * (c.kind == 2 ? 40.0 : c.kind == 3 ? 1e4 : 1.0);
        };
        std::vector<SparseEdge> edges;
        for (std::size_t e = 0; e < c.n * c.degree / 2; ++e) {
            const std::size_t i = g() % c.n, j = g() % c.n;
            if (i != j) edges.push_back({i, j, value()});
        }
        std::vector<double> h(c.n, 0.0);
        if (c.kind != 1)
            for (auto& x : h) x = 0.3 * value();
        SparseIsing model(h, edges, c.n, 0.0);
        CHECK(!model.has_exact_fields());
        const PackedNeighbors packed(model);
        const auto source = certified_source(model, &packed);
        CHECK(source.sweeps_in_runs() == decides_uncoupled_runs());
        CHECK(source.mirrors_spins() == (decides_uncoupled_runs() && c.degree > 8));
        CHECK(SparseLockstepSource::pays(packed) == (c.degree >= 32));
        check_all_annealers_agree(model);
    }
}

TEST_CASE("sparse models of exact sums beyond the integer grid reproduce the general path") {
    // Whole numbers up to +-3000, and steps of 1/1024 up to +-1: the sums
    // never round, but the fields span more grid units than the integer
    // source holds. At the colder betas the whole numbers' uphill changes
    // lie far below the table of exp().
    struct Case {
        std::size_t n, degree;
        double step;  // the coupling unit
        int most;     // couplings up to +-most units
    };
    for (const Case c : {Case{300, 6, 1.0, 3000}, Case{200, 40, 1.0, 3000}, Case{400, 12, 0x1p-10, 1024}}) {
        std::mt19937 g(static_cast<unsigned>(c.n + c.degree));
        auto value = [&] { return c.step * static_cast<double>(static_cast<int>(g() % (2 * c.most + 1)) - c.most); };
        std::vector<SparseEdge> edges;
        for (std::size_t e = 0; e < c.n * c.degree / 2; ++e) {
            const std::size_t i = g() % c.n, j = g() % c.n;
            if (i != j) edges.push_back({i, j, value()});
        }
        std::vector<double> h(c.n);
        for (auto& x : h) x = value();
        SparseIsing model(h, edges, c.n, 0.0);
        CHECK(model.has_exact_fields());
        CHECK(!IntegerFieldSource::fits(field_grid(model)));
        check_all_annealers_agree(model);
    }
}

TEST_CASE("the integer table is taken only where a sweep amortises it") {
    // A QUBO of the OR-Library's kind in spin form: 250 spins, 25 couplings
    // each in quarter units up to 25 (fields of some 1000 units). Its table
    // fits in 16 bits but would cost an exp() nearly every proposal; the
    // real-valued path it takes instead decides the same flips.
    std::mt19937 g(250);
    const std::size_t n = 250;
    std::vector<SparseEdge> edges;
    for (std::size_t e = 0; e < n * 25 / 2; ++e) {
        const std::size_t i = g() % n, j = g() % n;
        if (i != j) edges.push_back({i, j, 0.25 * (static_cast<int>(g() % 201) - 100)});
    }
    std::vector<double> h(n);
    for (auto& x : h) x = 0.25 * (static_cast<int>(g() % 201) - 100);
    const SparseIsing qubo(h, edges, n, 0.0);
    const FieldGrid grid = field_grid(qubo);
    CHECK(IntegerFieldSource::fits(grid));
    CHECK(!IntegerFieldSource::pays(grid, n));
    check_all_annealers_agree(qubo);
    // A +-1 ring keeps the table at any size, a small model too.
    CHECK(IntegerFieldSource::pays(FieldGrid{1.0, 2.0}, 3));
    CHECK(IntegerFieldSource::pays(FieldGrid{1.0, 64.0}, 10));
    CHECK(IntegerFieldSource::pays(FieldGrid{0.25, 4000.0}, 20000));
    CHECK(!IntegerFieldSource::pays(FieldGrid{0.25, 4000.0}, 2000));
}

TEST_CASE("a run's verdicts agree with the verdicts of single proposals") {
    // Kept fields of any sign and size, narrow and wide doubts, outputs of any
    // size: every proposal a run decides must be decided the same way, with the
    // same output, by the rule for one proposal; the run stops at the first
    // proposal whose sign is in doubt. Many outputs lie a hair from exp(x), and
    // many x a hair from the ends of the run's brackets of exp() (multiples of
    // ln(2) / 16), where a bracket that is too narrow would decide wrongly.
    if (!decides_uncoupled_runs()) return;
    std::mt19937_64 g(99);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    long disagreements = 0, decided_by_bracket = 0;
    for (int round = 0; round < 200000; ++round) {
        double field[kUncoupledRun], base[kUncoupledRun], slope[kUncoupledRun];
        spin_t spins[kUncoupledRun];
        std::uint64_t outputs[kUncoupledRun], drawn[kUncoupledRun];
        const std::size_t length = 1 + g() % kUncoupledRun;
        const double minus_beta = -std::exp(uniform(g) * 12.0 - 7.0);
        const double updates = static_cast<double>(g() % 1000);
        for (std::size_t l = 0; l < kUncoupledRun; ++l) {
            field[l] = (uniform(g) - 0.5) * std::exp(uniform(g) * 10.0 - 4.0);
            base[l] = std::exp(-uniform(g) * 40.0);
            slope[l] = base[l] * 1e-3;
            spins[l] = g() % 2 ? 1 : -1;
            if (g() % 2 == 0) {
                const double x =
                    -static_cast<double>(1 + g() % 720) / 16.0 * std::log(2.0) * (1.0 + (uniform(g) - 0.5) * 0x1p-30);
                field[l] = x / minus_beta / (-2.0 * static_cast<double>(spins[l]));
            }
            outputs[l] = g() >> (g() % 4 == 0 ? g() % 64 : 0);
        }
        // Some outputs a hair from the uniform that decides: exp(x) itself.
        for (std::size_t l = 0, t = 0; l < kUncoupledRun; ++l) {
            const double approx = -2.0 * static_cast<double>(spins[l]) * field[l];
            if (approx <= 0.0) continue;
            const double edge = std::exp(minus_beta * approx) * (1.0 + (uniform(g) - 0.5) * 0x1p-16) * 0x1p64;
            if (g() % 2 == 0 && edge < 0x1p63) outputs[t] = static_cast<std::uint64_t>(edge);
            ++t;
        }
        const std::size_t available = g() % 16 == 0 ? g() % 4 : kUncoupledRun;
        const RunVerdicts v =
            decide_uncoupled_run(field, base, slope, spins, length, updates, minus_beta, outputs, available, drawn);
        // The proposals before the first in doubt, and the outputs they take.
        std::size_t sure = 0, uphill = 0;
        bool redrawn = false;
        for (; sure < length; ++sure) {
            const double approx = -2.0 * static_cast<double>(spins[sure]) * field[sure];
            const double doubt = 2.0 * (base[sure] + slope[sure] * updates);
            if (approx - doubt > 0.0)
                redrawn |= outputs[uphill++] >= kOutputsBelowOne;
            else if (!(approx + doubt <= 0.0))
                break;
        }
        // A short supply of outputs, or one to be drawn again, decides nothing.
        if (uphill > available || redrawn) {
            disagreements += v.decided != 0 || v.draws != 0;
            continue;
        }
        disagreements += v.decided != sure || v.draws != uphill;
        std::size_t taken = 0;
        for (std::size_t l = 0; l < v.decided && l < sure; ++l) {
            const double s2 = -2.0 * static_cast<double>(spins[l]);
            const double approx = s2 * field[l], doubt = 2.0 * (base[l] + slope[l] * updates);
            const bool flips = v.flips >> l & 1, hard = v.hard >> l & 1;
            if (approx + doubt <= 0.0) {
                disagreements += !flips || hard;
                continue;
            }
            disagreements += drawn[l] != outputs[taken];
            const Verdict verdict = uphill_verdict(outputs[taken++], minus_beta * approx, -minus_beta * doubt);
            if (hard) continue;
            ++decided_by_bracket;
            disagreements += (verdict == Verdict::accept && !flips) || (verdict == Verdict::reject && flips);
        }
    }
    CHECK(disagreements == 0);
    CHECK(decided_by_bracket > 100000);
}

TEST_CASE("eight chains' verdicts agree with the exact rule for each") {
    // Exact changes of any sign and size (zeros of both signs among them),
    // many x a hair from the ends of the brackets of exp() or below the table,
    // many outputs a hair from exp(x) or among those drawn again, any set of
    // live lanes: a lane decided in the group must be decided as
    // metropolis_accept_exact decides it; a lane takes its output exactly when
    // it is uphill and the output is not drawn again; a lane left undecided is
    // uphill.
    if (!decides_uncoupled_runs()) return;
    std::mt19937_64 g(7);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    long disagreements = 0, decided_by_bracket = 0, left_undecided = 0;
    for (int round = 0; round < 200000; ++round) {
        double d[8];
        std::uint64_t outputs[8];
        const std::uint32_t live = 1 + static_cast<std::uint32_t>(g() % 255);
        const double minus_beta = -std::exp(uniform(g) * 12.0 - 7.0);
        for (std::size_t l = 0; l < 8; ++l) {
            d[l] = (uniform(g) - 0.3) * std::exp(uniform(g) * 10.0 - 4.0);
            if (g() % 2 == 0) {
                const double x =
                    -static_cast<double>(1 + g() % 760) / 16.0 * std::log(2.0) * (1.0 + (uniform(g) - 0.5) * 0x1p-30);
                d[l] = x / minus_beta;
            }
            if (g() % 64 == 0) d[l] = g() % 2 ? 0.0 : -0.0;
            outputs[l] = g() >> (g() % 4 == 0 ? g() % 64 : 0);
            const double edge = std::exp(minus_beta * d[l]) * (1.0 + (uniform(g) - 0.5) * 0x1p-16) * 0x1p64;
            if (g() % 2 == 0 && edge < 0x1p63) outputs[l] = static_cast<std::uint64_t>(edge);
            if (g() % 64 == 0) outputs[l] = kOutputsBelowOne + g() % 1024;
            if (g() % 64 == 0) outputs[l] = 0;
        }
        const LaneVerdicts v = decide_lanes(d, outputs, minus_beta, live);
        disagreements += ((v.flips | v.taken | v.hard) & ~live) != 0;
        for (std::size_t l = 0; l < 8; ++l) {
            if (!(live >> l & 1)) continue;
            const bool flips = v.flips >> l & 1, taken = v.taken >> l & 1, hard = v.hard >> l & 1;
            const bool uphill = !(d[l] <= 0.0), redrawn = outputs[l] >= kOutputsBelowOne;
            disagreements += taken != (uphill && !redrawn);
            if (!uphill) {
                disagreements += !flips || hard;
                continue;
            }
            if (redrawn) {
                disagreements += !hard;
                continue;
            }
            if (hard) {
                ++left_undecided;
                continue;
            }
            ++decided_by_bracket;
            const bool exact = std::exp(minus_beta * d[l]) > u64_to_double(outputs[l]) * 0x1p-64;
            disagreements += flips != exact;
        }
    }
    CHECK(disagreements == 0);
    // About a quarter of the outputs were placed inside a bracket on purpose.
    CHECK(decided_by_bracket > 400000);
    CHECK(left_undecided > 0);
}

TEST_CASE("fields count as exact only when no sum can round") {
    auto dense_exact = [](std::vector<double> h, std::vector<double> J) {
        const std::size_t n = h.size();
        return DenseIsing(std::move(h), std::move(J), n, 0.0).has_exact_fields();
    };
    CHECK(dense_exact({1.0, -2.0}, {0, 3, 3, 0}));
    CHECK(dense_exact({0.5, 0.0}, {0, 0.125, 0.125, 0}));
    CHECK(dense_exact({1.0, 1.0}, {0.1, 1, 1, 0.1}));   // the unused diagonal does not count
    CHECK(!dense_exact({0.1, 0.0}, {0, 1, 1, 0}));      // 0.1 has no short binary form
    CHECK(!dense_exact({-0.0, 1.0}, {0, 1, 1, 0}));     // a -0.0 start could survive a sum
    CHECK(!dense_exact({0x1p52, 0.0}, {0, 1, 1, 0}));   // large enough to round
    CHECK(!dense_exact({1.0, 0x1p-70}, {0, 1, 1, 0}));  // too many binary places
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

TEST_CASE("integer models on both sides of the Boltzmann table reproduce the general path") {
    // A +-1 lattice (few distinct uphill changes), couplings up to +-200 on
    // about 40 neighbours (integer fields, a long table of thresholds) and up to
    // +-400 (fields too wide for the table: kept as doubles, exp() per change).
    for (double scale : {1.0, 200.0, 400.0}) {
        std::mt19937 g(static_cast<unsigned>(21 + scale));
        const std::size_t L = 9, n = L * L;
        std::vector<SparseEdge> edges;
        for (std::size_t i = 0; i < n; ++i) {
            auto coupling = [&] {
                if (scale == 1.0) return g() % 2 ? 1.0 : -1.0;
                return static_cast<double>(g() % (2 * static_cast<unsigned>(scale) + 1)) - scale;
            };
            edges.push_back({i, (i / L) * L + (i + 1) % L, coupling()});
            edges.push_back({i, (i + L) % n, coupling()});
            if (scale != 1.0)
                for (int extra = 0; extra < 18; ++extra) edges.push_back({i, (i + 2 + g() % (n - 3)) % n, coupling()});
        }
        std::vector<double> h(n, 0.0);
        if (scale != 1.0)
            for (auto& x : h) x = static_cast<double>(g() % 7) - 3.0;
        SparseIsing model(h, edges, n, 0.0);
        CHECK(model.has_exact_fields());
        check_all_annealers_agree(model);
    }
}

TEST_CASE("integer models swept by runs reproduce the general path") {
    // Rows of a 2-D lattice and a ring: long stretches of spins coupled to no
    // later spin but their successor, swept a run at a time. Couplings of +-1
    // and +-2, linear terms, a duplicate coupling to a successor (its units
    // add up) and one elsewhere; the ring's runs reach the longest allowed.
    struct Case {
        std::size_t width, height;  // height 1: a ring
    };
    for (const Case c : {Case{40, 40}, Case{300, 1}}) {
        std::mt19937 g(static_cast<unsigned>(c.width));
        const std::size_t W = c.width, n = c.width * c.height;
        auto coupling = [&] { return (g() % 2 ? 1.0 : -1.0) * (g() % 4 == 0 ? 2.0 : 1.0); };
        std::vector<SparseEdge> edges;
        for (std::size_t i = 0; i < n; ++i) {
            edges.push_back({i, (i / W) * W + (i + 1) % W, coupling()});
            if (c.height > 1) edges.push_back({i, (i + W) % n, coupling()});
        }
        edges.push_back({5, 6, 1.0});
        edges.push_back({17, c.height > 1 ? 17 + W : 18, -1.0});
        std::vector<double> h(n);
        for (auto& x : h) x = static_cast<double>(g() % 3) - 1.0;
        SparseIsing model(h, edges, n, 0.0);
        PackedNeighbors packed;
        IntegerFieldSource source{};
        CHECK(whole_number_integer_source(model, packed, source) && source.sweeps_in_runs());
        check_all_annealers_agree(model);
    }
}

TEST_CASE("the coin on zero changes is taken alike on every path") {
    // Models full of flips of exactly zero change, on every source the coin
    // may meet: integer fields (a +-1 lattice, swept spin by spin under the
    // coin), dense kept fields in lockstep groups, dense rows summed (real
    // couplings, whose kept fields settle in batches and are not used with
    // the coin), and real-valued sparse kept fields, alone and beside
    // lockstep groups, which apply an accepted flip at once and take it back
    // when the coin refuses it. Against the general path, which decides
    // before it flips.
    std::mt19937 g(31);
    auto pm = [&](double v) { return g() % 2 ? v : -v; };
    std::vector<std::unique_ptr<Hamiltonian>> models;
    {
        const std::size_t L = 12, n = L * L;
        std::vector<SparseEdge> edges;
        for (std::size_t i = 0; i < n; ++i) {
            edges.push_back({i, (i / L) * L + (i + 1) % L, pm(1.0)});
            edges.push_back({i, (i + L) % n, pm(1.0)});
        }
        models.push_back(std::make_unique<SparseIsing>(std::vector<double>(n, 0.0), edges, n, 0.0));
    }
    for (const double unit : {0.25, 0.1}) {
        const std::size_t n = 23;
        std::vector<double> J(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) J[i * n + j] = J[j * n + i] = g() % 3 == 0 ? pm(unit) : 0.0;
        models.push_back(std::make_unique<DenseIsing>(std::vector<double>(n, 0.0), J, n, 0.0));
    }
    for (const std::size_t degree : {4u, 40u}) {
        const std::size_t n = 600;
        std::vector<SparseEdge> edges;
        for (std::size_t e = 0; e < n * degree / 2; ++e) {
            const std::size_t i = g() % n, j = g() % n;
            if (i != j) edges.push_back({i, j, pm(0.1)});
        }
        models.push_back(std::make_unique<SparseIsing>(std::vector<double>(n, 0.0), edges, n, 0.0));
    }
    for (const auto& model : models) check_all_annealers_agree(*model, TieRule::Coin);
}

TEST_CASE("a long cold run keeps the best state through journal compaction") {
    // Many zero-energy flips at low temperature leave and re-enter records, so
    // the journal fills, compacts and overflows many times.
    const std::size_t L = 40, n = L * L;
    std::vector<SparseEdge> edges;
    for (std::size_t i = 0; i < n; ++i) {
        edges.push_back({i, (i / L) * L + (i + 1) % L, -1.0});
        edges.push_back({i, (i + L) % n, -1.0});
    }
    SparseIsing model(std::vector<double>(n, 0.0), edges, n, 0.0);
    ModelView opaque(model);
    const auto schedule = AnnealSchedule::linear(0.2, 1.5, 40);
    Annealer fast(model, schedule), slow(opaque, schedule);
    fast.set_seed(17);
    slow.set_seed(17);
    const AnnealResult a = fast.run(2), b = slow.run(2);
    CHECK(a.best_energy == b.best_energy && same(a.best_state, b.best_state) && a.energy_trace == b.energy_trace);
    CHECK(model.energy(a.best_state.spins.data(), n) == a.best_energy);
}

TEST_CASE("the best-state journal equals copying the state at every record") {
    for (std::size_t n : {3u, 50u, 700u}) {
        for (int flavour = 0; flavour < 3; ++flavour) {
            std::mt19937_64 g(n * 7 + flavour);
            State spins(n), journal_best(n), copy_best(n);
            for (auto& s : spins.spins) s = g() % 2 ? 1 : -1;
            journal_best = spins;
            copy_best = spins;
            double energy = 0.0, journal_energy = 0.0, copy_energy = 0.0;
            BestJournal journal(journal_best, journal_energy);
            for (int t = 0; t < 40000; ++t) {
                // Flavours: a steady descent with records at every step, a
                // random walk on few levels (ties and returns), long excursions.
                const std::size_t k = g() % n;
                spins.spins[k] = static_cast<spin_t>(-spins.spins[k]);
                if (flavour == 0)
                    energy -= (g() % 4 == 0) ? 0.0 : 1.0;
                else if (flavour == 1)
                    energy += static_cast<double>(static_cast<int>(g() % 3) - 1);
                else
                    energy += (t / 3000) % 2 ? 1.0 : -1.0;
                journal.after_flip(spins.spins.data(), k, energy);
                if (energy < copy_energy) {
                    copy_energy = energy;
                    copy_best = spins;
                }
                if (g() % 997 == 0) {
                    journal.sync();
                    CHECK(journal_energy == copy_energy && same(journal_best, copy_best));
                }
            }
            journal.sync();
            CHECK(journal_energy == copy_energy && same(journal_best, copy_best));
        }
    }
}

TEST_CASE("kept fields decide near-ties exactly like the in-order sums") {
    // Couplings of tenths: many fields are zero in real arithmetic but a few
    // ulps off after rounding, and the rounding of a kept field differs from
    // that of the in-order sum. A decision taken from the kept field without
    // its bound would draw where the exact rule does not, or the reverse.
    const double tenths[] = {0.1, 0.2, 0.3, -0.1, -0.2, -0.3, 0.7};
    for (int trial = 0; trial < 3; ++trial) {
        std::mt19937 g(40 + trial);
        const std::size_t n = 24;
        std::vector<double> h(n), J(n * n, 0.0);
        for (auto& x : h) x = g() % 3 == 0 ? tenths[g() % 7] : 0.0;
        std::vector<SparseEdge> edges;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                if (g() % 3 == 0) {
                    const double v = tenths[g() % 7];
                    J[i * n + j] = J[j * n + i] = v;
                    edges.push_back({i, j, v});
                }
        DenseIsing dense(h, J, n, 0.0);
        SparseIsing sparse(h, edges, n, 0.0);
        CHECK(!dense.has_exact_fields() && !sparse.has_exact_fields());
        check_all_annealers_agree(dense);
        check_all_annealers_agree(sparse);
    }
}

TEST_CASE("models with non-finite terms keep summing fields") {
    // An infinite coupling makes energies infinite or NaN; the runs must still
    // agree bit for bit with the general path. The constructors refuse such
    // terms, but the coefficients stay writable from C++ afterwards.
    auto bits = [](const std::vector<double>& v) {
        std::vector<std::uint64_t> out;
        for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
        return out;
    };
    std::vector<SparseEdge> edges = {{0, 1, 1.5}, {1, 2, 1.0}, {2, 3, -0.5}, {3, 0, 0.25}};
    SparseIsing sparse({0.1, 0.0, -0.2, 0.0}, edges, 4, 0.0);
    sparse.edges[1].value = INFINITY;
    for (const auto& [a, b] : {std::pair<std::size_t, std::size_t>{1, 2}, {2, 1}})
        for (SparseIsing::Neighbor& nb : sparse.adjacency[a])
            if (nb.index == b) nb.value = INFINITY;
    std::vector<double> J(16, 0.0);
    J[1] = J[4] = 1.5;
    J[2 * 4 + 3] = J[3 * 4 + 2] = 1.0;
    DenseIsing dense({0.1, 0.0, -0.2, 0.0}, J, 4, 0.0);
    dense.J[2 * 4 + 3] = dense.J[3 * 4 + 2] = INFINITY;
    const Hamiltonian* models[] = {&sparse, &dense};
    for (const Hamiltonian* model : models) {
        ModelView opaque(*model);
        const auto schedule = AnnealSchedule::linear(0.1, 2.0, 6);
        Annealer fast(*model, schedule), slow(opaque, schedule);
        fast.set_seed(3);
        slow.set_seed(3);
        const AnnealResult a = fast.run(2), b = slow.run(2);
        CHECK(bits(a.energy_trace) == bits(b.energy_trace) && same(a.best_state, b.best_state));
    }
}

TEST_CASE("the best-state journal takes flips settled in batches") {
    // Flips applied first and shown to the journal afterwards, in order, with
    // the later ones of the batch listed: as a dense chain settles its changes.
    for (std::size_t n : {5u, 300u}) {
        std::mt19937_64 g(n);
        State spins(n), journal_best(n), copy_best(n);
        for (auto& s : spins.spins) s = g() % 2 ? 1 : -1;
        journal_best = spins;
        copy_best = spins;
        double energy = 0.0, journal_energy = 0.0, copy_energy = 0.0;
        BestJournal journal(journal_best, journal_energy);
        for (int batch = 0; batch < 6000; ++batch) {
            const std::size_t count = 1 + g() % 6;
            std::vector<std::uint32_t> ks;
            std::vector<double> energies;
            for (std::size_t l = 0; l < count; ++l) {
                std::uint32_t k;
                do k = static_cast<std::uint32_t>(g() % n);
                while (std::find(ks.begin(), ks.end(), k) != ks.end() && ks.size() < n);
                if (std::find(ks.begin(), ks.end(), k) != ks.end()) break;
                ks.push_back(k);
                spins.spins[k] = static_cast<spin_t>(-spins.spins[k]);
                energy += static_cast<double>(static_cast<int>(g() % 5) - 2 - (batch % 700 < 350 ? 0 : -1));
                energies.push_back(energy);
                if (energy < copy_energy) {
                    copy_energy = energy;
                    copy_best = spins;
                }
            }
            for (std::size_t l = 0; l < ks.size(); ++l)
                journal.after_flip(spins.spins.data(), ks[l], energies[l], ks.data() + l + 1, ks.size() - l - 1);
        }
        journal.sync();
        CHECK(journal_energy == copy_energy && same(journal_best, copy_best));
    }
}

TEST_CASE("acceptance thresholds of the integer source are the first outputs whose uniform reaches the factor") {
    // The defining property, checked at the threshold and one output below it:
    // outputs below the threshold accept, the threshold itself does not.
    const auto uniform = [](std::uint64_t x) { return u64_to_double(x) * 0x1p-64; };
    const std::uint64_t below_one = kOutputsBelowOne;
    CHECK(uniform(below_one - 1) < 1.0 && uniform(below_one) >= 1.0);
    std::vector<double> factors = {1.0,
                                   std::nextafter(1.0, 0.0),
                                   0.5,
                                   std::nextafter(0.5, 1.0),
                                   std::nextafter(0.5, 0.0),
                                   0x1p-11,
                                   0x1p-53,
                                   0x1p-64,
                                   0x1p-65,
                                   0x1.8p-63,
                                   1e-30,
                                   0.0,
                                   0.999999999999,
                                   3e-17};
    std::mt19937_64 g(11);
    for (int t = 0; t < 2000; ++t) factors.push_back(std::exp(-std::ldexp(static_cast<double>(g() >> 11), -48)));
    for (int t = 0; t < 200; ++t) factors.push_back(std::ldexp(1.0, -static_cast<int>(g() % 70)));
    for (const double f : factors) {
        const std::uint64_t x = IntegerFieldSource::first_output_not_below(f);
        if (x == below_one) {
            CHECK(uniform(below_one - 1) < f);  // capped: every output whose uniform is below 1.0 accepts
        } else {
            CHECK(uniform(x) >= f);
            CHECK(x == 0 || uniform(x - 1) < f);
        }
    }
}

TEST_CASE("the grid of a sparse model equals the general scan of the same couplings") {
    // The dense model's grid goes through the general scan of every term; the
    // sparse one takes a shortcut for whole numbers.
    const auto same_grid = [](const std::vector<double>& h, const std::vector<SparseEdge>& edges) {
        const std::size_t n = h.size();
        std::vector<double> J(n * n, 0.0);
        for (const SparseEdge& e : edges) J[e.i * n + e.j] = J[e.j * n + e.i] = e.value;
        const FieldGrid a = field_grid(SparseIsing(h, edges, n, 0.0)), b = field_grid(DenseIsing(h, J, n, 0.0));
        return a.unit == b.unit && a.span == b.span;
    };
    const std::vector<SparseEdge> ring = {{0, 1, 1.0}, {1, 2, -1.0}, {2, 3, 1.0}, {3, 0, -1.0}, {0, 2, -1.0}};
    CHECK(same_grid({0, 0, 0, 0}, ring));
    CHECK(same_grid({3.0, 0, -5.0, 0}, ring));                       // linear terms widen the span
    CHECK(same_grid({0, 0, 0, 0}, {{0, 1, 4.0}, {1, 2, -12.0}}));    // coarser than 1
    CHECK(same_grid({0, 0, 6.0, 0}, {{0, 1, 4.0}, {1, 2, -12.0}}));  // the linear term sets the place
    CHECK(same_grid({0.25, 0, 0, 0}, {{0, 1, 4.0}, {1, 2, -1.5}}));  // finer than 1
    CHECK(same_grid({0, 0, 0, 0}, {{0, 1, 0.0}}));                   // no term at all
    CHECK(same_grid({0x1p60, 0, 0, 0}, {{0, 1, 1.0}}));              // beyond 52-bit whole numbers
    const FieldGrid g = field_grid(SparseIsing({0, 0, 0, 0}, {{0, 1, 4.0}, {1, 2, -12.0}}, 4, 0.0));
    CHECK(g.unit == 4.0 && g.span == 4.0);
}

TEST_CASE("uphill verdicts below the table of brackets") {
    // exp(x) lies under every nonzero uniform there, but above u = 0; far
    // below, exp() may underflow to 0, so u = 0 waits for the exact way.
    for (double x : {-45.6, -50.0, -699.0, -700.0, -745.2, -1e6}) {
        const bool far = x <= -700.0;
        CHECK(uphill_verdict(1, x, 0.0) == Verdict::reject);
        CHECK(uphill_verdict(~std::uint64_t{0} >> 12, x, 0x1p-20) == Verdict::reject);
        CHECK(uphill_verdict(0, x, 0.0) == (far ? Verdict::unsure : Verdict::accept));
        CHECK(uphill_verdict(0, x, 0x1p-20) == (far ? Verdict::unsure : Verdict::accept));
    }
}

TEST_CASE("the fixed brackets of exp() hold exp() over their whole intervals") {
    // Ends of every interval, a point inside, and the arguments just inside
    // the ends, where an off-by-one in the index would show.
    for (std::size_t i = 0; i + 1 < kExpBrackets; ++i) {
        const double hi = -static_cast<double>(i) / kExpBracketsPerUnit;
        const double lo = -static_cast<double>(i + 1) / kExpBracketsPerUnit;
        for (double x : {hi, std::nextafter(hi, -INFINITY), 0.5 * (hi + lo), std::nextafter(lo, 0.0)}) {
            if (!(x > -45.5)) continue;
            const ExpBracket& b = exp_bracket(x);
            CHECK(&b == &exp_bracket(0.5 * (hi + lo)));
            CHECK(b.below < std::exp(x) && std::exp(x) < b.above);
            // Outputs from rejects_from on lie beyond exp(x) by more than the
            // spreads that may use them; the one just below does not (the
            // threshold is not needlessly high).
            const auto uniform = [](std::uint64_t o) { return u64_to_double(o) * 0x1p-64; };
            if (b.rejects_from != ~std::uint64_t{0}) {
                CHECK(uniform(b.rejects_from) > std::exp(x) * (1.0 + 0x1p-10));
                CHECK(uniform(b.rejects_from - 1) < b.above * (1.0 + 0x1p-9));
            } else {
                CHECK(b.above * (1.0 + 0x1p-9) > uniform(kOutputsBelowOne - 1));
            }
            // The integer gate of the same interval: outputs below accepts_below
            // win against exp(x) by more than the spread, the first one
            // from there on does not by much (the gate is not needlessly low).
            const ExpGate& gate = exp_gate(x);
            CHECK(gate.rejects_from == b.rejects_from);
            CHECK(gate.accepts_below > 0);
            CHECK(uniform(gate.accepts_below - 1) < std::exp(x) * (1.0 - 0x1p-10));
            CHECK(uniform(gate.accepts_below) >= b.below * (1.0 - 0x1p-9));
        }
    }
    // Below the last interval every output but 0 loses; NaN and x above 0 find
    // a gate too (the caller sends them the long way).
    for (double x : {-45.7, -1000.0, -HUGE_VAL}) {
        CHECK(exp_gate(x).accepts_below == 0);
        CHECK(exp_gate(x).rejects_from == 1);
        CHECK(u64_to_double(1) * 0x1p-64 > std::exp(x));
    }
    CHECK(&exp_gate(NAN) == &exp_gate(0.0));
    CHECK(&exp_gate(3.0) == &exp_gate(0.0));
}

TEST_CASE("the one-pass integer source equals the grid, lists and units taken apart") {
    // Table of models: whether the one pass applies, then the same source as
    // field_grid + PackedNeighbors + integer_field_source.
    struct Case {
        std::vector<double> h;
        std::vector<SparseEdge> edges;
        bool applies;
    };
    const std::vector<SparseEdge> ring = {{0, 1, 1.0}, {1, 2, -1.0}, {2, 3, 1.0}, {3, 0, -1.0}, {0, 2, -1.0}};
    const Case cases[] = {
        {{0, 0, 0, 0}, ring, true},
        {{3.0, 0, -5.0, 0}, ring, true},                                     // linear terms, negative too
        {{0, 0, -6.0, 0}, {{0, 1, 4.0}, {1, 2, -12.0}, {0, 1, 2.0}}, true},  // unit 2, a duplicate edge
        {{0, 0, 0, 0}, {{0, 1, 40000.0}, {1, 2, -40000.0}}, true},           // beyond 16 bits, but 625 units of 64
        {{0, 0, 0, 0}, {{0, 1, 40001.0}, {1, 2, -1.0}}, false},              // beyond 16 bits in units of 1
        {{0, 0, 0, 0}, {{0, 1, 65536.0}, {1, 2, -65536.0}}, true},           // unit 2^16: one unit each
        {{0.25, 0, 0, 0}, {{0, 1, 4.0}, {1, 2, -1.5}}, false},               // not whole numbers
        {{0, 0, 0, 0}, {{0, 1, 5001.0}}, false},                             // whole but wider than the table
        {{0, 0, 0, 0}, {}, true},                                            // no term at all
    };
    for (const Case& c : cases) {
        const SparseIsing model(c.h, c.edges, c.h.size(), 0.0);
        PackedNeighbors packed;
        IntegerFieldSource fused{};
        const bool applies = whole_number_integer_source(model, packed, fused);
        CHECK(applies == c.applies);
        if (!applies) continue;
        const FieldGrid grid = field_grid(model);
        CHECK(IntegerFieldSource::fits(grid));
        const PackedNeighbors apart_lists(model, false);
        const IntegerFieldSource apart = integer_field_source(model, apart_lists, grid);
        CHECK(fused.grid.unit == grid.unit && fused.grid.span == grid.span);
        CHECK(packed.begin == apart_lists.begin && packed.index == apart_lists.index);
        CHECK(fused.units == apart.units && fused.linear_units == apart.linear_units);
        CHECK(fused.begin == packed.begin.data() && fused.index == packed.index.data() && fused.model == &model);
    }
}
