// Stopping runs, refusing undefined inputs, and the acceptance rule for
// undefined energy changes.

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dravena/annealer.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/interrupt.hpp"
#include "dravena/parallel.hpp"
#include "dravena/parallel_tempering.hpp"
#include "dravena/qubo.hpp"
#include "dravena/replica_annealer.hpp"
#include "dravena/sparse_ising.hpp"
#include "harness.hpp"

using namespace dravena;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Every energy and every change is undefined.
class Undefined : public Hamiltonian {
public:
    explicit Undefined(std::size_t n) : n_(n) {}
    double energy(const spin_t*, std::size_t) const override { return kNaN; }
    double delta_energy(const spin_t*, std::size_t, std::size_t) const override { return kNaN; }
    std::size_t size() const override { return n_; }

private:
    std::size_t n_;
};

DenseIsing ferromagnet(std::size_t n) {
    std::vector<double> J(n * n, -1.0);
    for (std::size_t i = 0; i < n; ++i) J[i * n + i] = 0.0;
    return DenseIsing(std::vector<double>(n, 0.25), std::move(J), n, 0.0);
}

}  // namespace

TEST_CASE("an undefined energy change is never accepted") {
    Undefined model(7);
    Annealer a(model, AnnealSchedule::from_betas({0.0, 1.0}));
    a.set_seed(2);
    StateTraceObserver obs;
    const AnnealResult r = a.run(3, &obs);
    for (const State& s : obs.state_trace) CHECK(s.spins == obs.state_trace[0].spins);
    CHECK(r.best_state.spins == obs.state_trace[0].spins);

    ReplicaAnnealer ra(model, AnnealSchedule::from_betas({0.0, 1.0, 1e300}), 5);
    ra.set_seed(2);
    for (const ReplicaResult& rep : ra.run(2).replicas) {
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
    REQUIRE_THROWS_MSG(DenseIsing({kNaN}, {0, 1, 1, 0}, 2, kNaN), std::invalid_argument,
                       "DenseIsing h size mismatch.");
    REQUIRE_THROWS_MSG(SparseIsing({kNaN, 0.0}, {{0, 5, kNaN}}, 2, 0.0), std::invalid_argument,
                       "SparseIsing edge index out of range.");
    // Finite entries whose sum overflows a cell.
    REQUIRE_THROWS_MSG(QUBO(std::vector<QUBO::Entry>{{{0, 1}, 1e308}, {{0, 1}, 1e308}}, 2), std::invalid_argument,
                       "QUBO matrix must be finite.");
    // Finite coefficients whose sums could overflow in a run.
    REQUIRE_THROWS_MSG(DenseIsing({1e308, 1e308}, {0, 0, 0, 0}, 2, 0.0), std::invalid_argument,
                       "DenseIsing coefficients are too large.");
    REQUIRE_THROWS_MSG(DenseIsing({0.0, 0.0}, {0, 1.2e307, 1.2e307, 0}, 2, 0.0), std::invalid_argument,
                       "DenseIsing coefficients are too large.");
    REQUIRE_THROWS_MSG(SparseIsing({0.0, 0.0}, {{0, 1, 1e308}, {0, 1, 1e308}}, 2, 0.0), std::invalid_argument,
                       "SparseIsing coefficients are too large.");
    REQUIRE_THROWS_MSG(SparseIsing({0.0, 0.0}, {}, 2, -1e308), std::invalid_argument,
                       "SparseIsing coefficients are too large.");
    CHECK(DenseIsing({1e306, 0.0}, {1e308, 1e306, 1e306, 1e308}, 2, 1e306).size() == 2);  // the diagonal is unused
    // A finite QUBO whose Ising form overflows cannot hand out an undefined model either.
    const QUBO huge(std::vector<double>{1e308, 1e308, 1e308, 1e308}, 2);
    REQUIRE_THROWS_MSG(huge.to_ising(), std::invalid_argument, "DenseIsing h must be finite.");
}

TEST_CASE("annealers refuse NaN betas and accept infinite ones") {
    const DenseIsing model = ferromagnet(4);
    const AnnealSchedule nan_schedule = AnnealSchedule::from_betas({0.1, kNaN});
    REQUIRE_THROWS_MSG(Annealer(model, nan_schedule), std::invalid_argument, "Schedule betas must not be NaN.");
    REQUIRE_THROWS_MSG(ReplicaAnnealer(model, nan_schedule, 2), std::invalid_argument,
                       "Schedule betas must not be NaN.");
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
    ParallelTemperingAnnealer pa(model, {kInf, 1.0, kInf});
    CHECK(std::isfinite(pa.run(2, 3).best_energy));
}

TEST_CASE("a stop asked before a run stops every driver, which stays usable and exact") {
    const DenseIsing model = ferromagnet(40);
    const AnnealSchedule schedule = AnnealSchedule::linear(0.1, 2.0, 5);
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
        const StopScope scope(quiet);
        with_token = watched.run(200);
    }
    const MultiAnnealResult without = plain.run(200);
    CHECK(!elsewhere);
    CHECK(checks > 0);
    CHECK(with_token.average_energy_trace == without.average_energy_trace);
    CHECK(with_token.global_best_state.spins == without.global_best_state.spins);

    // A check that asks for the stop ends a run that would never end by itself.
    int calls = 0;
    StopToken impatient([&] { return ++calls == 3; }, std::chrono::milliseconds(0));
    const StopScope scope(impatient);
    REQUIRE_THROWS_MSG(watched.run(std::size_t{1} << 62), Interrupted, "Run interrupted.");
    CHECK(calls == 3);
}

