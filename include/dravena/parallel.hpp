#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include "dravena/interrupt.hpp"

namespace dravena {

// Collects the error of the lowest-numbered failing replica inside a parallel
// region, so that it can be rethrown on the calling thread: exceptions must not
// cross an OpenMP region, and the lowest index keeps the report deterministic.
class ReplicaErrors {
public:
    void record(std::size_t replica) noexcept;  // call from a catch block
    void rethrow_if_any() const;

private:
    std::exception_ptr error_;
    std::size_t replica_ = SIZE_MAX;
};

// The OpenMP team as seen from inside a parallel region.
std::size_t current_team_size();
std::size_t current_thread();

// False in a child process forked after this process used OpenMP: the
// runtime's thread pool does not survive fork, and a region would wait for
// ever on threads that no longer exist, so regions there run on the calling
// thread alone. Results do not depend on the number of threads anyway. Every
// parallel region of the library carries `if (parallel_regions_usable())`.
bool parallel_regions_usable() noexcept;

// The contiguous block of replicas that thread `thread` of `threads` owns
// under the default static partition: contiguous blocks, the first
// count mod threads threads taking one replica more.
struct ReplicaBlock {
    std::size_t begin;
    std::size_t end;
};
ReplicaBlock static_block(std::size_t count, std::size_t threads, std::size_t thread);

// One OpenMP region in which each thread receives its whole block of
// replicas, body(begin, end), so that it can advance several of them together.
// A single replica runs without a team. Errors thrown by a block are rethrown
// on the calling thread afterwards, the lowest block first. Every thread polls
// the stop token of the calling thread.
template <class Body>
void for_each_replica_block(std::size_t count, Body&& body) {
    ReplicaErrors errors;
    StopToken* const stop = current_stop_token();
#pragma omp parallel if (count > 1 && parallel_regions_usable())
    {
        const SharedStopScope shared_stop(stop);
        const ReplicaBlock block = static_block(count, current_team_size(), current_thread());
        try {
            if (block.begin < block.end) body(block.begin, block.end);
        } catch (...) {
            errors.record(block.begin);
        }
    }
    errors.rethrow_if_any();
}

// Runs body(r) for every replica r < count in one OpenMP region, with the
// default static partition (contiguous blocks, the first count mod T threads
// taking one more). A single replica runs without a team. Each replica must
// touch only its own state; the first error, in replica order, is rethrown on
// the calling thread afterwards.
template <class Body>
void for_each_replica(std::size_t count, Body&& body) {
    for_each_replica_block(count, [&body](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) body(r);
    });
}

// Runs body(i) for every i < count, handing indices to the threads one at a
// time as they become free (for items of unequal cost). Errors and the stop
// token are handled as in for_each_replica_block; the first error in index
// order is rethrown.
template <class Body>
void for_each_index_dynamic(std::size_t count, Body&& body) {
    ReplicaErrors errors;
    StopToken* const stop = current_stop_token();
#pragma omp parallel if (count > 1 && parallel_regions_usable())
    {
        const SharedStopScope shared_stop(stop);
#pragma omp for schedule(dynamic, 1)
        for (std::size_t i = 0; i < count; ++i) {
            try {
                body(i);
            } catch (...) {
                errors.record(i);
            }
        }
    }
    errors.rethrow_if_any();
}

}  // namespace dravena
