#pragma once

#include <cstddef>
#include <vector>

#include "dravena/backend.hpp"
#include "dravena/schedule.hpp"
#include "dravena/sqa_state.hpp"
#include "dravena/state.hpp"

namespace dravena {

// The set-up that every path-integral driver shares.

// The checks of a schedule of (beta, Gamma) points, then of trotter_slices, in
// this order; `name` opens the schedule's messages ("SQA schedule").
void check_point_schedule(const SQASchedule& schedule, const char* name, std::size_t trotter_slices);

// The checks of a replica-exchange ladder of (beta, Gamma) rungs, then of
// trotter_slices, in this order; `name` opens the ladder's messages ("SQA
// parallel tempering").
void check_point_ladder(const std::vector<double>& betas, const std::vector<double>& gammas, const char* name,
                        std::size_t trotter_slices);

// The number of slices of a run: the annealer's trotter_slices, or the run's
// continuous_time_slices where that asks for a finer path.
std::size_t slice_count(std::size_t trotter_slices, std::size_t continuous_time_slices);

// The lowest slice of `replica` as a classical reading, appended to `states`
// and `energies` (a run's final states); `scratch` takes the P slice energies.
void append_lowest_slice(const Backend& backend, const SQAState& state, std::size_t replica, double* scratch,
                         std::vector<State>& states, std::vector<double>& energies);
// The same from the replica's P slice energies already at hand.
void append_lowest_of(const SQAState& state, std::size_t replica, const double* slice_energies,
                      std::vector<State>& states, std::vector<double>& energies);

}  // namespace dravena