TEST_CASE("for_each_index_dynamic visits every index once and reports the first error") {
    std::vector<int> visits(23, 0);
    for_each_index_dynamic(visits.size(), [&](std::size_t i) { ++visits[i]; });
    for (int v : visits) CHECK(v == 1);
    REQUIRE_THROWS_MSG(for_each_index_dynamic(30,
                                              [](std::size_t i) {
                                                  if (i == 4 || i == 20) throw std::invalid_argument(
                                                      i == 4 ? "index 4" : "index 20");
                                              }),
                       std::invalid_argument, "index 4");
}

TEST_CASE("a run mutex refuses a second lock by its holder and copies unlocked") {
    RunMutex m;
    {
        const std::lock_guard<RunMutex> held(m);
        REQUIRE_THROWS_MSG(m.lock(), std::runtime_error, "This annealer is already running on this thread.");
        RunMutex copy(m);
        copy.lock();  // a fresh mutex
        copy.unlock();
        REQUIRE_THROWS_MSG(m.try_lock_for(std::chrono::milliseconds(1)), std::runtime_error,
                           "This annealer is already running on this thread.");
        // Another thread waits for its turn instead of failing.
        bool got = true;
        std::thread other([&] { got = m.try_lock_for(std::chrono::milliseconds(20)); });
        other.join();
        CHECK(!got);
    }
    bool got = false;
    std::thread other([&] {
        got = m.try_lock_for(std::chrono::milliseconds(20));
        if (got) m.unlock();
    });
    other.join();
    CHECK(got);
    m.lock();
    m.unlock();
}

TEST_CASE("a stop asked by another thread reaches every thread of a running region") {
    const DenseIsing model = ferromagnet(24);
    ReplicaAnnealer ra(model, AnnealSchedule::linear(0.1, 2.0, 3), 9);
    StopToken token;
    const StopScope scope(token);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        token.request_stop();
    });
    REQUIRE_THROWS_MSG(ra.run(std::size_t{1} << 62), Interrupted, "Run interrupted.");
    stopper.join();

    // The dynamic loop hands the token on too: every item polls until stopped.
    std::atomic<int> started{0};
    REQUIRE_THROWS_MSG(for_each_index_dynamic(4,
                                              [&](std::size_t) {
                                                  ++started;
                                                  for (;;) poll_stop();
                                              }),
                       Interrupted, "Run interrupted.");
    CHECK(started >= 1);
}
