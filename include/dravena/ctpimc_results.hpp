#pragma once

#include <vector>

#include "dravena/state.hpp"

namespace dravena {

// Record returned by the continuous-time path-integral annealer.
struct CTPIMCResult {
    State best_state;          // imaginary-time-zero configuration of the lowest energy measured
    double best_energy = 0.0;  // its energy; +infinity when nothing was measured
    std::vector<double>
        energy_trace;  // energy after each schedule step, averaged over reads (one entry on the lattice)
};

}  // namespace dravena
