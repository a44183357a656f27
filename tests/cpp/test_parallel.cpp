// The replica partition and the error hand-off of the parallel regions.

#include <omp.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dravena/core/parallel.hpp"
#include "harness.hpp"

using namespace dravena;

namespace {
// Work of a given length, as an item's would be: a sleep would give the core away.
void spin_for(std::chrono::microseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
    }
}
}  // namespace

TEST_CASE("static blocks are contiguous, cover every replica once, larger blocks first") {
    for (std::size_t count : {0u, 1u, 2u, 5u, 7u, 64u}) {
        for (std::size_t threads : {1u, 2u, 3u, 8u}) {
            std::size_t next = 0;
            for (std::size_t t = 0; t < threads; ++t) {
                const ReplicaBlock b = static_block(count, threads, t);
                CHECK(b.begin == next);
                const std::size_t size = b.end - b.begin;
                CHECK(size == count / threads + (t < count % threads ? 1 : 0));
                next = b.end;
            }
            CHECK(next == count);
        }
    }
}

TEST_CASE("for_each_replica visits every replica once") {
    std::vector<int> visits(37, 0);
    for_each_replica(visits.size(), [&](std::size_t r) { ++visits[r]; });
    for (int v : visits) CHECK(v == 1);
}

TEST_CASE("an error inside a region reaches the caller, lowest replica first") {
    REQUIRE_THROWS_MSG(for_each_replica(40,
                                        [](std::size_t r) {
                                            if (r == 3) throw std::invalid_argument("replica 3");
                                            if (r == 30) throw std::invalid_argument("replica 30");
                                        }),
                       std::invalid_argument, "replica 3");
}

namespace {

struct Lanes {
    std::vector<std::uint32_t> order, start;
    std::vector<std::vector<std::uint32_t>> of() const {
        std::vector<std::vector<std::uint32_t>> lanes(start.size() - 1);
        for (std::size_t l = 0; l + 1 < start.size(); ++l)
            lanes[l].assign(order.begin() + start[l], order.begin() + start[l + 1]);
        return lanes;
    }
};

Lanes longest_first(const std::vector<double>& costs, std::size_t lanes) {
    Lanes out{std::vector<std::uint32_t>(costs.size()), std::vector<std::uint32_t>(lanes + 1)};
    detail::longest_first_lanes(costs.data(), costs.size(), lanes, out.order.data(), out.start.data());
    return out;
}

// Runs `steps` jobs of `items` items on a run team, work(step, item) for each
// item; how often each (step, item) ran, step by step.
template <class Work>
std::vector<int> visits_of(std::size_t items, std::size_t steps, Work work) {
    std::vector<int> visits(items * steps, 0);
    with_run_team(items, 1e9, [&] {
        for (std::size_t step = 0; step < steps; ++step)
            for_each_replica_block(items, [&](std::size_t begin, std::size_t end) {
                for (std::size_t r = begin; r < end; ++r) {
                    work(step, r);
                    ++visits[step * items + r];
                }
            });
    });
    return visits;
}

}  // namespace

TEST_CASE("items split by cost: the costliest first, each to the least loaded lane") {
    using L = std::vector<std::vector<std::uint32_t>>;
    struct Case {
        std::vector<double> costs;
        std::size_t lanes;
        L expected;
    };
    const std::vector<Case> cases = {
        // A ladder whose costs fall along it: the static blocks would give
        // 1.9 against 1.5, the best split is 1.7 against 1.7.
        {{1.0, 0.9, 0.8, 0.7}, 2, L{{0, 3}, {1, 2}}},
        // The costliest rung last (a ladder the other way round): alone on
        // one thread, the others together (1.27 against 1.49).
        {{0.44, 0.45, 0.60, 1.27}, 2, L{{3}, {2, 1, 0}}},
        // One rung costlier than all others together.
        {{5.0, 1.0, 1.0, 1.0}, 2, L{{0}, {1, 2, 3}}},
        // Equal costs: ties in index order, round the lanes.
        {{2.0, 2.0, 2.0, 2.0}, 2, L{{0, 2}, {1, 3}}},
        {{3.0, 1.0, 2.0, 2.0, 1.0}, 3, L{{0}, {2, 1}, {3, 4}}},
        // More lanes than items: the last lanes stay empty.
        {{1.0, 3.0}, 3, L{{1}, {0}, {}}},
        {{}, 2, L{{}, {}}},
    };
    for (const Case& c : cases) {
        const Lanes lanes = longest_first(c.costs, c.lanes);
        CHECK(lanes.of() == c.expected);
        CHECK(lanes.start.front() == 0);
        CHECK(lanes.start.back() == c.costs.size());
    }
}

