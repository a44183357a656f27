#pragma once

#include <vector>

#include "dravena/state.hpp"

namespace dravena {

// Records returned by the catalyst annealers; plain values handed over by value.

struct SQACatalystResult {
    State best_state;                  // the lowest-energy slice seen in any sampling pass
    double best_energy = 0.0;          // its problem energy (+inf until one is seen)
    std::vector<double> energy_trace;  // lowest sampled slice energy of each optimisation iteration
    std::vector<double> catalyst;      // learned strength of each schedule point; first and last 0
};

struct SQAPTCatalystResult {
    std::vector<State> final_states;  // lowest-energy slice of each slot's configuration at the end
    std::vector<double> final_energies;
    State best_state;  // lowest-energy slice seen, initial configurations included
    double best_energy = 0.0;
    std::vector<double> average_energy_trace;   // mean over slots of the lowest slice energy, per step
    std::vector<double> swap_acceptance_trace;  // accepted / attempted exchanges per step (0 without)
    std::vector<double> catalyst;               // learned strength of each slot; first and last 0
};

}  // namespace dravena
