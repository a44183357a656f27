// Stopping runs, refusing undefined inputs, and the acceptance rule for
// undefined energy changes.

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dravena/annealer.hpp"
#include "dravena/ctpimc_annealer.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/core/interrupt.hpp"
#include "dravena/core/parallel.hpp"
#include "dravena/parallel_tempering.hpp"
#include "dravena/qubo.hpp"
#include "dravena/replica_annealer.hpp"
#include "dravena/sparse_ising.hpp"
#include "harness.hpp"

using namespace dravena;

namespace {

// Checks how the models, annealers and parallel helpers behave when input is undefined or a run is
// cut short. Refusals are matched by exception type and exact message, so the order of the checks
// is tested too, by passing inputs that break several rules at once. Stops travel through a
// StopToken that a StopScope installs for the enclosing block, and running loops poll it and throw
// Interrupted. To show that a refused or stopped annealer is still sound, tests reseed it together
// with an untouched twin and demand identical results.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Every energy and every change is undefined.
class Undefined : public Hamiltonian {
public:
    explicit Undefined(std::size_t n) : n_(n) {}
    double energy(const spin_t*, std::size_t) const override { return kNaN; }
    // Comparisons with NaN are false, so a rule that accepts on "change <= 0" or "uniform <
    // factor" refuses it, while one that refuses only on "change > 0" would let it through.
    double delta_energy(const spin_t*, std::size_t, std::size_t) const override { return kNaN; }
    std::size_t size() const override { return n_; }

private:
    std::size_t n_;
};

// Couples every pair with -1 in a symmetric matrix, plus a field of 0.25 on each spin. These
// values are exact in binary, so energies of these small models carry no rounding and can be
// compared with ==.
DenseIsing ferromagnet(std::size_t n) {
    std::vector<double> J(n * n, -1.0);
    for (std::size_t i = 0; i < n; ++i) J[i * n + i] = 0.0;
    return DenseIsing(std::vector<double>(n, 0.25), std::move(J), n, 0.0);
}

}  // namespace

TEST_CASE("an undefined energy change is never accepted") {
    Undefined model(7);
    // Beta 0 is the demanding case, because it accepts every finite uphill change. NaN times 0 is
    // still NaN, so the move must be refused there as well.
    Annealer a(model, AnnealSchedule::from_betas({0.0, 1.0}));
    a.set_seed(2);
    StateTraceObserver obs;
    const AnnealResult r = a.run(3, &obs);
    for (const State& s : obs.state_trace) CHECK(s.spins == obs.state_trace[0].spins);
    CHECK(r.best_state.spins == obs.state_trace[0].spins);

    ReplicaAnnealer ra(model, AnnealSchedule::from_betas({0.0, 1.0, 1e300}), 5);
    ra.set_seed(2);
    for (const ReplicaResult& rep : ra.run(2).replicas) {
        // With no move accepted, the best state is still the start, so it supplies the expected
        // value. A single flipped spin would change the sum of the spins by 2 and show in the
        // trace.
        const double start = magnetization(rep.best_state.spins.data(), rep.best_state.spins.size());
        for (const double m : rep.magnetization_trace) CHECK(m == start);
    }
}

