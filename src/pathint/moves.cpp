#include "dravena/pathint/moves.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "core/simd_clones.hpp"
#include "dravena/classical/certified_field_source.hpp"

namespace dravena {

namespace {

// DenseIsing::energy of W configurations at once: the same additions in the
// same order per lane (c, then s_i*h_i over i, then (s_i*J_ij)*s_j over
// i < j), as element-wise IEEE operations on four-double vectors; the W
// independent sums hide the latency that bounds a single one. A product of
// couplings and spins of +-1 is the coupling with its sign bit flipped by the
// spins' signs, exactly, signed zeros included, so each term is formed by
// two exclusive ors (on any of the processor's vector ports) instead of two
// multiplications (on two of them), and the adds set the pace. `lanes` holds
// the configurations' spins as sign bits (spin -1 the sign bit of a double,
// +1 none), interleaved: spin j of lane l at j*W + l.
typedef double quad_t __attribute__((vector_size(32)));
typedef std::uint64_t bits_t __attribute__((vector_size(32)));

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

__attribute__((always_inline)) inline bits_t broadcast_bits(double v) {
    const quad_t q = {v, v, v, v};
    return __builtin_bit_cast(bits_t, q);
}

__attribute__((always_inline)) inline bits_t load_bits(const std::uint64_t* at) {
    bits_t b;
    std::memcpy(&b, at, sizeof b);
    return b;
}

// The start of both models' energy sums in W lanes: c, then s_i*h_i over i.
template <std::size_t W, class Model>
__attribute__((always_inline)) inline void linear_energies(const Model& model, const std::uint64_t* lanes,
                                                           quad_t (&x)[W / 4]) {
    const double* h = model.h.data();
    for (std::size_t q = 0; q < W / 4; ++q) x[q] = quad_t{model.c, model.c, model.c, model.c};
    for (std::size_t i = 0; i < model.n; ++i) {
        const bits_t hi = broadcast_bits(h[i]);
        for (std::size_t q = 0; q < W / 4; ++q)
            x[q] += __builtin_bit_cast(quad_t, load_bits(lanes + i * W + 4 * q) ^ hi);
    }
}

template <std::size_t W>
__attribute__((always_inline)) inline void store_lanes(const quad_t (&x)[W / 4], double* out) {
    for (std::size_t q = 0; q < W / 4; ++q)
        for (std::size_t l = 0; l < 4; ++l) out[4 * q + l] = x[q][l];
}

template <std::size_t W>
__attribute__((always_inline)) inline void dense_energies(const DenseIsing& model, const std::uint64_t* lanes,
                                                          double* out) {
    constexpr std::size_t Q = W / 4;
    const std::size_t n = model.n;
    quad_t x[Q];
    linear_energies<W>(model, lanes, x);
    for (std::size_t i = 0; i < n; ++i) {
        bits_t si[Q];
        for (std::size_t q = 0; q < Q; ++q) si[q] = load_bits(lanes + i * W + 4 * q);
        const double* row = model.J.data() + i * n;
        for (std::size_t j = i + 1; j < n; ++j) {
            const bits_t Jij = broadcast_bits(row[j]);
            for (std::size_t q = 0; q < Q; ++q)
                x[q] += __builtin_bit_cast(quad_t, (si[q] ^ load_bits(lanes + j * W + 4 * q)) ^ Jij);
        }
    }
    store_lanes<W>(x, out);
}

DRAVENA_AVX2_CLONES void dense_energies_4(const DenseIsing& model, const std::uint64_t* lanes, double* out) {
    dense_energies<4>(model, lanes, out);
}

DRAVENA_AVX2_CLONES void dense_energies_8(const DenseIsing& model, const std::uint64_t* lanes, double* out) {
    dense_energies<8>(model, lanes, out);
}

DRAVENA_AVX2_CLONES void dense_energies_16(const DenseIsing& model, const std::uint64_t* lanes, double* out) {
    dense_energies<16>(model, lanes, out);
}

// SparseIsing::energy of W configurations at once, lanes as in dense_energies:
// per lane c, then s_i*h_i over i, then (s_i*v)*s_j over the edges in list
// order, the very operations of the model's own sum.
template <std::size_t W>
__attribute__((always_inline)) inline void sparse_energies(const SparseIsing& model, const std::uint64_t* lanes,
                                                           double* out) {
    constexpr std::size_t Q = W / 4;
    quad_t x[Q];
    linear_energies<W>(model, lanes, x);
    for (const SparseEdge& edge : model.edges) {
        const bits_t v = broadcast_bits(edge.value);
        const std::uint64_t* a = lanes + edge.i * W;
        const std::uint64_t* b = lanes + edge.j * W;
        for (std::size_t q = 0; q < Q; ++q)
            x[q] += __builtin_bit_cast(quad_t, (load_bits(a + 4 * q) ^ load_bits(b + 4 * q)) ^ v);
    }
    store_lanes<W>(x, out);
}

DRAVENA_AVX2_CLONES void sparse_energies_4(const SparseIsing& model, const std::uint64_t* lanes, double* out) {
    sparse_energies<4>(model, lanes, out);
}

DRAVENA_AVX2_CLONES void sparse_energies_8(const SparseIsing& model, const std::uint64_t* lanes, double* out) {
    sparse_energies<8>(model, lanes, out);
}

DRAVENA_AVX2_CLONES void sparse_energies_16(const SparseIsing& model, const std::uint64_t* lanes, double* out) {
    sparse_energies<16>(model, lanes, out);
}

// The given slices' spins as sign bits, interleaved by spin, W lanes; lanes
// past the last slice repeat it, and their sums are dropped.
template <std::size_t W>
void interleave_signs(const spin_t* const* slices, std::size_t count, std::size_t n, std::uint64_t* lanes) {
    for (std::size_t l = 0; l < W; ++l) {
        const spin_t* slice = slices[std::min(l, count - 1)];
        for (std::size_t j = 0; j < n; ++j) lanes[j * W + l] = slice[j] < 0 ? kSignBit : 0;
    }
}

// Energies of slices[0 .. count) in groups of at most 16 lanes, each group
// as narrow as its slices allow: fewer lanes are fewer operations, and up to
// four vectors the adds' latency, not their number, sets the pace.
template <class Model, class Kernels>
void lockstep_energies(const Model& model, const spin_t* const* slices, std::size_t count, double* out,
                       const Kernels& kernels) {
    const std::size_t n = model.n;
    // Every lane is written before it is read: no zeroing.
    const std::unique_ptr<std::uint64_t[]> lanes(new std::uint64_t[n * 16]);
    double group[16];
    for (std::size_t k = 0; k < count; k += 16) {
        const std::size_t left = std::min<std::size_t>(count - k, 16);
        if (left > 8) {
            interleave_signs<16>(slices + k, left, n, lanes.get());
            kernels.sixteen(model, lanes.get(), group);
        } else if (left > 4) {
            interleave_signs<8>(slices + k, left, n, lanes.get());
            kernels.eight(model, lanes.get(), group);
        } else {
            interleave_signs<4>(slices + k, left, n, lanes.get());
            kernels.four(model, lanes.get(), group);
        }
        std::copy(group, group + left, out + k);
    }
}

template <class Model>
struct LockstepKernels {
    void (*four)(const Model&, const std::uint64_t*, double*);
    void (*eight)(const Model&, const std::uint64_t*, double*);
    void (*sixteen)(const Model&, const std::uint64_t*, double*);
};

}  // namespace

void slice_energies(const Backend& backend, const spin_t* const* slices, std::size_t count, double* out) {
    if (count == 0) return;
    const KnownModel known = known_model(backend);
    if (known.dense != nullptr) {
        const LockstepKernels<DenseIsing> kernels{dense_energies_4, dense_energies_8, dense_energies_16};
        lockstep_energies(*known.dense, slices, count, out, kernels);
        return;
    }
    // A sparse sum is one chain of dependent additions per slice, as long as
    // the edge list: several of them side by side overlap.
    if (known.sparse != nullptr) {
        const LockstepKernels<SparseIsing> kernels{sparse_energies_4, sparse_energies_8, sparse_energies_16};
        lockstep_energies(*known.sparse, slices, count, out, kernels);
        return;
    }
    const std::size_t n = backend.size();
    for (std::size_t l = 0; l < count; ++l) out[l] = backend.energy(slices[l], n);
}

void replica_slice_energies(const Backend& backend, const SQAState& state, std::size_t replica, double* out) {
    const std::size_t P = state.slices;
    std::vector<const spin_t*> slices(P);
    for (std::size_t k = 0; k < P; ++k) slices[k] = state.slice_data(replica, k);
    slice_energies(backend, slices.data(), P, out);
}

DRAVENA_AVX2_CLONES void slice_costs(const spin_t* __restrict s, const spin_t* __restrict prev,
                                     const spin_t* __restrict next, const double* __restrict fields, std::size_t n,
                                     double sigma, double two_j, bool ring, double* __restrict delta) {
    if (ring) {
        for (std::size_t i = 0; i < n; ++i) {
            const double bonds = static_cast<double>(prev[i] + next[i]) * (two_j * static_cast<double>(s[i]));
            delta[i] = sigma * flip_cost_from_field(s[i], fields[i]) + bonds;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const double bonds = 0.0 * (two_j * static_cast<double>(s[i]));
            delta[i] = sigma * flip_cost_from_field(s[i], fields[i]) + bonds;
        }
    }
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

namespace {

// Twice (m u T) for m terms of total magnitude T, with room for the rounding
// of T itself (summed in any order).
double energy_width(double terms, double magnitude) { return 2.0 * 0x1p-53 * (1.0 + 0x1p-20) * terms * magnitude; }

template <class Source>
FieldWidths widest(const Source& source, double terms, double energy) {
    if (!source.bounded() || !std::isfinite(energy)) return {};
    FieldWidths widths;
    widths.energy = energy;
    for (const double s : source.slope) widths.widest_slope = std::max(widths.widest_slope, s);
    for (const double b : source.base) widths.widest_base = std::max(widths.widest_base, b);
    widths.terms = terms;
    widths.known = true;
    return widths;
}

}  // namespace

FieldWidths field_widths(const Backend& backend) {
    const KnownModel known = known_model(backend);
    if (const DenseIsing* dense = known.dense; dense != nullptr && dense->is_symmetric()) {
        // The terms of DenseIsing::energy: c, h_i, and J_ij for i < j.
        const std::size_t n = dense->n;
        double magnitude = std::fabs(dense->c);
        for (std::size_t i = 0; i < n; ++i) {
            magnitude += std::fabs(dense->h[i]);
            for (std::size_t j = i + 1; j < n; ++j) magnitude += std::fabs(dense->J[i * n + j]);
        }
        const double terms = 1.0 + static_cast<double>(n) + 0.5 * static_cast<double>(n) * static_cast<double>(n);
        return widest(certified_source(*dense, nullptr), static_cast<double>(n), energy_width(terms, magnitude));
    }
    if (const SparseIsing* sparse = known.sparse; sparse != nullptr && PackedNeighbors::fits(*sparse)) {
        const PackedNeighbors packed(*sparse);
        std::uint32_t longest = 0;
        for (std::size_t k = 0; k + 1 < packed.begin.size(); ++k)
            longest = std::max(longest, packed.begin[k + 1] - packed.begin[k]);
        // The terms of SparseIsing::energy: c, h_i, and one per edge.
        double magnitude = std::fabs(sparse->c);
        for (const double h : sparse->h) magnitude += std::fabs(h);
        for (const SparseEdge& edge : sparse->edges) magnitude += std::fabs(edge.value);
        const double terms = 1.0 + static_cast<double>(sparse->n) + static_cast<double>(sparse->edges.size());
        return widest(certified_source(*sparse, &packed), static_cast<double>(longest), energy_width(terms, magnitude));
    }
    return {};
}

KeptFields kept_fields(const Backend& backend, const SQAState& state, const FieldWidths& widths) {
    const std::size_t P = state.slices;
    KeptFields kept{slice_fields(backend, state), std::vector<double>(P, 0.0), std::vector<double>(P),
                    std::vector<double>(P, widths.energy)};
    replica_slice_energies(backend, state, 0, kept.energy.data());
    return kept;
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