TEST_CASE("a split by cost covers every item once, and is never longer than the static blocks for four items") {
    // Costs drawn from a fixed generator: each item lands in one lane, lanes
    // run costliest first, and for up to four items on two lanes the split
    // is the best one (checked against every subset).
    std::uint64_t state = 12345;
    auto draw = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return 0.1 + static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t count = 1 + static_cast<std::size_t>(trial % 9);
        const std::size_t lanes = 2 + static_cast<std::size_t>(trial % 3);
        std::vector<double> costs(count);
        for (double& c : costs) c = draw();
        const Lanes split = longest_first(costs, lanes);
        std::vector<int> seen(count, 0);
        for (const auto& lane : split.of()) {
            for (std::size_t k = 0; k < lane.size(); ++k) {
                ++seen[lane[k]];
                if (k > 0) CHECK(costs[lane[k - 1]] >= costs[lane[k]]);
            }
        }
        for (int s : seen) CHECK(s == 1);
        const double made = detail::lanes_makespan(costs.data(), lanes, split.order.data(), split.start.data());
        std::vector<std::uint32_t> order(count), start(lanes + 1);
        detail::static_lanes(count, lanes, order.data(), start.data());
        const double blocks = detail::lanes_makespan(costs.data(), lanes, order.data(), start.data());
        if (lanes == 2 && count <= 4) {
            double best = INFINITY;
            for (unsigned mask = 0; mask < (1u << count); ++mask) {
                double a = 0.0, b = 0.0;
                for (std::size_t i = 0; i < count; ++i) ((mask >> i) & 1u ? a : b) += costs[i];
                best = std::min(best, std::max(a, b));
            }
            CHECK(made <= best * (1.0 + 1e-12));
            CHECK(made <= blocks);
        }
    }
}

TEST_CASE("a run team split by measured costs runs every item once, also while a thread is held up") {
    // Items of very unequal cost, the costliest last (the static blocks put
    // it with another), and which one is costliest changes half way: the
    // lanes follow the times, and the last thread stalls now and then, so
    // that the others steal from its lane. No item runs twice or is lost.
    constexpr std::size_t kItems = 4;
    constexpr std::size_t kSteps = 60;
    const std::vector<int> visits = visits_of(kItems, kSteps, [](std::size_t step, std::size_t r) {
        const std::size_t costly = step < kSteps / 2 ? kItems - 1 : 1;
        const bool last = current_thread() + 1 == current_team_size() && current_team_size() > 1;
        auto pause = std::chrono::microseconds(r == costly ? 300 : 60);
        if (last && step % 7 == 3) pause += std::chrono::microseconds(2000);
        spin_for(pause);
    });
    for (int v : visits) CHECK(v == 1);
}

TEST_CASE("a run team hands every step's blocks out once, shared or on the calling thread") {
    // Steps heavy enough to share (each item sleeps a little) and steps too
    // light to share, interleaved: every item of every step is visited once.
    constexpr std::size_t kItems = 7;
    constexpr std::size_t kSteps = 40;
    const std::vector<int> visits = visits_of(kItems, kSteps, [](std::size_t step, std::size_t) {
        if (step % 3 != 0) spin_for(std::chrono::microseconds(30));
    });
    for (int v : visits) CHECK(v == 1);
}

