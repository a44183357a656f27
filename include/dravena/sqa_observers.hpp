#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "dravena/sqa_state.hpp"

namespace dravena {

// Told about every schedule point of an SQAAnnealer run, after the point's
// energy pass: mean_energy is the mean energy of all R*P slices.
class SQAObserver {
public:
    virtual ~SQAObserver();
    virtual void on_step(std::size_t step, const SQAState& state, double beta, double gamma, double mean_energy) = 0;
};

// Told about every single sweep of every replica when the object handed to a
// run as an SQAObserver is also one of these (found once per run by a
// cross-cast); the run then goes replica by replica on the calling thread.
// replica_energies holds each replica's mean slice energy after the sweep.
class SQASweepObserver {
public:
    virtual ~SQASweepObserver();
    virtual void on_sweep(std::size_t step, std::size_t replica, std::size_t sweep, SQASweepPhase phase,
                          const std::vector<double>& replica_energies, double beta, double gamma, double mean_energy,
                          const SQAState& state) = 0;
};

// The concrete observers may be read from another thread while a run appends
// to them: `mutex` guards every trace (and the fields recorded with them).
// Appends and clear lock it; a reader locks it while it copies.

// Mean slice energy and mean spin value of the whole state at every point.
// Accumulates across runs.
class SQAMetricsObserver : public SQAObserver {
public:
    std::vector<double> energy_trace;
    std::vector<double> magnetization_trace;
    mutable std::mutex mutex;

    void on_step(std::size_t step, const SQAState& state, double beta, double gamma, double mean_energy) override;
    void clear();
};

// Position, phase, energies and a full copy of the path-integral state after
// every stride-th sweep of each phase (stride 0 or 1 keeps every sweep). The
// dimensions are those of the first record after construction or clear. All
// nine traces always have equal lengths.
class SQAStateTraceObserver : public SQAObserver, public SQASweepObserver {
public:
    std::size_t stride = 1;
    std::size_t replicas = 0;
    std::size_t slices = 0;
    std::size_t spins = 0;
    std::vector<std::size_t> step_trace;
    std::vector<std::size_t> replica_trace;
    std::vector<std::size_t> sweep_trace;
    std::vector<std::int32_t> phase_trace;
    std::vector<double> beta_trace;
    std::vector<double> gamma_trace;
    std::vector<double> avg_energy_trace;
    std::vector<std::vector<double>> replica_energy_trace;
    std::vector<std::vector<spin_t>> state_trace;
    mutable std::mutex mutex;

    void on_step(std::size_t step, const SQAState& state, double beta, double gamma, double mean_energy) override;
    void on_sweep(std::size_t step, std::size_t replica, std::size_t sweep, SQASweepPhase phase,
                  const std::vector<double>& replica_energies, double beta, double gamma, double mean_energy,
                  const SQAState& state) override;
    void clear();
};

}  // namespace dravena
