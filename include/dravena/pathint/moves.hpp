#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "dravena/backend.hpp"
#include "dravena/classical/packed_neighbors.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/core/interrupt.hpp"
#include "dravena/core/exchange.hpp"
#include "dravena/core/memory.hpp"
#include "dravena/core/metropolis.hpp"
#include "dravena/core/random.hpp"
#include "dravena/sparse_ising.hpp"
#include "dravena/sqa_state.hpp"

namespace dravena {

// The Monte Carlo moves of simulated quantum annealing, written once for every
// driver. A move works on one replica's configuration (P slices of N spins)
// through a slice cost source (the concept SliceCostSource), any type with
//
//   std::size_t slices() const; std::size_t spins() const;
//   spin_t spin(std::size_t k, std::size_t i) const;   // current value
//   double cost(std::size_t k, std::size_t i) const;   // classical cost of negating spin i of slice k
//                                                      // on the current configuration, before scaling by sigma
//   void negate(std::size_t k, std::size_t i);         // negate it and update what the source maintains
//
// so that the cost (maintained fields, a direct evaluation, a cost with extra
// terms) is fixed at compile time and the inner loops carry no branch for it.
// Every move decides with the Metropolis rule on a dimensionless cost: accept
// when cost <= 0 without a draw, else when exp(-cost) > u for one uniform u.
// A stop of the run is noticed at the start of every sweep, so a configuration
// is never left half swept. The moves draw from any generator with the
// outputs of Rng: the annealer's own engine, or a BlockRng that continues it
// output for output.
template <class Source>
concept SliceCostSource = requires(Source& source, const Source& read, std::size_t k, std::size_t i) {
    { read.slices() } -> std::same_as<std::size_t>;
    { read.spins() } -> std::same_as<std::size_t>;
    { read.spin(k, i) } -> std::same_as<spin_t>;
    { read.cost(k, i) } -> std::same_as<double>;
    source.negate(k, i);
};

// The Metropolis rule of the moves, metropolis_accept(delta, -1, g, exp_of),
// with the same draws and the same verdicts, most of them without exp(): an
// uphill output below its bracket's gate accepts and one from its reject gate
// on refuses, since exp() of any argument in the bracket lies between them
// (exp_gate). Only outputs inside the bracket, NaN costs and outputs to be
// drawn again take the plain rule. With a BlockRng the output is looked at
// before it is taken, so the common verdicts carry no branch on the data.
template <class G, class Exp>
inline bool path_accept(double delta, G& g, Exp& exp_of) {
    const double x = -delta;
    if constexpr (std::is_same_v<G, BlockRng>) {
        const bool uphill = !(delta <= 0.0);
        const std::uint64_t output = g.peek();
        const ExpGate& gate = exp_gate(x);
        const bool gated = x <= 0.0 && output < kOutputsBelowOne;
        const bool accepts = (!uphill) | (gated & (output < gate.accepts_below));
        if (accepts | (gated & (output >= gate.rejects_from))) [[likely]] {
            g.skip(uphill);
            return accepts;
        }
        return metropolis_accept(delta, -1.0, g, exp_of);
    } else {
        if (delta <= 0.0) return true;
        const std::uint64_t output = draw_uniform_output(g);
        if (x <= 0.0) {
            const ExpGate& gate = exp_gate(x);
            if (output < gate.accepts_below) return true;
            if (output >= gate.rejects_from) return false;
        }
        return exp_of(x) > uniform_of(output);
    }
}

// Spin sweep inside each slice: slices ascending, spins in `order` (the same
// order for every slice). The cost of negating spin i of slice k is its
// classical cost scaled by sigma plus the change of its two imaginary-time
// bonds, 2*J*s*(s_prev + s_next) on the ring of P slices (zero for P = 1,
// where the only bond joins the spin to itself).
template <SliceCostSource Source, class G>
void slice_sweep(Source& source, const TrotterPoint& point, const std::size_t* order, G& rng, ExpCache& exp_of) {
    poll_stop();
    const std::size_t P = source.slices();
    const std::size_t N = source.spins();
    const double sigma = point.sigma;
    const double two_j = point.coupling + point.coupling;
    const bool ring = P > 1;
    for (std::size_t k = 0; k < P; ++k) {
        const std::size_t prev = k == 0 ? P - 1 : k - 1;
        const std::size_t next = k + 1 == P ? 0 : k + 1;
        for (std::size_t j = 0; j < N; ++j) {
            const std::size_t i = order[j];
            const spin_t s = source.spin(k, i);
            const int neighbours = ring ? source.spin(prev, i) + source.spin(next, i) : 0;
            const double bonds = static_cast<double>(neighbours) * (two_j * static_cast<double>(s));
            const double delta = sigma * source.cost(k, i) + bonds;
            if (path_accept(delta, rng, exp_of)) source.negate(k, i);
        }
    }
}

// Imaginary-time cluster sweep: for each spin in `order`, a cluster of equal
// values of that spin grows from a random slice along the ring, each bond to
// an equal neighbour joining with probability p_add = 1 - exp(-2J), and the
// whole cluster is negated by the Metropolis rule on sigma times the sum of
// its slices' classical costs. The growth probability already balances the
// bonds at the cluster's boundary (the bonds left out on the way there are
// the ones that become unequal on the way back), so no bond energy enters
// the cost. Costs are evaluated before any negation, slices ascending.
// With P = 2 both neighbours of a slice are the other slice, so its double
// bond is tried twice.
template <SliceCostSource Source, class G>
void cluster_sweep(Source& source, const TrotterPoint& point, const std::size_t* order, ReplicaScratch& scratch, G& rng,
                   ExpCache& exp_of) {
    poll_stop();
    const std::size_t P = source.slices();
    const std::size_t N = source.spins();
    const double sigma = point.sigma;
    const double p_add = point.p_add;
    std::uint8_t* visited = scratch.visited.data();
    std::size_t* stack = scratch.stack.data();
    for (std::size_t j = 0; j < N; ++j) {
        const std::size_t i = order[j];
        const std::size_t k0 = static_cast<std::size_t>(draw_index(rng, P));
        for (std::size_t k = 0; k < P; ++k) visited[k] = 0;
        std::size_t top = 0;
        stack[top++] = k0;
        visited[k0] = 1;
        const spin_t s0 = source.spin(k0, i);
        while (top > 0) {
            const std::size_t k = stack[--top];
            const std::size_t neighbours[2] = {k == 0 ? P - 1 : k - 1, k + 1 == P ? 0 : k + 1};
            for (const std::size_t nb : neighbours) {
                if (visited[nb] || source.spin(nb, i) != s0) continue;
                if (draw_uniform(rng) < p_add) {
                    visited[nb] = 1;
                    stack[top++] = nb;
                }
            }
        }
        double C = 0.0;
        for (std::size_t k = 0; k < P; ++k)
            if (visited[k]) C += source.cost(k, i);
        if (path_accept(sigma * C, rng, exp_of)) {
            for (std::size_t k = 0; k < P; ++k)
                if (visited[k]) source.negate(k, i);
        }
    }
}

// World-line sweep: for each spin in `order`, negate it in every slice at
// once. Its imaginary-time bonds keep their values, so the cost is sigma
// times the sum of the classical costs over the slices (ascending, evaluated
// before any negation).
template <SliceCostSource Source, class G>
void worldline_sweep(Source& source, const TrotterPoint& point, const std::size_t* order, G& rng, ExpCache& exp_of) {
    poll_stop();
    const std::size_t P = source.slices();
    const std::size_t N = source.spins();
    const double sigma = point.sigma;
    for (std::size_t j = 0; j < N; ++j) {
        const std::size_t i = order[j];
        double C = 0.0;
        for (std::size_t k = 0; k < P; ++k) C += source.cost(k, i);
        if (path_accept(sigma * C, rng, exp_of)) {
            for (std::size_t k = 0; k < P; ++k) source.negate(k, i);
        }
    }
}

// How many sweeps of each kind one replica makes at one point. The kinds are
// listed everywhere in the core in the order of the run signatures and of
// SQASweepPhase (slice, world-line, cluster); the sweeps themselves run slice,
// cluster, then world-line (shuffled_sweeps).
struct SweepCounts {
    std::size_t slice = 0;
    std::size_t worldline = 0;
    std::size_t cluster = 0;
};

// The sweeps of one replica at one point in the parallel drivers: slice, then
// cluster, then world-line sweeps, each preceded by a shuffle of the
// replica's order (which permutes the previous order, never a fresh one).
template <SliceCostSource Source, class G>
void shuffled_sweeps(Source& source, const TrotterPoint& point, const SweepCounts& counts, ReplicaScratch& scratch,
                     G& rng, ExpCache& exp_of) {
    std::size_t* order = scratch.order.data();
    const std::size_t N = scratch.order.size();
    for (std::size_t w = 0; w < counts.slice; ++w) {
        shuffle_indices(order, N, rng);
        slice_sweep(source, point, order, rng, exp_of);
    }
    for (std::size_t w = 0; w < counts.cluster; ++w) {
        shuffle_indices(order, N, rng);
        cluster_sweep(source, point, order, scratch, rng, exp_of);
    }
    for (std::size_t w = 0; w < counts.worldline; ++w) {
        shuffle_indices(order, N, rng);
        worldline_sweep(source, point, order, rng, exp_of);
    }
}

// Model operations of the cost sources, bound once per run. The backend
// kernel is the general path through virtual calls; the model kernels call
// the very kernels that the models' own operations use, so both give the
// same bits.
struct BackendKernel {
    const Backend* backend;
    double flip_cost(const spin_t* slice, std::size_t n, std::size_t i) const {
        return backend->delta_energy(slice, n, i);
    }
    void fields_after_flip(double* fields, const spin_t* slice, std::size_t n, std::size_t i, spin_t old) const {
        backend->update_local_fields_after_flip(fields, slice, n, i, old);
    }
};

template <class Model>
struct ModelKernel {
    const Model* model;
    double flip_cost(const spin_t* slice, std::size_t, std::size_t i) const { return model->flip_cost(slice, i); }
    void fields_after_flip(double* fields, const spin_t*, std::size_t, std::size_t i, spin_t old) const {
        model->add_flip_to_fields(fields, i, old);
    }
};

// A sparse model's kernels on its neighbour lists packed into one block (32-bit
// indices beside the couplings) instead of one list per spin: the same terms
// in the same order as SparseIsing's own kernels, so the same bits, with the
// lists of neighbouring spins on neighbouring cache lines.
struct PackedSparseKernel {
    const double* h;
    const std::uint32_t* begin;
    const std::uint32_t* index;
    const double* value;
    PackedSparseKernel(const SparseIsing& model, const PackedNeighbors& packed)
        : h(model.h.data()), begin(packed.begin.data()), index(packed.index.data()), value(packed.value.data()) {}
    double flip_cost(const spin_t* slice, std::size_t, std::size_t i) const {
        double x = h[i];
        for (std::uint32_t p = begin[i]; p < begin[i + 1]; ++p) x += static_cast<double>(slice[index[p]]) * value[p];
        return flip_cost_from_field(slice[i], x);
    }
    void fields_after_flip(double* fields, const spin_t*, std::size_t, std::size_t i, spin_t old) const {
        const double d = -2.0 * static_cast<double>(old);
        for (std::uint32_t p = begin[i]; p < begin[i + 1]; ++p) fields[index[p]] += d * value[p];
    }
};

// Where the classical cost of a slice move comes from, which each driver
// defines one way or the other. Maintained fields run a proposal in O(1)
// against O(couplings) for a direct evaluation; they are the costs by
// definition in the drivers that keep them, and elsewhere may stand in for
// delta_energy only where they give its bits.
enum class SliceCosts {
    // -2 s f from local fields kept up to date after every accepted negation,
    // for every model: the single-schedule drivers (SQAAnnealer,
    // SQACatalystAnnealer) are defined by these fields, rounding and all.
    maintained_fields,
    // delta_energy of the slice itself: the ladders (SQAParallelTemperingAnnealer,
    // SQAPTCatalystAnnealer). Fields are kept only where every sum of the
    // model's terms is exact (has_exact_fields): an updated field then equals
    // a summed one bit for bit, whatever the order of its additions, so the
    // cost is the very value delta_energy returns. Where sums round, an
    // updated field drifts from the in-order sum and would change the results.
    direct_energy,
};

// Whether a driver whose costs are `costs` keeps local fields on this backend.
inline bool keeps_fields(const Backend& backend, SliceCosts costs) {
    if (costs == SliceCosts::maintained_fields) return true;
    const KnownModel known = known_model(backend);
    if (known.dense != nullptr) return known.dense->has_exact_fields();
    if (known.sparse != nullptr) return known.sparse->has_exact_fields();
    return false;
}

// The one place where a path-integral run's kernel is chosen: calls
// f(kernel, keep_fields) with a model kernel when the backend is a plain CPU
// backend over one of the library's Ising models (a sparse one on packed lists
// where they fit 32-bit positions), else the backend kernel,
// and with keeps_fields(backend, costs).
template <class F>
decltype(auto) with_slice_kernel(const Backend& backend, SliceCosts costs, F&& f) {
    const bool keep = keeps_fields(backend, costs);
    const KnownModel known = known_model(backend);
    if (known.dense != nullptr) return f(ModelKernel<DenseIsing>{known.dense}, keep);
    if (known.sparse != nullptr) {
        if (PackedNeighbors::fits(*known.sparse)) {
            const PackedNeighbors packed(*known.sparse);
            return f(PackedSparseKernel(*known.sparse, packed), keep);
        }
        return f(ModelKernel<SparseIsing>{known.sparse}, keep);
    }
    return f(BackendKernel{&backend}, keep);
}

// One replica's spins as the moves see them: the P slices are contiguous, so
// the replica is checked once through slice_data and then addressed directly.
class ReplicaSpins {
public:
    ReplicaSpins(SQAState& state, std::size_t replica)
        : spins_(state.slice_data(replica, 0)), slices_(state.slices), n_(state.spins) {
        (void)state.slice_data(replica, slices_ - 1);
    }
    std::size_t slices() const { return slices_; }
    std::size_t spins() const { return n_; }
    spin_t spin(std::size_t k, std::size_t i) const { return spins_[k * n_ + i]; }
    spin_t* slice(std::size_t k) const { return spins_ + k * n_; }

protected:
    spin_t* spins_;
    std::size_t slices_;
    std::size_t n_;
};

// Classical cost evaluated directly on the slice: the model's delta_energy.
template <class Kernel>
class DirectSource : public ReplicaSpins {
public:
    DirectSource(Kernel kernel, SQAState& state, std::size_t replica) : ReplicaSpins(state, replica), kernel_(kernel) {}
    double cost(std::size_t k, std::size_t i) const { return kernel_.flip_cost(slice(k), n_, i); }
    void negate(std::size_t k, std::size_t i) {
        spin_t& s = spins_[k * n_ + i];
        s = static_cast<spin_t>(-s);
    }

private:
    Kernel kernel_;
};

// Classical cost from local fields kept for every slice: -2*s*f, O(1) per
// proposal; an accepted negation updates the fields of its slice. `fields`
// holds the replica's P*N fields, slice by slice.
template <class Kernel>
class FieldSource : public ReplicaSpins {
public:
    FieldSource(Kernel kernel, SQAState& state, std::size_t replica, double* fields)
        : ReplicaSpins(state, replica), kernel_(kernel), fields_(fields) {}
    double cost(std::size_t k, std::size_t i) const {
        const std::size_t at = k * n_ + i;
        return flip_cost_from_field(spins_[at], fields_[at]);
    }
    void negate(std::size_t k, std::size_t i) {
        spin_t& s = spins_[k * n_ + i];
        const spin_t old = s;
        s = static_cast<spin_t>(-old);
        kernel_.fields_after_flip(fields_ + k * n_, spins_ + k * n_, n_, i, old);
    }

private:
    Kernel kernel_;
    double* fields_;
};

// Random start: every value of the state, in storage order, one random spin.
void random_start(SQAState& state, Rng& rng);

// Given start: every slice of replica r a copy of start_for(starts, r), the
// classical state as a path that does not move in imaginary time. Draws
// nothing.
void given_start(SQAState& state, const std::vector<State>& starts);

// The lowest slice energy of one replica, first minimum in slice order;
// `energies` receives all P slice energies.
struct LowestSlice {
    double energy;
    std::size_t slice;
};
LowestSlice lowest_slice(const Backend& backend, const SQAState& state, std::size_t replica, double* energies);
// The same from the P slice energies already at hand.
LowestSlice lowest_of(const double* energies, std::size_t slices);

// The local fields of every slice (replicas, then slices, ascending), laid
// out like the state: the fields of slice (r, k) start at (r*P + k)*N.
std::vector<double> slice_fields(const Backend& backend, const SQAState& state);
// Those of one replica's P slices into out[0..P*N), so that each replica's
// thread can fill its own.
void replica_slice_fields(const Backend& backend, const SQAState& state, std::size_t replica, double* out);

// The energies of the P slices of one replica into out[0..P), each exactly
// the backend's energy of that slice. For a dense model several slices are
// summed in lockstep, each in the model's own order, so the bits agree while
// the independent sums overlap.
void replica_slice_energies(const Backend& backend, const SQAState& state, std::size_t replica, double* out);

// Energies of all slices: each replica's mean over its P slices into
// replica_energies (R entries, may be null), and the mean over all R*P slices
// as the result. Sums run over replicas, then slices, ascending.
double energy_summary(const Backend& backend, const SQAState& state, double* replica_energies);

// The two sums of the path-integral action of one replica: the energies of its
// slices, ascending, and its Trotter bonds sum_k sum_i s(k,i) s(k+1 mod P, i)
// (products of spins, summed exactly in integers).
struct PathSums {
    double energy;
    std::int64_t bonds;
};
PathSums path_sums(const Backend& backend, const SQAState& state, std::size_t replica);

// Path-integral action of replica `replica`'s configuration at a point:
// sigma * sum_k E(slice k) - J * bonds, each product rounded. Normalisation
// constants of the Trotter weight are left out: they cancel in every
// exchange. (The catalyst ladder's action, catalyst_path_action, fuses its
// products instead; each ladder's results are fixed by its own rounding.)
double path_action(const Backend& backend, const SQAState& state, std::size_t replica, const TrotterPoint& point);
// Its two parts: sum_k sum_i s(k,i) s(k+1 mod P, i), exact in integers, and
// the action from the summed slice energies and that sum.
std::int64_t ring_bonds(const SQAState& state, std::size_t replica);
inline double path_action_of(double energy_sum, std::int64_t bonds, const TrotterPoint& point) {
    return point.sigma * energy_sum - point.coupling * static_cast<double>(bonds);
}

// The exchange pass (exchange_rungs) of a ladder of path-integral
// configurations. action(x, m) is the action of the configuration now held by
// rung x evaluated at rung m's parameters; the cost of the pair (a, b) is
// [S(x_a; b) + S(x_b; a)] - [S(x_a; a) + S(x_b; b)]. Actions differ from rung
// to rung, so exp() is not worth caching here.
template <class Action, class Swap>
ExchangeTally exchange_pass(std::size_t rungs, Action&& action, Swap&& swap, Rng& rng) {
    struct Exp {
        double operator()(double x) const { return std::exp(x); }
    } exp_of;
    auto cost = [&](std::size_t a, std::size_t b) {
        const double s1 = action(a, a);
        const double s2 = action(b, b);
        const double s3 = action(b, a);
        const double s4 = action(a, b);
        return (s4 + s3) - (s1 + s2);
    };
    return exchange_rungs(rungs, cost, swap, rng, exp_of);
}

}  // namespace dravena