TEST_CASE("a run team runs every item once while one of its threads is held up") {
    // The last thread stalls on the first item it takes at every other step:
    // the rest of its block goes to the others, from the back, and no item
    // runs twice or is lost, whatever thread ends up with it.
    constexpr std::size_t kItems = 9;
    constexpr std::size_t kSteps = 30;
    std::vector<int> visits(kItems * kSteps, 0);
    std::vector<std::size_t> width(kItems * kSteps, 0);
    with_run_team(kItems, 1e9, [&] {
        for (std::size_t step = 0; step < kSteps; ++step) {
            bool stalled = false;
            for_each_replica_block(kItems, [&](std::size_t begin, std::size_t end) {
                const bool last = current_thread() + 1 == current_team_size() && current_team_size() > 1;
                const auto pause = std::chrono::microseconds(last && step % 2 == 1 && !stalled ? 3000 : 40);
                if (last) stalled = true;
                spin_for(pause);
                for (std::size_t r = begin; r < end; ++r) {
                    ++visits[step * kItems + r];
                    width[step * kItems + r] = end - begin;
                }
            });
        }
    });
    for (int v : visits) CHECK(v == 1);
    // A step is handed out item by item, or whole on the calling thread.
    for (std::size_t step = 0; step < kSteps; ++step)
        for (std::size_t r = 0; r < kItems; ++r)
            CHECK(width[step * kItems + r] == 1 || width[step * kItems + r] == kItems);
}

TEST_CASE("a run team reports the lowest failing block and lets its threads go") {
    std::vector<int> after(5, 0);
    REQUIRE_THROWS_MSG(with_run_team(5, 1e9,
                                     [&] {
                                         for_each_replica_block(5, [](std::size_t begin, std::size_t end) {
                                             for (std::size_t r = begin; r < end; ++r)
                                                 if (r == 1 || r == 4)
                                                     throw std::invalid_argument("item " + std::to_string(r));
                                         });
                                     }),
                       std::invalid_argument, "item 1");
    // The team is gone; a new run works as before.
    with_run_team(5, 1e9, [&] { for_each_replica(5, [&](std::size_t r) { ++after[r]; }); });
    for (int v : after) CHECK(v == 1);
}

TEST_CASE("a run too small to share runs its steps inline, without a team") {
    std::vector<std::size_t> teams;
    with_run_team(8, 10.0, [&] {
        for_each_replica_block(8, [&](std::size_t, std::size_t) { teams.push_back(current_team_size()); });
    });
    CHECK(teams.size() == 1);
    CHECK(teams.front() == 1);
}

