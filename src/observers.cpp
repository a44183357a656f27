/*
 * Collects energies, magnetizations and states reported during a run into in-memory traces, where
 * each observer appends to and clears all its vectors under one mutex, so that they stay equal in
 * length and one index reads one record.
 */
#include "dravena/observers.hpp"

namespace dravena {

Observer::~Observer() = default;
SweepObserver::~SweepObserver() = default;

void MetricsObserver::on_step(std::size_t, const State& state, double, double energy) {
    // Computed before locking, so other threads wait only for the appends.
    const double m = magnetization(state.spins.data(), state.spins.size());
    const std::lock_guard<std::mutex> lock(mutex);
    energy_trace.push_back(energy);
    magnetization_trace.push_back(m);
}

void MetricsObserver::clear() {
    const std::lock_guard<std::mutex> lock(mutex);
    energy_trace.clear();
    magnetization_trace.clear();
}

void StateTraceObserver::on_step(std::size_t, const State&, double, double) {}

void StateTraceObserver::on_sweep(std::size_t step, std::size_t sweep, const State& state, double beta, double energy) {
    const std::lock_guard<std::mutex> lock(mutex);
    // Strides 0 and 1 both keep every sweep; stride 3 keeps sweeps 3, 6, 9.
    if (stride >= 2 && sweep % stride != 0) return;
    step_trace.push_back(step);
    sweep_trace.push_back(sweep);
    beta_trace.push_back(beta);
    energy_trace.push_back(energy);
    state_trace.push_back(state);
}

void StateTraceObserver::clear() {
    const std::lock_guard<std::mutex> lock(mutex);
    step_trace.clear();
    sweep_trace.clear();
    beta_trace.clear();
    energy_trace.clear();
    state_trace.clear();
}

}  // namespace dravena
