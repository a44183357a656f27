#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "dravena/state.hpp"

namespace dravena {

// Called by the classical annealers at the end of every schedule step with the
// live configuration (copy what you want to keep).
class Observer {
public:
    virtual ~Observer();
    virtual void on_step(std::size_t step, const State& state, double beta, double energy) = 0;
};

// Called after every sweep when the object given as an Observer is also one of
// these (found once per run by a cross-cast).
class SweepObserver {
public:
    virtual ~SweepObserver();
    virtual void on_sweep(std::size_t step, std::size_t sweep, const State& state, double beta, double energy) = 0;
};

// The observers below may be read from one thread while a run appends to
// them on another, and one observer may serve several runs at once: `mutex`
// guards every trace (and the settings the appenders read). Appending and
// clear() take it; a reader copies what it wants while holding it.

// Energy and mean spin at the end of each step. Accumulates across runs.
class MetricsObserver : public Observer {
public:
    mutable std::mutex mutex;
    std::vector<double> energy_trace;
    std::vector<double> magnetization_trace;

    void on_step(std::size_t step, const State& state, double beta, double energy) override;
    void clear();
};

// Whole configurations after every stride-th sweep of each step (the sweep
// index restarts at every step, so sweep 0 is always kept; stride 0 or 1 keeps
// all). The five traces always have equal lengths.
class StateTraceObserver : public Observer, public SweepObserver {
public:
    mutable std::mutex mutex;
    std::size_t stride = 1;
    std::vector<std::size_t> step_trace;
    std::vector<std::size_t> sweep_trace;
    std::vector<double> beta_trace;
    std::vector<double> energy_trace;
    std::vector<State> state_trace;

    void on_step(std::size_t step, const State& state, double beta, double energy) override;
    void on_sweep(std::size_t step, std::size_t sweep, const State& state, double beta, double energy) override;
    void clear();
};

}  // namespace dravena