TEST_CASE("models refuse coefficients that are not finite, after the size checks") {
    for (const double bad : {kNaN, kInf, -kInf}) {
        REQUIRE_THROWS_MSG(DenseIsing({bad, 0.0}, {0, 1, 1, 0}, 2, 0.0), std::invalid_argument,
                           "DenseIsing h must be finite.");
        REQUIRE_THROWS_MSG(DenseIsing({0.0, 0.0}, {0, bad, bad, 0}, 2, 0.0), std::invalid_argument,
                           "DenseIsing J must be finite.");
        // The bad value sits on the diagonal here. Finite diagonal entries are ignored, but a
        // value that is not finite is refused even there.
        REQUIRE_THROWS_MSG(DenseIsing({0.0, 0.0}, {bad, 1, 1, 0}, 2, 0.0), std::invalid_argument,
                           "DenseIsing J must be finite.");
        REQUIRE_THROWS_MSG(DenseIsing({0.0, 0.0}, {0, 1, 1, 0}, 2, bad), std::invalid_argument,
                           "DenseIsing c must be finite.");
        REQUIRE_THROWS_MSG(SparseIsing({bad, 0.0}, {{0, 1, 1.0}}, 2, 0.0), std::invalid_argument,
                           "SparseIsing h must be finite.");
        REQUIRE_THROWS_MSG(SparseIsing({0.0, 0.0}, {{0, 1, bad}}, 2, 0.0), std::invalid_argument,
                           "SparseIsing edge values must be finite.");
        REQUIRE_THROWS_MSG(SparseIsing({0.0, 0.0}, {{0, 1, 1.0}}, 2, bad), std::invalid_argument,
                           "SparseIsing c must be finite.");
        REQUIRE_THROWS_MSG(QUBO(std::vector<double>{0, bad, 0, 0}, 2), std::invalid_argument,
                           "QUBO matrix must be finite.");
        REQUIRE_THROWS_MSG(QUBO(std::vector<QUBO::Entry>{{{0, 1}, bad}}, 2), std::invalid_argument,
                           "QUBO entry values must be finite.");
    }
    // The size checks come first.
    REQUIRE_THROWS_MSG(DenseIsing({kNaN}, {0, 1, 1, 0}, 2, kNaN), std::invalid_argument, "DenseIsing h size mismatch.");
    REQUIRE_THROWS_MSG(SparseIsing({kNaN, 0.0}, {{0, 5, kNaN}}, 2, 0.0), std::invalid_argument,
                       "SparseIsing edge index out of range.");
    // Finite entries whose sum overflows a cell.
    REQUIRE_THROWS_MSG(QUBO(std::vector<QUBO::Entry>{{{0, 1}, 1e308}, {{0, 1}, 1e308}}, 2), std::invalid_argument,
                       "QUBO matrix must be finite.");
    // Finite coefficients whose sums could overflow in a run.
    REQUIRE_THROWS_MSG(DenseIsing({1e308, 1e308}, {0, 0, 0, 0}, 2, 0.0), std::invalid_argument,
                       "DenseIsing coefficients are too large.");
    // Each row sums to 1.2e307, well below the largest double of about 1.8e308, so the limit
    // leaves headroom and does not wait for an actual overflow.
    REQUIRE_THROWS_MSG(DenseIsing({0.0, 0.0}, {0, 1.2e307, 1.2e307, 0}, 2, 0.0), std::invalid_argument,
                       "DenseIsing coefficients are too large.");
    // Repeated edges count together: each value is finite, but the two on this pair add up to
    // 2e308, beyond the range of a double.
    REQUIRE_THROWS_MSG(SparseIsing({0.0, 0.0}, {{0, 1, 1e308}, {0, 1, 1e308}}, 2, 0.0), std::invalid_argument,
                       "SparseIsing coefficients are too large.");
    REQUIRE_THROWS_MSG(SparseIsing({0.0, 0.0}, {}, 2, -1e308), std::invalid_argument,
                       "SparseIsing coefficients are too large.");
    // The diagonal's 1e308 would exceed the limit if it were counted, while the 1e306 terms alone
    // pass.
    CHECK(DenseIsing({1e306, 0.0}, {1e308, 1e306, 1e306, 1e308}, 2, 1e306).size() == 2);  // the diagonal is unused
    // A finite QUBO whose Ising form overflows cannot hand out an undefined model either.
    const QUBO huge(std::vector<double>{1e308, 1e308, 1e308, 1e308}, 2);
    // Each cell is finite, so the QUBO itself is accepted. The refusal comes from the DenseIsing
    // constructor once the conversion has produced a field that is not finite.
    REQUIRE_THROWS_MSG(huge.to_ising(), std::invalid_argument, "DenseIsing h must be finite.");
}

