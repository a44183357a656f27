/*
 * Records an annealing run through callbacks that append to parallel traces under the observer's
 * mutex. One observer keeps a mean energy and a magnetization per step; the other ignores steps
 * and copies the spins and replica energies of the sweeps its stride lets through. Entries at one
 * index come from the same callback, so its appends share one lock and clear() empties the traces
 * together.
 */
#include "dravena/sqa_observers.hpp"

#include <utility>

namespace dravena {

SQAObserver::~SQAObserver() = default;
SQASweepObserver::~SQASweepObserver() = default;

void SQAMetricsObserver::on_step(std::size_t, const SQAState& state, double, double, double mean_energy) {
    double m = 0.0;
    // Without replicas or slices the division is skipped and 0.0 is recorded, keeping both traces
    // the same length.
    if (state.replicas > 0 && state.slices > 0) {
        // Spin sums are exact in integers.
        std::int64_t sum = 0;
        for (std::size_t r = 0; r < state.replicas; ++r)
            for (std::size_t k = 0; k < state.slices; ++k) {
                const spin_t* slice = state.slice_data(r, k);
                for (std::size_t i = 0; i < state.spins; ++i) sum += slice[i];
            }
        m = static_cast<double>(sum) / static_cast<double>(state.replicas * state.slices * state.spins);
    }
    const std::lock_guard<std::mutex> lock(mutex);
    energy_trace.push_back(mean_energy);
    magnetization_trace.push_back(m);
}

void SQAMetricsObserver::clear() {
    const std::lock_guard<std::mutex> lock(mutex);
    energy_trace.clear();
    magnetization_trace.clear();
}

void SQAStateTraceObserver::on_step(std::size_t, const SQAState&, double, double, double) {}

void SQAStateTraceObserver::on_sweep(std::size_t step, std::size_t replica, std::size_t sweep, SQASweepPhase phase,
                                     const std::vector<double>& replica_energies, double beta, double gamma,
                                     double mean_energy, const SQAState& state) {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // A stride of 0 or 1 keeps every sweep, and the first test keeps 0 out of the modulo.
        // Stride 3 keeps sweeps 0, 3, 6.
        if (stride >= 2 && sweep % stride != 0) return;
    }
    // Gathered before locking, so a reader waits only for the appends.
    std::vector<spin_t> copy;
    copy.reserve(state.replicas * state.slices * state.spins);
    for (std::size_t r = 0; r < state.replicas; ++r)
        for (std::size_t k = 0; k < state.slices; ++k) {
            const spin_t* slice = state.slice_data(r, k);
            // Spin i of slice k in replica r lands at (r * slices + k) * spins + i.
            copy.insert(copy.end(), slice, slice + state.spins);
        }
    std::vector<double> energies = replica_energies;
    const std::lock_guard<std::mutex> lock(mutex);
    // Zero replicas means no dimensions are stored yet; later sweeps leave them as they are.
    if (replicas == 0) {
        replicas = state.replicas;
        slices = state.slices;
        spins = state.spins;
    }
    step_trace.push_back(step);
    replica_trace.push_back(replica);
    sweep_trace.push_back(sweep);
    phase_trace.push_back(static_cast<std::int32_t>(phase));
    beta_trace.push_back(beta);
    gamma_trace.push_back(gamma);
    avg_energy_trace.push_back(mean_energy);
    replica_energy_trace.push_back(std::move(energies));
    state_trace.push_back(std::move(copy));
}

void SQAStateTraceObserver::clear() {
    const std::lock_guard<std::mutex> lock(mutex);
    // Zeroing replicas lets the next recorded sweep store its dimensions afresh.
    replicas = slices = spins = 0;
    step_trace.clear();
    replica_trace.clear();
    sweep_trace.clear();
    phase_trace.clear();
    beta_trace.clear();
    gamma_trace.clear();
    avg_energy_trace.clear();
    replica_energy_trace.clear();
    state_trace.clear();
}

}  // namespace dravena
