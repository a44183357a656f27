// Starting states: what the core accepts, where a run starts from them, and
// that clearing them gives back the random-start run exactly.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "dravena/dense_ising.hpp"
#include "dravena/parallel_tempering.hpp"
#include "dravena/replica_annealer.hpp"
#include "dravena/sqa_annealer.hpp"
#include "dravena/pathint/moves.hpp"
#include "dravena/sqa_parallel_tempering.hpp"
#include "harness.hpp"
#include "test_support.hpp"

using namespace dravena;
using namespace dravena::test;

namespace {

State make_state(std::vector<spin_t> spins) {
    State s;
    s.spins = std::move(spins);
    return s;
}

// Independent ferromagnetic pairs with fields: every configuration of aligned
// pairs is a strict single-flip minimum (a flip costs at least 1.2), so at a
// huge beta no move is ever accepted.
DenseIsing pairs() {
    const std::size_t n = 6;
    // With aligned spins the coupling contributes -1 to an up spin's local field, so flipping an
    // up spin of the last pair costs -2 * 1 * (0.4 - 1) = 1.2, the smallest cost in an aligned
    // state. The fields differ between pairs so that kA, kUp and kGround have different energies:
    // their field terms sum to 0.6, 1.4 and -1.4, while the coupling term is the same for all
    // three.
    std::vector<double> h{0.1, 0.1, 0.2, 0.2, 0.4, 0.4}, J(n * n, 0.0);
    for (std::size_t i = 0; i < n; i += 2) J[i * n + i + 1] = J[(i + 1) * n + i] = -1.0;
    return DenseIsing(h, J, n, 0.0);
}

const State kA = make_state({1, 1, -1, -1, 1, 1});
// All fields are positive, so the all-down state is the lowest aligned configuration.
const State kGround = make_state({-1, -1, -1, -1, -1, -1});
const State kUp = make_state({1, 1, 1, 1, 1, 1});

// Compares with exact equality, since equal seeds must reproduce a run bit for bit. The loop is
// bounded by a's replicas alone, so both runs must have been made with the same replica count.
bool same_run(const MultiAnnealResult& a, const MultiAnnealResult& b) {
    if (a.global_best_energy != b.global_best_energy || a.global_best_state.spins != b.global_best_state.spins ||
        a.average_energy_trace != b.average_energy_trace)
        return false;
    for (std::size_t r = 0; r < a.replicas.size(); ++r)
        if (a.replicas[r].energy_trace != b.replicas[r].energy_trace ||
            a.replicas[r].final_state.spins != b.replicas[r].final_state.spins)
            return false;
    return true;
}

}  // namespace

TEST_CASE("starting states are checked for count, length and values in that order") {
    const char* count = "Initial states must be one state or one per replica.";
    REQUIRE_THROWS_MSG(check_start_states({}, 3, 6, count), std::invalid_argument, count);
    // Two states are neither one shared start nor one for each of the three replicas.
    REQUIRE_THROWS_MSG(check_start_states({kA, kA}, 3, 6, count), std::invalid_argument, count);
    // The count is right here, so the check gets as far as the third state's length.
    REQUIRE_THROWS_MSG(check_start_states({kA, kA, make_state({1})}, 3, 6, count), std::invalid_argument,
                       "Initial state size mismatch.");
    REQUIRE_THROWS_MSG(check_start_states({make_state({1, 1, 0, 1, 1, 1})}, 3, 6, count), std::invalid_argument,
                       "Initial state spins must be -1 or +1.");
    // Accepted lists return without throwing: one state for all three replicas, one state each,
    // and a single state for a single replica.
    check_start_states({kA}, 3, 6, count);
    check_start_states({kA, kGround, kUp}, 3, 6, count);
    check_start_states({kA}, 1, 6, count);
}

TEST_CASE("a given start fills every slice of its replica") {
    SQAState state(3, 4, 6);
    given_start(state, {kA, kGround, kUp});
    const State* expected[] = {&kA, &kGround, &kUp};
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t k = 0; k < 4; ++k)
            CHECK(std::vector<spin_t>(state.slice_data(r, k), state.slice_data(r, k) + 6) == expected[r]->spins);
    // This call writes over the mixed starts above, so a slice it skipped in the first two
    // replicas would still hold a -1.
    given_start(state, {kUp});
    for (spin_t s : state.data) CHECK(s == 1);
}