TEST_CASE("annealers refuse NaN betas and accept infinite ones") {
    const DenseIsing model = ferromagnet(4);
    // Building the schedule does not throw, so the NaN is caught by the annealers' constructors.
    const AnnealSchedule nan_schedule = AnnealSchedule::from_betas({0.1, kNaN});
    REQUIRE_THROWS_MSG(Annealer(model, nan_schedule), std::invalid_argument, "Schedule betas must not be NaN.");
    REQUIRE_THROWS_MSG(ReplicaAnnealer(model, nan_schedule, 2), std::invalid_argument,
                       "Schedule betas must not be NaN.");
    // Both arguments are bad here and in the next check. The schedule is judged before the replica
    // count, so its message is the one expected.
    REQUIRE_THROWS_MSG(ReplicaAnnealer(model, AnnealSchedule{}, 0), std::invalid_argument,
                       "Schedule must contain at least one beta.");
    REQUIRE_THROWS_MSG(ReplicaAnnealer(model, nan_schedule, 0), std::invalid_argument,
                       "Schedule betas must not be NaN.");
    REQUIRE_THROWS_MSG(ParallelTemperingAnnealer(model, {kNaN, 1.0}), std::invalid_argument,
                       "Parallel tempering betas must not be NaN.");
    REQUIRE_THROWS_MSG(ParallelTemperingAnnealer(model, {kNaN}), std::invalid_argument,
                       "Parallel tempering requires at least two betas.");

    const AnnealSchedule cold = AnnealSchedule::from_betas({0.5, kInf});
    Annealer a(model, cold);
    const AnnealResult r = a.run(2);
    CHECK(r.best_energy == model.energy(r.best_state.spins.data(), 4));
    ReplicaAnnealer ra(model, cold, 3);
    CHECK(std::isfinite(ra.run(2).global_best_energy));
    // Neighbouring rungs differ by an infinite beta, and infinity times an energy difference of 0
    // is NaN. The best energy must stay finite all the same.
    ParallelTemperingAnnealer pa(model, {kInf, 1.0, kInf});
    CHECK(std::isfinite(pa.run(2, 3).best_energy));
}

TEST_CASE("a stop asked before a run stops every driver, which stays usable and exact") {
    const DenseIsing model = ferromagnet(40);
    const AnnealSchedule schedule = AnnealSchedule::linear(0.1, 2.0, 5);
    // Returns true only if the run ends in Interrupted with the expected text. A run that
    // completes gives false, and other exceptions pass through. The scope ends with the lambda, so
    // later runs in the test are not stopped by this token.
    auto stopped = [](auto&& run) {
        StopToken token;
        token.request_stop();
        const StopScope scope(token);
        bool caught = false;
        try {
            run();
        } catch (const Interrupted& e) {
            caught = std::string(e.what()) == "Run interrupted.";
        }
        return caught;
    };

    Annealer a(model, schedule), fresh(model, schedule);
    CHECK(stopped([&] { a.run(1000); }));
    // The stopped run may have used random outputs, so both annealers are reseeded. Equal traces
    // then show that nothing else of the aborted run carried over.
    a.set_seed(9);
    fresh.set_seed(9);
    CHECK(a.run(3).energy_trace == fresh.run(3).energy_trace);

    for (std::size_t replicas : {1u, 7u, 40u}) {
        ReplicaAnnealer ra(model, schedule, replicas), rfresh(model, schedule, replicas);
        CHECK(stopped([&] { ra.run(1000); }));
        ra.set_seed(9);
        rfresh.set_seed(9);
        CHECK(ra.run(3).average_energy_trace == rfresh.run(3).average_energy_trace);
    }

    ParallelTemperingAnnealer pa(model, {0.1, 0.5, 1.0}), pfresh(model, {0.1, 0.5, 1.0});
    CHECK(stopped([&] { pa.run(1000, 10); }));
    pa.set_seed(9);
    pfresh.set_seed(9);
    CHECK(pa.run(3, 4).average_energy_trace == pfresh.run(3, 4).average_energy_trace);
}

