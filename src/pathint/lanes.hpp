// The path-integral engine in vector lanes (SQALanesAnnealer): its layout and
// the kernels of its moves, compiled once per instruction set from
// lanes_kernel.inc (not part of the installed headers).
#pragma once

// Eight-double vectors pass by value between the inline helpers of one form;
// no such function crosses a form, so the calling convention does not matter.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dravena/core/memory.hpp"
#include "dravena/core/random.hpp"

namespace dravena::lanes {

// Eight double lanes, whatever the processor: one AVX-512 register, or the
// compiler's element-wise lowering of the same operations in the portable
// form, so that every form gives the same bits.
constexpr std::size_t kLanes = 8;
// Declared with the alignment of their elements, so that every form lays out
// the structures below alike (a 64-byte vector is aligned to 64 only where the
// instruction set has such registers); the storage itself is on cache lines.
typedef double vd __attribute__((vector_size(64), aligned(8)));
typedef std::int64_t vi __attribute__((vector_size(64), aligned(8)));
typedef std::uint64_t vu __attribute__((vector_size(64), aligned(8)));

// The model as the kernels read it: couplings row by row (both directions of
// every pair), so that an accepted negation adds J_ij * (-2 s_i) to the field
// of each neighbour j, lane by lane.
struct LaneModel {
    std::size_t n = 0;
    std::vector<double> h;
    std::vector<std::uint32_t> offsets;  // n + 1
    std::vector<std::uint32_t> index;
    std::vector<double> coupling;
};

// One replica's ring of P slices cut into `live` lanes of `chunk` consecutive
// slices each: slice k = l * chunk + c sits in lane l at chunk position c.
// Storage is spin-major: the eight lanes of spin i at chunk position c are
// one vector at c * n + i, so a slice sweep at position c updates `live`
// slices at once. Two slices updated together are never neighbours on the
// ring (chunk >= 2 wherever live > 1), so the lanes' updates commute and the
// sweep is a sequence of single-spin Metropolis moves. The neighbours of
// position 0 (previous) and chunk - 1 (next) lie in the neighbouring lane,
// reached by a rotation of the lanes. Lanes from `live` on hold +1 spins that
// never move.
struct LaneReplica {
    std::size_t n = 0;
    std::size_t chunk = 0;
    std::size_t live = 0;
    // Vectors of eight doubles, on cache lines.
    LineVector<double> spin_store;    // chunk * n vectors of +-1.0
    LineVector<double> field_store;   // chunk * n vectors: h_i + sum_j J_ij s_j of each lane's slice
    LineVector<double> energy_store;  // chunk vectors: each lane's slice energy, kept by its moves' changes
    // chunk masks: -1 in a lane whose slice at that position moved since its
    // energy was last summed exactly (so an unmarked kept energy is exact).
    LineVector<std::int64_t> moved_store;
    LineVector<std::uint64_t> rng_store = LineVector<std::uint64_t>(4 * kLanes);  // xoshiro256+ in every lane
    vi live_mask{};                                                               // -1 in live lanes
    vi prev_lane{};     // lane l reads lane prev_lane[l] as its neighbour before position 0
    vi next_lane{};     // and lane next_lane[l] after position chunk - 1
    Rng worldline_rng;  // the world-line moves' draws, one per spin proposal
    vd* spins() { return reinterpret_cast<vd*>(spin_store.data()); }
    vd* fields() { return reinterpret_cast<vd*>(field_store.data()); }
    vd* energy() { return reinterpret_cast<vd*>(energy_store.data()); }
    vi* moved() { return reinterpret_cast<vi*>(moved_store.data()); }
    vu* rng() { return reinterpret_cast<vu*>(rng_store.data()); }
};

// What the kernels read and write, as plain pointers: the kernels' forms
// instantiate no library template, so that no code compiled for one
// processor stands in for another's.
struct LaneModelView {
    const double* h;
    const std::uint32_t* offsets;
    const std::uint32_t* index;
    const double* coupling;
};
struct LaneView {
    std::size_t n;
    std::size_t chunk;
    std::size_t live;
    vd* spins;
    vd* fields;
    vd* energy;
    vi* moved;
    vu* rng;
    vi live_mask;
    vi prev_lane;
    vi next_lane;
};
inline LaneModelView view_of(const LaneModel& m) {
    return {m.h.data(), m.offsets.data(), m.index.data(), m.coupling.data()};
}
inline LaneView view_of(LaneReplica& r) {
    return {r.n,       r.chunk, r.live,      r.spins(),   r.fields(), r.energy(),
            r.moved(), r.rng(), r.live_mask, r.prev_lane, r.next_lane};
}

// One slice sweep of a replica, chunk positions ascending, in each compiled
// form: sigma = beta / P weighs a slice's classical energy, two_j is twice
// the Trotter coupling (0 for a single slice).
namespace portable {
void sweep_slices(const LaneModelView& model, const LaneView& replica, double sigma, double two_j);
}
namespace avx512 {
void sweep_slices(const LaneModelView& model, const LaneView& replica, double sigma, double two_j);
}

// Whether this build and this processor have the AVX-512 form.
bool avx512_form_available();

}  // namespace dravena::lanes
