#pragma once

#include <limits>
#include <vector>

#include "dravena/state.hpp"

namespace dravena {

// Records returned by the simulated quantum annealers, by value.
struct SQAResult {
    State best_state;  // lowest-energy slice seen at the end of any point; empty until one is found
    double best_energy = std::numeric_limits<double>::infinity();
    std::vector<double> energy_trace;  // mean slice energy after each schedule point
    std::vector<State> final_states;   // lowest-energy slice of each replica at the end
    std::vector<double> final_energies;
};

struct SQAParallelTemperingResult {
    std::vector<State> final_states;  // lowest-energy slice of each rung at the end
    std::vector<double> final_energies;
    State best_state;  // lowest-energy slice seen at any check
    double best_energy = std::numeric_limits<double>::infinity();
    std::vector<double> average_energy_trace;   // mean over rungs of each rung's lowest slice energy, per step
    std::vector<double> swap_acceptance_trace;  // accepted / attempted exchanges per step, 0 without a pass
};

}  // namespace dravena
