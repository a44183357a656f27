// The replica partition and the error hand-off of the parallel regions.

#include <stdexcept>
#include <vector>

#include "dravena/parallel.hpp"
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
