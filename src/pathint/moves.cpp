#include "dravena/pathint/moves.hpp"

#include <algorithm>
#include <cstring>

#include "core/simd_clones.hpp"

namespace dravena {

namespace {

// DenseIsing::energy of W configurations at once: the same additions and
// products in the same order per lane (c, then s_i*h_i over i, then
// (s_i*J_ij)*s_j over i < j), as element-wise IEEE operations on four-double
// vectors; the W independent sums hide the latency that bounds a single one.
// `lanes` holds the configurations' spins as doubles, interleaved: spin j of
// lane l at j*W + l.
typedef double quad_t __attribute__((vector_size(32)));

// The start of both models' energy sums in W lanes: c, then s_i*h_i over i.
template <std::size_t W, class Model>
__attribute__((always_inline)) inline void linear_energies(const Model& model, const double* lanes,
                                                           quad_t (&x)[W / 4]) {
    const double* h = model.h.data();
    for (std::size_t q = 0; q < W / 4; ++q) x[q] = quad_t{model.c, model.c, model.c, model.c};
    for (std::size_t i = 0; i < model.n; ++i) {
        const quad_t hi = {h[i], h[i], h[i], h[i]};
        for (std::size_t q = 0; q < W / 4; ++q) {
            quad_t si;
            std::memcpy(&si, lanes + i * W + 4 * q, sizeof si);
            x[q] += si * hi;
        }
    }
}

template <std::size_t W>
__attribute__((always_inline)) inline void dense_energies(const DenseIsing& model, const double* lanes, double* out) {
    constexpr std::size_t Q = W / 4;
    const std::size_t n = model.n;
    quad_t x[Q];
    linear_energies<W>(model, lanes, x);
    for (std::size_t i = 0; i < n; ++i) {
        quad_t si[Q];
        for (std::size_t q = 0; q < Q; ++q) std::memcpy(&si[q], lanes + i * W + 4 * q, sizeof(quad_t));
        const double* row = model.J.data() + i * n;
        for (std::size_t j = i + 1; j < n; ++j) {
            const quad_t Jij = {row[j], row[j], row[j], row[j]};
            for (std::size_t q = 0; q < Q; ++q) {
                quad_t sj;
                std::memcpy(&sj, lanes + j * W + 4 * q, sizeof sj);
                x[q] += (si[q] * Jij) * sj;
            }
        }
    }
    for (std::size_t q = 0; q < Q; ++q)
        for (std::size_t l = 0; l < 4; ++l) out[4 * q + l] = x[q][l];
}

DRAVENA_AVX2_CLONES void dense_energies_16(const DenseIsing& model, const double* lanes, double* out) {
    dense_energies<16>(model, lanes, out);
}

// SparseIsing::energy of W configurations at once, lanes as in dense_energies:
// per lane c, then s_i*h_i over i, then (s_i*v)*s_j over the edges in list
// order, the very operations of the model's own sum.
template <std::size_t W>
__attribute__((always_inline)) inline void sparse_energies(const SparseIsing& model, const double* lanes, double* out) {
    constexpr std::size_t Q = W / 4;
    quad_t x[Q];
    linear_energies<W>(model, lanes, x);
    for (const SparseEdge& edge : model.edges) {
        const quad_t v = {edge.value, edge.value, edge.value, edge.value};
        const double* a = lanes + edge.i * W;
        const double* b = lanes + edge.j * W;
        for (std::size_t q = 0; q < Q; ++q) {
            quad_t si, sj;
            std::memcpy(&si, a + 4 * q, sizeof si);
            std::memcpy(&sj, b + 4 * q, sizeof sj);
            x[q] += (si * v) * sj;
        }
    }
    for (std::size_t q = 0; q < Q; ++q)
        for (std::size_t l = 0; l < 4; ++l) out[4 * q + l] = x[q][l];
}

DRAVENA_AVX2_CLONES void sparse_energies_16(const SparseIsing& model, const double* lanes, double* out) {
    sparse_energies<16>(model, lanes, out);
}

DRAVENA_AVX2_CLONES void sparse_energies_4(const SparseIsing& model, const double* lanes, double* out) {
    sparse_energies<4>(model, lanes, out);
}

// Slices k .. k+W-1 of one replica as doubles, interleaved by spin.
template <std::size_t W>
void interleave_slices(const SQAState& state, std::size_t replica, std::size_t k, double* lanes) {
    const std::size_t N = state.spins;
    for (std::size_t l = 0; l < W; ++l) {
        const spin_t* slice = state.slice_data(replica, k + l);
        for (std::size_t j = 0; j < N; ++j) lanes[j * W + l] = static_cast<double>(slice[j]);
    }
}

}  // namespace

void replica_slice_energies(const Backend& backend, const SQAState& state, std::size_t replica, double* out) {
    const std::size_t P = state.slices, N = state.spins;
    const KnownModel known = known_model(backend);
    const DenseIsing* dense = known.dense;
    std::size_t k = 0;
    if (dense != nullptr && P >= 16) {
        constexpr std::size_t W = 16;
        LineVector<double> lanes(N * W);
        for (; k + W <= P; k += W) {
            interleave_slices<W>(state, replica, k, lanes.data());
            dense_energies_16(*dense, lanes.data(), out + k);
        }
    }
    // A sparse sum is one chain of dependent additions per slice, as long as
    // the edge list: sixteen or four of them side by side overlap.
    if (const SparseIsing* sparse = known.sparse; sparse != nullptr && P >= 4) {
        LineVector<double> lanes(N * (P >= 16 ? 16 : 4));
        for (; k + 16 <= P; k += 16) {
            interleave_slices<16>(state, replica, k, lanes.data());
            sparse_energies_16(*sparse, lanes.data(), out + k);
        }
        for (; k + 4 <= P; k += 4) {
            interleave_slices<4>(state, replica, k, lanes.data());
            sparse_energies_4(*sparse, lanes.data(), out + k);
        }
    }
    for (; k < P; ++k) out[k] = backend.energy(state.slice_data(replica, k), N);
}

void random_start(SQAState& state, Rng& rng) {
    for (std::size_t r = 0; r < state.replicas; ++r)
        for (std::size_t k = 0; k < state.slices; ++k) {
            spin_t* slice = state.slice_data(r, k);
            for (std::size_t i = 0; i < state.spins; ++i) slice[i] = draw_spin(rng);
        }
}

void given_start(SQAState& state, const std::vector<State>& starts) {
    for (std::size_t r = 0; r < state.replicas; ++r) {
        const State& start = start_for(starts, r);
        for (std::size_t k = 0; k < state.slices; ++k)
            std::copy(start.spins.begin(), start.spins.end(), state.slice_data(r, k));
    }
}

LowestSlice lowest_of(const double* energies, std::size_t slices) {
    LowestSlice low{energies[0], 0};
    for (std::size_t k = 1; k < slices; ++k)
        if (energies[k] < low.energy) low = {energies[k], k};
    return low;
}

LowestSlice lowest_slice(const Backend& backend, const SQAState& state, std::size_t replica, double* energies) {
    replica_slice_energies(backend, state, replica, energies);
    return lowest_of(energies, state.slices);
}

void replica_slice_fields(const Backend& backend, const SQAState& state, std::size_t replica, double* out) {
    const std::size_t N = state.spins;
    for (std::size_t k = 0; k < state.slices; ++k)
        backend.compute_local_fields(state.slice_data(replica, k), N, out + k * N);
}

std::vector<double> slice_fields(const Backend& backend, const SQAState& state) {
    const std::size_t N = state.spins;
    std::vector<double> fields(state.replicas * state.slices * N);
    for (std::size_t r = 0; r < state.replicas; ++r)
        replica_slice_fields(backend, state, r, fields.data() + r * state.slices * N);
    return fields;
}

double energy_summary(const Backend& backend, const SQAState& state, double* replica_energies) {
    const std::size_t P = state.slices;
    std::vector<double> e(P);
    double total = 0.0;
    for (std::size_t r = 0; r < state.replicas; ++r) {
        replica_slice_energies(backend, state, r, e.data());
        double replica_sum = 0.0;
        for (std::size_t k = 0; k < P; ++k) {
            replica_sum += e[k];
            total += e[k];
        }
        if (replica_energies != nullptr) replica_energies[r] = replica_sum / static_cast<double>(P);
    }
    return total / static_cast<double>(state.replicas * P);
}

std::int64_t ring_bonds(const SQAState& state, std::size_t replica) {
    const std::size_t P = state.slices;
    const std::size_t N = state.spins;
    std::int64_t bonds = 0;
    for (std::size_t k = 0; k < P; ++k) {
        const spin_t* a = state.slice_data(replica, k);
        const spin_t* b = state.slice_data(replica, (k + 1) % P);
        for (std::size_t i = 0; i < N; ++i) bonds += a[i] * b[i];
    }
    return bonds;
}

PathSums path_sums(const Backend& backend, const SQAState& state, std::size_t replica) {
    const std::size_t P = state.slices;
    std::vector<double> e(P);
    replica_slice_energies(backend, state, replica, e.data());
    PathSums sums{0.0, 0};
    for (std::size_t k = 0; k < P; ++k) sums.energy += e[k];
    sums.bonds = ring_bonds(state, replica);
    return sums;
}

double path_action(const Backend& backend, const SQAState& state, std::size_t replica, const TrotterPoint& point) {
    const PathSums sums = path_sums(backend, state, replica);
    return path_action_of(sums.energy, sums.bonds, point);
}

}  // namespace dravena
