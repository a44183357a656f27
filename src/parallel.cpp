#include "dravena/parallel.hpp"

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

void ReplicaErrors::rethrow_if_any() const {
    if (error_) std::rethrow_exception(error_);
}

}  // namespace dravena
