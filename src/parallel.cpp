#include "dravena/parallel.hpp"

#include <omp.h>

namespace dravena {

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
    const std::size_t begin = thread * base + (thread < extra ? thread : extra);
    return {begin, begin + base + (thread < extra ? 1 : 0)};
}

void ReplicaErrors::rethrow_if_any() const {
    if (error_) std::rethrow_exception(error_);
}

}  // namespace dravena
