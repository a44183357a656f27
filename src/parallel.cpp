/*
 * Supports OpenMP work over replicas: it splits them into contiguous blocks, carries an exception
 * out of a parallel region, and reports in a forked child that regions are no longer usable there.
 */
#include "dravena/parallel.hpp"

#include <omp.h>
#include <pthread.h>

#include <atomic>

namespace dravena {

namespace {

std::atomic<bool> forked_child{false};

void after_fork_in_child() noexcept { forked_child.store(true, std::memory_order_relaxed); }

// Registered when the library is loaded, hence before any region could have
// started the runtime's threads.
const int fork_handler_registered = pthread_atfork(nullptr, nullptr, &after_fork_in_child);

}  // namespace

bool parallel_regions_usable() noexcept {
    (void)fork_handler_registered;
    return !forked_child.load(std::memory_order_relaxed);
}

// Call from a catch handler, where current_exception is set. The lowest recorded replica index
// wins, so the error rethrown later does not depend on thread timing.
void ReplicaErrors::record(std::size_t replica) noexcept {
#pragma omp critical(dravena_replica_errors)
    {
        if (replica < replica_) {
            replica_ = replica;
            error_ = std::current_exception();
        }
    }
}

std::size_t current_team_size() { return static_cast<std::size_t>(omp_get_num_threads()); }
std::size_t current_thread() { return static_cast<std::size_t>(omp_get_thread_num()); }

ReplicaBlock static_block(std::size_t count, std::size_t threads, std::size_t thread) {
    const std::size_t base = count / threads;
    const std::size_t extra = count % threads;  // the first `extra` threads take one more
    // Ten replicas on four threads give base 2 and extra 2, hence blocks [0,3), [3,6), [6,8) and
    // [8,10).
    const std::size_t begin = thread * base + (thread < extra ? thread : extra);
    return {begin, begin + base + (thread < extra ? 1 : 0)};
}

void ReplicaErrors::rethrow_if_any() const {
    if (error_) std::rethrow_exception(error_);
}

}  // namespace dravena
