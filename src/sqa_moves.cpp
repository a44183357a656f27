/*
 * Fills path-integral states with random spins and derives from them local fields, mean slice
 * energies and one replica's action. The passes run replica by replica with slices ascending, so
 * random draws and rounded sums come in a fixed order.
 */
#include "dravena/sqa_moves.hpp"

namespace dravena {

// Reordering these loops would give a different start for the same generator state.
void random_start(SQAState& state, Rng& rng) {
    for (std::size_t r = 0; r < state.replicas; ++r)
        for (std::size_t k = 0; k < state.slices; ++k) {
            spin_t* slice = state.slice_data(r, k);
            for (std::size_t i = 0; i < state.spins; ++i) slice[i] = draw_spin(rng);
        }
}

std::vector<double> slice_fields(const Backend& backend, const SQAState& state) {
    const std::size_t N = state.spins;
    std::vector<double> fields(state.replicas * state.slices * N);
    // Block r * slices + k holds one slice's fields: with 4 slices, replica 1's slice 2 starts at
    // entry 6 * N.
    for (std::size_t r = 0; r < state.replicas; ++r)
        for (std::size_t k = 0; k < state.slices; ++k)
            backend.compute_local_fields(state.slice_data(r, k), N, fields.data() + (r * state.slices + k) * N);
    return fields;
}

double energy_summary(const Backend& backend, const SQAState& state, double* replica_energies) {
    const std::size_t P = state.slices;
    double total = 0.0;
    for (std::size_t r = 0; r < state.replicas; ++r) {
        double replica_sum = 0.0;
        for (std::size_t k = 0; k < P; ++k) {
            const double e = backend.energy(state.slice_data(r, k), state.spins);
            replica_sum += e;
            total += e;
        }
        if (replica_energies != nullptr) replica_energies[r] = replica_sum / static_cast<double>(P);
    }
    // Needs at least one replica and one slice, as the means divide by these counts.
    return total / static_cast<double>(state.replicas * P);
}

double path_action(const Backend& backend, const SQAState& state, std::size_t replica, const TrotterPoint& point) {
    const std::size_t P = state.slices;
    const std::size_t N = state.spins;
    double energy = 0.0;
    for (std::size_t k = 0; k < P; ++k) energy += backend.energy(state.slice_data(replica, k), N);
    // Products of spins sum exactly in integers.
    std::int64_t bonds = 0;
    // The modulo closes the ring: P = 3 pairs slices 0-1, 1-2 and 2-0. P = 2 counts its one pair
    // twice, and P = 1 pairs the slice with itself.
    for (std::size_t k = 0; k < P; ++k) {
        const spin_t* a = state.slice_data(replica, k);
        const spin_t* b = state.slice_data(replica, (k + 1) % P);
        for (std::size_t i = 0; i < N; ++i) bonds += a[i] * b[i];
    }
    return point.sigma * energy - point.coupling * static_cast<double>(bonds);
}

}  // namespace dravena