TEST_CASE("a stop asked while the calling thread has no item left reaches the other threads") {
    // Only the calling thread runs the token's check. It takes one short item
    // (or none) and the other threads' items last until the stop reaches them,
    // or five seconds.
    if (omp_get_max_threads() < 2) return;
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> asked{false};
    StopToken token([&] { return asked.load(); }, std::chrono::milliseconds(1));
    const StopScope scope(token);
    std::thread asker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        asked = true;
    });
    const Clock::time_point start = Clock::now();
    std::atomic<int> cut{0}, elsewhere{0};
    bool interrupted = false;
    try {
        for_each_index_dynamic(8, [&](std::size_t) {
            if (current_thread() == 0) {
                // Short, but not before another thread has an item.
                while (elsewhere.load() == 0 && Clock::now() - start < std::chrono::seconds(1))
                    std::this_thread::yield();
                return;
            }
            ++elsewhere;
            while (Clock::now() - start < std::chrono::seconds(5)) {
                try {
                    poll_stop();
                } catch (const Interrupted&) {
                    ++cut;
                    throw;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    } catch (const Interrupted&) {
        interrupted = true;
    }
    asker.join();
    CHECK(interrupted);
    CHECK(cut.load() > 0);
    CHECK(Clock::now() - start < std::chrono::seconds(4));
}

namespace {

// What for_each_in_turns did with each item: the steps it ran, in order, and
// how often it was opened and closed.
struct TurnLog {
    std::vector<std::vector<std::size_t>> steps;
    std::vector<int> opened, closed;
    explicit TurnLog(std::size_t count) : steps(count), opened(count, 0), closed(count, 0) {}
};

struct TurnItem {
    std::size_t index;
};

}  // namespace

TEST_CASE("items in turns run every step once and in order, then close once") {
    // Counts below, at and above two per thread, turns of one step to more
    // than the whole run, and a thread that stalls now and then so that items
    // change hands.
    for (std::size_t count : {1u, 2u, 3u, 4u, 5u, 9u, 17u}) {
        for (std::size_t steps : {1u, 7u, 40u}) {
            for (std::size_t turn : {0u, 1u, 3u, 100u}) {
                TurnLog log(count);
                for_each_in_turns(
                    count, steps, turn,
                    [&](std::size_t i) {
                        ++log.opened[i];
                        return TurnItem{i};
                    },
                    [&](TurnItem& item, std::size_t from, std::size_t to) {
                        for (std::size_t s = from; s < to; ++s) {
                            const bool last = current_thread() + 1 == current_team_size() && current_team_size() > 1;
                            spin_for(std::chrono::microseconds(last && s % 5 == 2 ? 300 : 10));
                            log.steps[item.index].push_back(s);
                        }
                        return to;
                    },
                    [&](const TurnItem& item, std::size_t i) {
                        CHECK(item.index == i);
                        ++log.closed[i];
                    });
                for (std::size_t i = 0; i < count; ++i) {
                    CHECK(log.opened[i] == 1);
                    CHECK(log.closed[i] == 1);
                    std::vector<std::size_t> in_order(steps);
                    for (std::size_t s = 0; s < steps; ++s) in_order[s] = s;
                    CHECK(log.steps[i] == in_order);
                }
            }
        }
    }
}

TEST_CASE("an item that ends early in turns is closed there and not taken up again") {
    // Odd items stop at step 5 (a finish asked), whatever the turn.
    for (std::size_t turn : {1u, 2u, 4u}) {
        TurnLog log(6);
        for_each_in_turns(
            6, 20, turn, [&](std::size_t i) { return TurnItem{i}; },
            [&](TurnItem& item, std::size_t from, std::size_t to) {
                for (std::size_t s = from; s < to; ++s) {
                    if (item.index % 2 == 1 && s == 5) return s;
                    log.steps[item.index].push_back(s);
                }
                return to;
            },
            [&](const TurnItem&, std::size_t i) { ++log.closed[i]; });
        for (std::size_t i = 0; i < 6; ++i) {
            CHECK(log.closed[i] == 1);
            CHECK(log.steps[i].size() == (i % 2 == 1 ? 5u : 20u));
        }
    }
}

TEST_CASE("items in turns report the lowest failing item and let their threads go") {
    REQUIRE_THROWS_MSG(for_each_in_turns(
                           5, 10, 1, [](std::size_t i) { return TurnItem{i}; },
                           [](TurnItem& item, std::size_t from, std::size_t to) {
                               if ((item.index == 1 || item.index == 4) && to > 3)
                                   throw std::invalid_argument("item " + std::to_string(item.index));
                               return to;
                           },
                           [](const TurnItem&, std::size_t) {}),
                       std::invalid_argument, "item 1");
    REQUIRE_THROWS_MSG(
        for_each_in_turns(
            3, 10, 1,
            [](std::size_t i) {
                if (i == 2) throw std::length_error("cannot open 2");
                return TurnItem{i};
            },
            [](TurnItem&, std::size_t, std::size_t to) { return to; }, [](const TurnItem&, std::size_t) {}),
        std::length_error, "cannot open 2");
    TurnLog log(4);
    for_each_in_turns(
        4, 3, 1, [](std::size_t i) { return TurnItem{i}; }, [](TurnItem&, std::size_t, std::size_t to) { return to; },
        [&](const TurnItem&, std::size_t i) { ++log.closed[i]; });
    for (int c : log.closed) CHECK(c == 1);
}
