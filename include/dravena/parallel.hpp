#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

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

// Runs body(r) for every replica r < count in one OpenMP region, with the
// default static partition (contiguous blocks, the first count mod T threads
// taking one more). A single replica runs without a team. Each replica must
// touch only its own state; whatever it throws is rethrown here afterwards.
template <class Body>
void for_each_replica(std::size_t count, Body&& body) {
    ReplicaErrors errors;
    const std::int64_t total = static_cast<std::int64_t>(count);
#pragma omp parallel for schedule(static) if (count > 1)
    for (std::int64_t r = 0; r < total; ++r) {
        try {
            body(static_cast<std::size_t>(r));
        } catch (...) {
            errors.record(static_cast<std::size_t>(r));
        }
    }
    errors.rethrow_if_any();
}

}  // namespace dravena
