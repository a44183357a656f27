// The replica partition and the error hand-off of the parallel regions.

#include <omp.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dravena/core/parallel.hpp"
#include "harness.hpp"

using namespace dravena;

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

TEST_CASE("a run team hands every step's blocks out once, shared or on the calling thread") {
    // Steps heavy enough to share (each item sleeps a little) and steps too
    // light to share, interleaved: every item of every step is visited once.
    constexpr std::size_t kItems = 7;
    constexpr std::size_t kSteps = 40;
    std::vector<int> visits(kItems * kSteps, 0);
    with_run_team(kItems, 1e9, [&] {
        for (std::size_t step = 0; step < kSteps; ++step) {
            const bool heavy = step % 3 != 0;
            for_each_replica_block(kItems, [&](std::size_t begin, std::size_t end) {
                for (std::size_t r = begin; r < end; ++r) {
                    ++visits[step * kItems + r];
                    if (heavy) {
                        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
                        while (std::chrono::steady_clock::now() < until) {
                        }
                    }
                }
            });
        }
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
                const auto until = std::chrono::steady_clock::now() + pause;
                while (std::chrono::steady_clock::now() < until) {
                }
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