TEST_CASE("a token's check runs on the installing thread only, and a quiet check changes nothing") {
    const DenseIsing model = ferromagnet(30);
    const AnnealSchedule schedule = AnnealSchedule::linear(0.1, 2.0, 4);
    ReplicaAnnealer plain(model, schedule, 9), watched(model, schedule, 9);
    plain.set_seed(4);
    watched.set_seed(4);

    const std::thread::id me = std::this_thread::get_id();
    // Atomic because the check would be running on worker threads in exactly the case this test is
    // meant to catch.
    std::atomic<bool> elsewhere{false};
    std::atomic<int> checks{0};
    StopToken quiet(
        [&] {
            if (std::this_thread::get_id() != me) elsewhere = true;
            ++checks;
            return false;
        },
        std::chrono::milliseconds(0));
    MultiAnnealResult with_token;
    {
        // The braces remove the token before the plain run starts, so the comparison is between a
        // watched run and an unwatched one.
        const StopScope scope(quiet);
        with_token = watched.run(200);
    }
    const MultiAnnealResult without = plain.run(200);
    CHECK(!elsewhere);
    // Without this the test would also pass if the check had never been called.
    CHECK(checks > 0);
    CHECK(with_token.average_energy_trace == without.average_energy_trace);
    CHECK(with_token.global_best_state.spins == without.global_best_state.spins);

    // A check that asks for the stop ends a run that would never end by itself.
    int calls = 0;
    // Asks for the stop on its third call. A plain int is enough, because the check runs on the
    // installing thread only.
    StopToken impatient([&] { return ++calls == 3; }, std::chrono::milliseconds(0));
    const StopScope scope(impatient);
    REQUIRE_THROWS_MSG(watched.run(std::size_t{1} << 62), Interrupted, "Run interrupted.");
    // Exactly three calls: once the check has asked for the stop, it is not consulted again.
    CHECK(calls == 3);
}

TEST_CASE("for_each_index_dynamic visits every index once and reports the first error") {
    std::vector<int> visits(23, 0);
    // No lock is needed if the loop keeps its promise, since each index touches only its own
    // element.
    for_each_index_dynamic(visits.size(), [&](std::size_t i) { ++visits[i]; });
    for (int v : visits) CHECK(v == 1);
    REQUIRE_THROWS_MSG(for_each_index_dynamic(30,
                                              [](std::size_t i) {
                                                  // With several threads, index 20 may fail earlier in
                                                  // time than index 4. The lower index is expected
                                                  // whatever the timing.
                                                  if (i == 4 || i == 20)
                                                      throw std::invalid_argument(i == 4 ? "index 4" : "index 20");
                                              }),
                       std::invalid_argument, "index 4");
}

TEST_CASE("a run mutex refuses a second lock by its holder and copies unlocked") {
    RunMutex m;
    {
        const std::lock_guard<RunMutex> held(m);
        // The mutex must recognise its holder and throw, because waiting here would block the
        // thread on itself forever.
        REQUIRE_THROWS_MSG(m.lock(), std::runtime_error, "This annealer is already running on this thread.");
        // The copy is taken while the original is held. Had it inherited the holder, its lock
        // would throw as the one above does.
        RunMutex copy(m);
        copy.lock();  // a fresh mutex
        copy.unlock();
        REQUIRE_THROWS_MSG(m.try_lock_for(std::chrono::milliseconds(1)), std::runtime_error,
                           "This annealer is already running on this thread.");
        // Another thread waits for its turn instead of failing.
        bool got = true;
        // got starts as true, so only the other thread's failed attempt can clear it. The join
        // keeps the lock held here during the whole 20 ms wait.
        std::thread other([&] { got = m.try_lock_for(std::chrono::milliseconds(20)); });
        other.join();
        CHECK(!got);
    }
    bool got = false;
    std::thread other([&] {
        got = m.try_lock_for(std::chrono::milliseconds(20));
        // The unlock belongs on this thread, which is the holder. Skipping it would leave the
        // mutex taken for the lock that follows the join.
        if (got) m.unlock();
    });
    other.join();
    CHECK(got);
    // The first thread can lock again, so its earlier hold and the refused attempts left no trace
    // of it as holder.
    m.lock();
    m.unlock();
}

TEST_CASE("a stop asked by another thread reaches every thread of a running region") {
    const DenseIsing model = ferromagnet(24);
    ReplicaAnnealer ra(model, AnnealSchedule::linear(0.1, 2.0, 3), 9);
    StopToken token;
    const StopScope scope(token);
    // The delay gives the run time to be under way, and the request comes from a thread that did
    // not install the token.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        token.request_stop();
    });
    // 2^62 sweeps would not finish in practice, so only the stop can end the run.
    REQUIRE_THROWS_MSG(ra.run(std::size_t{1} << 62), Interrupted, "Run interrupted.");
    // Joined before the token goes out of use. Destroying a std::thread that is still joinable
    // would terminate the program.
    stopper.join();

    // The dynamic loop hands the token on too: every item polls until stopped.
    std::atomic<int> started{0};
    REQUIRE_THROWS_MSG(for_each_index_dynamic(4,
                                              [&](std::size_t) {
                                                  ++started;
                                                  // The loop has no exit of its own, so a worker that
                                                  // did not receive the token would hang here.
                                                  for (;;) poll_stop();
                                              }),
                       Interrupted, "Run interrupted.");
    // The token is already stopped, so the loop may end before all four items have started. One is
    // all that can be relied on.
    CHECK(started >= 1);
}

