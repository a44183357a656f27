#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dravena {

// A spin is +1 or -1 in one signed byte. Core operations take a spin vector as
// a pointer to contiguous spins plus a count, so a State's storage, one Trotter
// slice or a scratch buffer can all be passed without copying.
using spin_t = std::int8_t;

// A configuration carried in and out of the library. The +-1 invariant is not
// enforced on assignment; operations that need it check it.
struct State {
    std::vector<spin_t> spins;

    State() = default;
    explicit State(std::size_t n) : spins(n, spin_t{1}) {}

    std::size_t size() const { return spins.size(); }
};

// Mean spin, accumulated in index order; 0.0 for an empty vector.
double magnetization(const spin_t* spins, std::size_t n);

// Mean of a_i * b_i; both vectors must have the same length.
double overlap(const spin_t* a, std::size_t na, const spin_t* b, std::size_t nb);

// n * n, or std::length_error when the product cannot be the length of a vector.
std::size_t checked_square(std::size_t n);

// Throws std::invalid_argument(message) unless every value is finite. Models
// refuse NaN and infinite coefficients when they are built: a run on them
// would compare NaN energies and report nonsense as a result.
void require_finite(const double* values, std::size_t count, const char* message);

// The largest magnitude sum of absolute coefficients a model accepts. Energies
// and local fields are bounded by that sum, single-flip changes by twice it,
// so no sum a run forms can overflow (an infinite or NaN energy would make
// the best-state bookkeeping report nonsense).
inline constexpr double kMaxCoefficientSum = 0x1p1021;  // a quarter of the largest double

// Starting states handed to an annealer of `count` chains (replicas, rungs or
// slots) on n spins: either one state that every chain starts from or one
// per chain, each of n spins of +1 or -1. Throws std::invalid_argument with
// count_message when the number fits neither, and with a fixed sentence for a
// wrong length or value. Checked when they are set, so a run never starts
// from a state it cannot hold.
void check_start_states(const std::vector<State>& states, std::size_t count, std::size_t n, const char* count_message);

// The state chain `index` starts from: the only one, or its own.
inline const State& start_for(const std::vector<State>& states, std::size_t index) {
    return states.size() == 1 ? states.front() : states[index];
}

}  // namespace dravena
