/*
 * Argument checks that throw std::invalid_argument, and the step that turns one replica's slice
 * energies into a recorded result. Each check stops at its first failure, so the order of the
 * tests decides which message the caller sees. append_lowest_slice computes the energies and
 * passes them to append_lowest_of, which picks the slice and copies it out.
 */
#include "dravena/pathint/setup.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "dravena/pathint/moves.hpp"

namespace dravena {

namespace {

[[noreturn]] void refuse(const char* name, const char* rest) { throw std::invalid_argument(std::string(name) + rest); }

void check_trotter_slices(std::size_t trotter_slices) {
    if (trotter_slices == 0) throw std::invalid_argument("trotter_slices must be > 0.");
}

}  // namespace

void check_point_schedule(const SQASchedule& schedule, const char* name, std::size_t trotter_slices) {
    if (schedule.betas.empty()) refuse(name, " must contain betas.");
    if (schedule.betas.size() != schedule.gammas.size()) refuse(name, " betas/gammas length mismatch.");
    if (contains_nan(schedule.betas)) refuse(name, " betas must not be NaN.");
    if (contains_nan(schedule.gammas)) refuse(name, " gammas must not be NaN.");
    check_trotter_slices(trotter_slices);
}

void check_point_ladder(const std::vector<double>& betas, const std::vector<double>& gammas, const char* name,
                        std::size_t trotter_slices) {
    // The sizes are tested before the values, so an empty ladder, a single pair and unequal
    // lengths all give this one message.
    if (betas.size() < 2 || betas.size() != gammas.size()) refuse(name, " requires >=2 beta/gamma pairs.");
    if (contains_nan(betas)) refuse(name, " betas must not be NaN.");
    if (contains_nan(gammas)) refuse(name, " gammas must not be NaN.");
    check_trotter_slices(trotter_slices);
}

// The larger count wins: 8 and 0 give 8, 8 and 32 give 32.
std::size_t slice_count(std::size_t trotter_slices, std::size_t continuous_time_slices) {
    return std::max(continuous_time_slices, trotter_slices);
}

void append_lowest_slice(const Backend& backend, const SQAState& state, std::size_t replica, double* scratch,
                         std::vector<State>& states, std::vector<double>& energies) {
    // scratch must hold state.slices doubles; its old content is overwritten.
    replica_slice_energies(backend, state, replica, scratch);
    append_lowest_of(state, replica, scratch, states, energies);
}

void append_lowest_of(const SQAState& state, std::size_t replica, const double* slice_energies,
                      std::vector<State>& states, std::vector<double>& energies) {
    // A tie goes to the lower slice index. lowest_of reads the first energy unconditionally, so
    // the state needs at least one slice.
    const LowestSlice low = lowest_of(slice_energies, state.slices);
    const spin_t* slice = state.slice_data(replica, low.slice);
    states.emplace_back();
    states.back().spins.assign(slice, slice + state.spins);
    energies.push_back(low.energy);
}

}  // namespace dravena