TEST_CASE("a dense model refuses a coupling matrix asymmetric beyond rounding, after the value checks") {
    const char* asymmetric =
        "DenseIsing J must be symmetric: J[i][j] and J[j][i] differ by more than 1e-10 of the largest "
        "off-diagonal |J| for some i != j.";
    struct Case {
        std::vector<double> J;
        const char* message;  // nullptr: accepted
    };
    // The tolerance is 1e-10 * 1e6 = 1e-4 for the whole matrix. Next to the coupling 4, a
    // difference of 1e-3 is refused and 5e-5 accepted, though measured against 4 alone both would
    // be far too large. The step from 1e6 to the next lower double is about 1.2e-10 and passes
    // easily.
    const double big = 1e6;
    const Case cases[] = {
        {{0, 1, 0, 0}, asymmetric},  // an upper triangle
        {{0, 0, 1, 0}, asymmetric},
        {{0, 1, -1, 0}, asymmetric},
        // Relative to the largest coupling of the whole matrix, not of the pair.
        {{0, big, 3, big, 0, 4, 3, 4 + 1e-3, 0}, asymmetric},
        {{0, big, 3, big, 0, 4, 3, 4 + 5e-5, 0}, nullptr},
        {{0, big, 3, std::nextafter(big, 0.0), 0, 4, 3, 4, 0}, nullptr},
        {{5, 1, 1, -7}, nullptr},  // the diagonal is neither read nor compared
        {{0, 0, 0, 0}, nullptr},
        // A non-finite entry is reported as such whichever triangle holds it,
        // and too large coefficients as too large.
        {{0, kNaN, 1, 0}, "DenseIsing J must be finite."},
        {{0, 1, kInf, 0}, "DenseIsing J must be finite."},
        {{0, 1e308, -1e308, 0}, "DenseIsing coefficients are too large."},
    };
    for (const Case& c : cases) {
        const std::size_t n = c.J.size() == 4 ? 2 : 3;
        const std::vector<double> h(n, 0.0);
        if (c.message) {
            REQUIRE_THROWS_MSG(DenseIsing(h, c.J, n, 0.0), std::invalid_argument, c.message);
        } else {
            CHECK(DenseIsing(h, c.J, n, 0.0).size() == n);
        }
    }
    // The size checks come before all of them.
    REQUIRE_THROWS_MSG(DenseIsing({0.0, 0.0}, {0, 1, 0}, 2, 0.0), std::invalid_argument, "DenseIsing J size mismatch.");
}

TEST_CASE("a QUBO that is neither symmetric nor triangular gives a symmetric Ising model") {
    std::mt19937 g(5);
    std::normal_distribution<double> normal;
    const std::size_t n = 9;
    std::vector<double> Q(n * n);
    // Both entries of a pair are drawn independently, so the conversion has to combine Q[i][j]
    // with Q[j][i] to give equal couplings.
    for (double& q : Q) q = normal(g);
    const DenseIsing ising = QUBO(Q, n).to_ising();
    CHECK(ising.is_symmetric());
}

