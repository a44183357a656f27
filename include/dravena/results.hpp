#pragma once

#include <vector>

#include "dravena/state.hpp"

namespace dravena {

// Records returned by the classical annealers. Plain values: the run fills
// them and hands them over by value.

struct AnnealResult {
    State best_state;  // a configuration of the lowest energy seen
    double best_energy = 0.0;
    std::vector<double> energy_trace;  // current energy at the end of each step
};

struct ReplicaResult {
    State best_state;
    double best_energy = 0.0;
    std::vector<double> energy_trace;         // one entry per beta
    std::vector<double> magnetization_trace;  // signed mean spin, one entry per beta
    State final_state;                        // the configuration where the replica stopped
    double final_energy = 0.0;
};

struct MultiAnnealResult {
    std::vector<ReplicaResult> replicas;  // in replica order
    State global_best_state;
    double global_best_energy = 0.0;
    std::vector<double> average_energy_trace;
    std::vector<double> average_magnetization_trace;
};

struct ParallelTemperingResult {
    std::vector<State> final_states;  // configuration held by each rung at the end
    std::vector<double> final_energies;
    State best_state;
    double best_energy = 0.0;
    std::vector<double> average_energy_trace;   // mean over the ladder after each step
    std::vector<double> swap_acceptance_trace;  // accepted / attempted exchanges per step
};

}  // namespace dravena