TEST_CASE("frozen runs end where they started, and a start is the best") {
    const DenseIsing model = pairs();
    // At beta 1e6 a flip costing 1.2 has an acceptance factor of exp(-1.2e6), which underflows to
    // zero in double precision.
    ReplicaAnnealer replica(model, AnnealSchedule::from_betas({1e6, 1e6}), 3);
    replica.set_initial_states({kA, kGround, kUp});
    const MultiAnnealResult r = replica.run(4);
    CHECK(r.replicas[0].final_state.spins == kA.spins && r.replicas[1].final_state.spins == kGround.spins &&
          r.replicas[2].final_state.spins == kUp.spins);
    // Only the second replica ever holds kGround, so the best must have been taken from a start.
    CHECK(r.global_best_state.spins == kGround.spins);
    CHECK(r.global_best_energy == model.energy(kGround.spins.data(), 6));
    for (std::size_t k = 0; k < 3; ++k)
        CHECK(r.replicas[k].final_energy == model.energy(r.replicas[k].final_state.spins.data(), 6));

    SQAAnnealer sqa(model, SQASchedule::from_vectors({1e6, 1e6}, {0.5, 0.1}), 4, 2);
    // One start serves both replicas. The best must then be kUp although kGround is lower, because
    // neither replica can leave its start.
    sqa.set_initial_states({kUp});
    const SQAResult q = sqa.run(2, 1, 1);
    CHECK(q.final_states.size() == 2 && q.final_states[0].spins == kUp.spins && q.final_states[1].spins == kUp.spins);
    CHECK(q.best_state.spins == kUp.spins && q.best_energy == model.energy(kUp.spins.data(), 6));

    // Without exchanges the rungs keep their own starts.
    SQAParallelTemperingAnnealer ladder(model, {1e6, 2e6, 3e6}, {0.5, 0.2, 0.1}, 3);
    ladder.set_initial_states({kUp, kA, kGround});
    const SQAParallelTemperingResult l = ladder.run(1, 1, 3, 10, 1);
    CHECK(l.final_states[0].spins == kUp.spins && l.final_states[1].spins == kA.spins &&
          l.final_states[2].spins == kGround.spins);
    // The lowest state sits on the last rung, so the best has to be gathered across all rungs.
    CHECK(l.best_state.spins == kGround.spins);
}

TEST_CASE("a run after clearing the starting states equals a fresh annealer's run") {
    const DenseIsing model = random_dense(9, 4);
    const AnnealSchedule schedule = AnnealSchedule::linear(0.1, 2.0, 6);
    ReplicaAnnealer used(model, schedule, 5), fresh(model, schedule, 5);
    used.set_initial_states({make_state({1, -1, 1, -1, 1, -1, 1, -1, 1})});
    used.set_seed(31);
    const MultiAnnealResult from_start = used.run(2);
    used.clear_initial_states();
    // The first run has consumed random numbers, so both annealers are reseeded to begin the
    // compared runs at the same point of the stream.
    used.set_seed(31);
    fresh.set_seed(31);
    const MultiAnnealResult cleared = used.run(2);
    CHECK(same_run(cleared, fresh.run(2)));
    // Guards the check above: with the same seed, the given start must have changed the run, or
    // clearing it would prove nothing.
    CHECK(!same_run(cleared, from_start));

    ParallelTemperingAnnealer pt_used(model, {0.3, 1.0, 2.0}), pt_fresh(model, {0.3, 1.0, 2.0});
    pt_used.set_initial_states({make_state({1, 1, 1, 1, 1, 1, 1, 1, 1})});
    pt_used.run(1, 3);
    pt_used.clear_initial_states();
    // Neither annealer was given a seed at construction and one has already run, so both get the
    // same seed just before the comparison.
    pt_used.set_seed(5);
    pt_fresh.set_seed(5);
    const ParallelTemperingResult a = pt_used.run(2, 6), b = pt_fresh.run(2, 6);
    CHECK(a.average_energy_trace == b.average_energy_trace && a.best_state.spins == b.best_state.spins);
}