TEST_CASE("a continuous-time run refuses start spins other than +-1 and stays usable") {
    const DenseIsing model = ferromagnet(5);
    const SQASchedule schedule{{0.5, 1.0, 2.0}, {2.0, 1.0, 0.1}};
    CTPIMCAnnealer annealer(model, schedule, 1, 1);
    for (const spin_t bad : {spin_t{127}, spin_t{0}, spin_t{5}, spin_t{-128}}) {
        State start(5);
        start.spins[3] = bad;
        annealer.set_initial_state(start);  // refused when a run would use it
        REQUIRE_THROWS_MSG(annealer.run(1, 2), std::invalid_argument, "Initial state spins must be -1 or +1.");
    }
    // The run checks fixed before it come first.
    REQUIRE_THROWS_MSG(annealer.run(1, 0), std::invalid_argument, "reads must be > 0.");
    State start(5);
    start.spins = {1, -1, 1, -1, -1};
    annealer.set_initial_state(start);
    CTPIMCAnnealer fresh(model, schedule, 1, 1);
    fresh.set_initial_state(start);
    // Equal seeds and equal starts leave the refused runs as the only difference between the two
    // annealers, so the results must match exactly.
    annealer.set_seed(4);
    fresh.set_seed(4);
    const CTPIMCResult a = annealer.run(2, 3);
    const CTPIMCResult b = fresh.run(2, 3);
    CHECK(a.best_state.spins == b.best_state.spins && a.best_energy == b.best_energy);
    CHECK(a.best_energy == model.energy(a.best_state.spins.data(), 5));
}

TEST_CASE("the lattice mode refuses fields, temperatures and start patterns that make no run, after the fixed checks") {
    struct Case {
        int L;
        double beta, gamma;
        int initial_condition;
        std::size_t per_update, per_chain;
        const char* message;  // nullptr: accepted
    };
    const char* pattern = "initial_condition must be in 0 .. 5.";
    const Case cases[] = {
        {6, 1.0, kInf, 0, 1, 1, "gamma_over_J must be finite."},
        {6, 1.0, kNaN, 0, 1, 1, "gamma_over_J must be > 0."},
        {6, 1.0, 1.0, -1, 1, 1, pattern},
        {6, 1.0, 1.0, 6, 1, 1, pattern},
        {6, 1.0, 1.0, 99, 1, 1, pattern},
        {6, 1.0, 1.0, -2147483647 - 1, 1, 1, pattern},
        {6, 1.0, 1.0, 0, 1, 1, nullptr},
        {6, 1.0, 1.0, 5, 1, 1, nullptr},
        {6, 1e-300, 1e300, 3, 2, 2, nullptr},
        {6, 1e300, 1.0, 4, 1, 2, nullptr},
        {6, 1e10, 1e300, 0, 1, 1, "gamma_over_J * inv_temp_over_J must be finite."},
        {6, 1e-310, 1.0, 0, 1, 1, "inv_temp_over_J is too small: the lattice energies would lose their precision."},
        {6, 1e306, 1e-300, 0, 1, 1, "inv_temp_over_J is too large: the lattice energies would overflow."},
        {6, 1e308, 1e-300, 0, 1, 1, "inv_temp_over_J is too large: the lattice energies would overflow."},
        // The checks that were there before come first.
        {0, 1.0, kInf, -1, 1, 1, "Lperiodic must be > 0."},
        {6, 0.0, kInf, -1, 1, 1, "inv_temp_over_J must be > 0."},
        {6, 1.0, kInf, -1, 0, 1, "qubits_per_update and qubits_per_chain must be > 0."},
        {6, 1.0, kInf, 99, 2, 1, "qubits_per_chain must be >= qubits_per_update."},
        {6, 1.0, kInf, 99, 1, 1, "gamma_over_J must be finite."},
    };
    // In the table, NaN fails the "> 0" test while infinity passes it and meets the finiteness
    // test. Beta 1e-300 with gamma 1e300 is accepted because the product is 1, whereas 1e10 *
    // 1e300 overflows. 1e-310 lies below the smallest normal double, about 2.2e-308, so it holds
    // fewer significant bits.
    for (const Case& c : cases) {
        auto make = [&] {
            return CTPIMCAnnealer(c.L, c.beta, c.gamma, c.initial_condition, c.per_update, c.per_chain);
        };
        if (c.message) {
            REQUIRE_THROWS_MSG(make(), std::invalid_argument, c.message);
        } else {
            // Being accepted is not enough: the extreme but allowed values must also carry a short
            // run to finite energies.
            CTPIMCAnnealer annealer = make();
            annealer.set_seed(1);
            const CTPIMCResult r = annealer.run(1, 2);
            CHECK(std::isfinite(r.best_energy) && std::isfinite(r.energy_trace[0]));
        }
    }
}
