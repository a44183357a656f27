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

// path_accept(delta) on a delta known only to lie in [low, high], with the
// same draws and the same verdicts: from the bracket where it leaves no doubt
// (wholly downhill: accept without a draw; wholly uphill: one output, judged
// by uphill_verdict), else on exact(), the delta itself. low and high must be
// the delta's own rounded operations applied to bounds of its terms, where
// those operations are monotone (sums, and products by a factor >= 0), so
// that low <= delta <= high holds exactly.
//
// With a BlockRng the common verdicts are taken as path_accept takes them,
// from the output looked at before it is taken: wholly downhill accepts, and
// where both ends of the bracket fall into one bracket of exp() (so does the
// exact delta) its gates judge the output as they would judge it on the
// exact delta.
template <class Exact, class G, class Exp>
inline bool path_accept_within(double low, double high, Exact&& exact, G& g, Exp& exp_of) {
    if constexpr (std::is_same_v<G, BlockRng>) {
        // exp_gate's position of -delta, for both ends (converted through a
        // signed integer: the unsigned conversion would branch).
        auto position = [](double delta) {
            const double at = delta * kExpBracketsPerUnit;
            const double above = at > 0.0 ? at : 0.0;
            const double last = static_cast<double>(kExpBrackets);
            return static_cast<std::size_t>(static_cast<std::int64_t>(above < last ? above : last));
        };
        const bool downhill = high <= 0.0;
        const std::uint64_t output = g.peek();
        const std::size_t at = position(high);
        const ExpGate& gate = exp_gates[at];
        const bool gated = (low > 0.0) & (at == position(low)) & (output < kOutputsBelowOne);
        const bool accepts = downhill | (gated & (output < gate.accepts_below));
        if (accepts | (gated & (output >= gate.rejects_from))) [[likely]] {
            g.skip(!downhill);
            return accepts;
        }
    }
    if (high <= 0.0) return true;
    if (low > 0.0) {
        const std::uint64_t output = draw_uniform_output(g);
        // The doubt twice the width, so that its own rounding cannot narrow it.
        const Verdict verdict = uphill_verdict(output, -high, 2.0 * (high - low));
        if (verdict != Verdict::unsure) return verdict == Verdict::accept;
        return exp_of(-exact()) > uniform_of(output);
    }
    return path_accept(exact(), g, exp_of);
}

// A slice cost source that also brackets each cost cheaply: bracket(k, i)
// returns {low, high} with low <= cost(k, i) <= high, and the moves decide on
// the bracket wherever it settles the verdict (path_accept_within).
struct CostBracket {
    double low;
    double high;
};
template <class Source>
concept BracketsCosts = SliceCostSource<Source> && requires(const Source& read, std::size_t k, std::size_t i) {
    { read.bracket(k, i) } -> std::same_as<CostBracket>;
};

// Whether the moves' costs are monotone in the classical cost at this point,
// as path_accept_within needs: sigma a finite factor >= 0.
inline bool brackets_apply(const TrotterPoint& point) { return point.sigma >= 0.0 && std::isfinite(point.sigma); }

// The verdict of a move on its dimensionless cost exact(): from the bracket
// of that cost, bracket(source), where the source brackets its costs and the
// point allows it (bracketed), else by path_accept.
template <class Source, class Bracket, class Exact, class G, class Exp>
inline bool move_accept(const Source& source, bool bracketed, Bracket&& bracket, Exact&& exact, G& g, Exp& exp_of) {
    if constexpr (BracketsCosts<Source>) {
        if (bracketed) {
            const CostBracket d = bracket(source);
            return path_accept_within(d.low, d.high, exact, g, exp_of);
        }
    }
    return path_accept(exact(), g, exp_of);
}

// The costs of slice_sweep for every spin of one slice from its maintained
// fields, in one pass over the slice that the processor's vectors can take:
// delta[i] = sigma * ((-2 s_i) f_i) + (prev_i + next_i) * (2J s_i), the bond
// count zero without a ring. The same operations on the same values as the
// sweep's own, so the same bits.
void slice_costs(const spin_t* s, const spin_t* prev, const spin_t* next, const double* fields, std::size_t n,
                 double sigma, double two_j, bool ring, double* delta);

// A cost source that keeps fields whose slice it lets a sweep read whole,
// on a model where a negation moves every field of its slice.
template <class Source>
concept DenseFieldSlices = requires(const Source& read) {
    read.slice_fields(std::size_t{0});
    requires Source::kDenseFlips;
};

namespace detail {

// The first position from j on whose proposal path_accept accepts on the
// costs `delta` (N when none), each decided with its own draws as one by
// one. A loop of its own, so that its few values stay in registers.
template <class G>
[[gnu::noinline]] std::size_t first_accepted(const double* delta, const std::size_t* order, std::size_t j,
                                             std::size_t N, G& rng, ExpCache& exp_of) {
    for (; j < N; ++j)
        if (path_accept(delta[order[j]], rng, exp_of)) return j;
    return N;
}

template <SliceCostSource Source, class G>
void slice_sweep_on(Source& source, const TrotterPoint& point, const std::size_t* order, G& rng, ExpCache& exp_of) {
    const std::size_t P = source.slices();
    const std::size_t N = source.spins();
    const double sigma = point.sigma;
    const double two_j = point.coupling + point.coupling;
    const bool ring = P > 1;
    const bool bracketed = brackets_apply(point);
    if constexpr (DenseFieldSlices<Source>) {
        static_assert(!BracketsCosts<Source>, "the batched sweep decides on exact costs only");
        auto propose = [&](std::size_t k, std::size_t prev, std::size_t next, std::size_t i) {
            const spin_t s = source.spin(k, i);
            const int neighbours = ring ? source.spin(prev, i) + source.spin(next, i) : 0;
            const double bonds = static_cast<double>(neighbours) * (two_j * static_cast<double>(s));
            const double delta = sigma * source.cost(k, i) + bonds;
            const bool accepted = path_accept(delta, rng, exp_of);
            if (accepted) source.negate(k, i);
            return accepted;
        };
        // With maintained fields a slice's costs change only where it accepts
        // a move: they are formed for the whole slice in one pass, and again
        // after every acceptance, which moves every field of the slice anyway.
        // Past one acceptance in kProposalsPerPass proposals a pass costs more
        // than it saves, and the slice goes on one proposal at a time; the
        // next slice starts the way this one would have wished to. (On a
        // sparse model an acceptance moves a few fields, and the extra work of
        // this loop cost more than the passes saved: about 10% on degree-3
        // and degree-20 graphs.)
        constexpr std::size_t kProposalsPerPass = 64;
        std::vector<double> delta(N);
        bool batched = true;
        for (std::size_t k = 0; k < P; ++k) {
            const std::size_t prev = k == 0 ? P - 1 : k - 1;
            const std::size_t next = k + 1 == P ? 0 : k + 1;
            auto form_costs = [&] {
                slice_costs(source.slice(k), source.slice(prev), source.slice(next), source.slice_fields(k), N, sigma,
                            two_j, ring, delta.data());
            };
            std::size_t accepted = 0;
            std::size_t j = 0;
            if (batched) {
                form_costs();
                while (batched && (j = first_accepted(delta.data(), order, j, N, rng, exp_of)) < N) {
                    source.negate(k, order[j]);
                    ++accepted;
                    ++j;
                    batched = accepted * kProposalsPerPass <= j;
                    if (batched) form_costs();
                }
            }
            for (; j < N; ++j) accepted += propose(k, prev, next, order[j]) ? 1 : 0;
            batched = accepted * kProposalsPerPass <= N;
        }
        return;
    }
    for (std::size_t k = 0; k < P; ++k) {
        const std::size_t prev = k == 0 ? P - 1 : k - 1;
        const std::size_t next = k + 1 == P ? 0 : k + 1;
        for (std::size_t j = 0; j < N; ++j) {
            const std::size_t i = order[j];
            const spin_t s = source.spin(k, i);
            const int neighbours = ring ? source.spin(prev, i) + source.spin(next, i) : 0;
            const double bonds = static_cast<double>(neighbours) * (two_j * static_cast<double>(s));
            auto delta = [&] { return sigma * source.cost(k, i) + bonds; };
            auto bracket = [&](const auto& bracketing) {
                const CostBracket c = bracketing.bracket(k, i);
                return CostBracket{sigma * c.low + bonds, sigma * c.high + bonds};
            };
            if (move_accept(source, bracketed, bracket, delta, rng, exp_of)) source.negate(k, i);
        }
    }
}

}  // namespace detail

// Spin sweep inside each slice: slices ascending, spins in `order` (the same
// order for every slice). The cost of negating spin i of slice k is its
// classical cost scaled by sigma plus the change of its two imaginary-time
// bonds, 2*J*s*(s_prev + s_next) on the ring of P slices (zero for P = 1,
// where the only bond joins the spin to itself).
template <SliceCostSource Source, class G>
void slice_sweep(Source& source, const TrotterPoint& point, const std::size_t* order, G& rng, ExpCache& exp_of) {
    poll_stop();
    if constexpr (std::is_trivially_copyable_v<Source>) {
        // The sweep on a copy whose address never leaves this frame: the
        // sweep's stores (spins, the generator's position) cannot reach it,
        // so its pointers and sizes stay in registers instead of being read
        // again after every store. Copied back, so the source ends as if
        // swept itself.
        Source local = source;
        detail::slice_sweep_on(local, point, order, rng, exp_of);
        source = local;
    } else {
        detail::slice_sweep_on(source, point, order, rng, exp_of);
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
    const bool bracketed = brackets_apply(point);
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
        auto cost = [&] {
            double C = 0.0;
            for (std::size_t k = 0; k < P; ++k)
                if (visited[k]) C += source.cost(k, i);
            return sigma * C;
        };
        auto bracket = [&](const auto& bracketing) {
            CostBracket C{0.0, 0.0};
            for (std::size_t k = 0; k < P; ++k)
                if (visited[k]) {
                    const CostBracket c = bracketing.bracket(k, i);
                    C.low += c.low;
                    C.high += c.high;
                }
            return CostBracket{sigma * C.low, sigma * C.high};
        };
        if (move_accept(source, bracketed, bracket, cost, rng, exp_of)) {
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
    const bool bracketed = brackets_apply(point);
    for (std::size_t j = 0; j < N; ++j) {
        const std::size_t i = order[j];
        auto cost = [&] {
            double C = 0.0;
            for (std::size_t k = 0; k < P; ++k) C += source.cost(k, i);
            return sigma * C;
        };
        auto bracket = [&](const auto& bracketing) {
            CostBracket C{0.0, 0.0};
            for (std::size_t k = 0; k < P; ++k) {
                const CostBracket c = bracketing.bracket(k, i);
                C.low += c.low;
                C.high += c.high;
            }
            return CostBracket{sigma * C.low, sigma * C.high};
        };
        if (move_accept(source, bracketed, bracket, cost, rng, exp_of)) {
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
// A finish of the run is looked for before every sweep but the first, from
// the thread doing the sweeps: a point (or exchange step) of many sweeps ends
// within a sweep of the request, between whole sweeps, so the replica's
// configuration and maintained fields stay consistent and its step can be
// measured as the classical annealers measure theirs. The look is a relaxed
// load per sweep of N*P spins, and a run never asked sweeps and draws exactly
// as without it. Returns true when a finish cut the sweeps short.
template <SliceCostSource Source, class G>
bool shuffled_sweeps(Source& source, const TrotterPoint& point, const SweepCounts& counts, ReplicaScratch& scratch,
                     G& rng, ExpCache& exp_of) {
    std::size_t* order = scratch.order.data();
    const std::size_t N = scratch.order.size();
    bool first = true;
    auto finishing = [&first] {
        if (first) {
            first = false;
            return false;
        }
        return finish_requested();
    };
    for (std::size_t w = 0; w < counts.slice; ++w) {
        if (finishing()) return true;
        shuffle_indices(order, N, rng);
        slice_sweep(source, point, order, rng, exp_of);
    }
    for (std::size_t w = 0; w < counts.cluster; ++w) {
        if (finishing()) return true;
        shuffle_indices(order, N, rng);
        cluster_sweep(source, point, order, scratch, rng, exp_of);
    }
    for (std::size_t w = 0; w < counts.worldline; ++w) {
        if (finishing()) return true;
        shuffle_indices(order, N, rng);
        worldline_sweep(source, point, order, rng, exp_of);
    }
    return false;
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
    const double* slice_fields(std::size_t k) const { return fields_ + k * n_; }
    static constexpr bool kDenseFlips = std::is_same_v<Kernel, ModelKernel<DenseIsing>>;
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

// The bounds of local fields kept for a model whose sums round, against the
// in-order sums that delta_energy returns: the classical engine's certified
// fields (classical/certified_field_source.hpp), per spin a width `base` of a
// freshly summed field and a growth `slope` per field update, both twice the
// rigorous bounds; the moves use the widest of them for every spin, which
// keeps a proposal's bracket to one load. A flip updates at most `terms`
// fields. Empty where the backend is not one of the library's models, a
// dense model's couplings are not symmetric (a flip would then move the
// other fields by entries their sums do not read), or a bound is not finite.
//
// `energy` bounds the distance of a slice energy, the in-order sum that the
// model's energy returns, from the real sum of its terms: twice (m u T) for m
// terms of magnitudes summing to T.
struct FieldWidths {
    double widest_slope = 0.0;
    double widest_base = 0.0;
    double terms = 0.0;
    double energy = 0.0;
    bool known = false;
    bool empty() const { return !known; }
};
FieldWidths field_widths(const Backend& backend);

// One configuration's kept fields with the count of field updates of each
// slice since its fields were last summed (which bounds the updates of any
// one of them), and its slice energies kept the same way: each the last
// exact one plus the kept changes of the flips since, within `energy_doubt`
// of the real energy. What travels with the configuration on an exchange.
struct KeptFields {
    std::vector<double> field;         // P*N, slice by slice
    std::vector<double> updates;       // P
    std::vector<double> energy;        // P
    std::vector<double> energy_doubt;  // P
    // Slice k's exact energy from now on (the model's own), recorded.
    void settle_energy(std::size_t k, double exact, const FieldWidths& widths) {
        energy[k] = exact;
        energy_doubt[k] = widths.energy;
    }
    // How far slice k's exact energy may lie from energy[k]: its doubt
    // against the real energy, the exact one's, and room for the rounding of
    // energy[k] -+ this reach.
    double reach(std::size_t k, const FieldWidths& widths) const {
        return energy_doubt[k] + widths.energy + 0x1p-52 * std::fabs(energy[k]);
    }
};
// For a configuration of one replica.
KeptFields kept_fields(const Backend& backend, const SQAState& state, const FieldWidths& widths);

// Classical cost of a model whose sums round: cost() is delta_energy of the
// slice itself, as DirectSource's, and bracket() brackets it from local
// fields kept for every slice as FieldSource keeps them, within the widths of
// FieldWidths, so that most moves are decided without the sum (see
// path_accept_within) and the results stay those of the direct costs. A slice
// whose count of updates grows past kRefreshAfter has its fields summed
// afresh; that moves no verdict, only the bracket's width.
template <class Kernel>
class CertifiedSource : public ReplicaSpins {
public:
    static constexpr double kRefreshAfter = 0x1p24;
    CertifiedSource(Kernel kernel, const Backend& backend, SQAState& state, std::size_t replica, KeptFields& kept,
                    const FieldWidths& widths)
        : ReplicaSpins(state, replica),
          kernel_(kernel),
          backend_(&backend),
          fields_(kept.field.data()),
          updates_(kept.updates.data()),
          energy_(kept.energy.data()),
          energy_doubt_(kept.energy_doubt.data()),
          base_(widths.widest_base),
          slope_(widths.widest_slope),
          terms_(widths.terms) {}
    double cost(std::size_t k, std::size_t i) const { return kernel_.flip_cost(slice(k), n_, i); }
    CostBracket bracket(std::size_t k, std::size_t i) const {
        const std::size_t at = k * n_ + i;
        const double approx = flip_cost_from_field(spins_[at], fields_[at]);
        const double doubt = 2.0 * (base_ + slope_ * updates_[k]);
        return {approx - doubt, approx + doubt};
    }
    void negate(std::size_t k, std::size_t i) {
        spin_t& s = spins_[k * n_ + i];
        const spin_t old = s;
        // The kept change lies within the bracket's half-width of the real
        // one; the sum rounds by at most a unit in the last place of the new energy.
        energy_[k] += flip_cost_from_field(old, fields_[k * n_ + i]);
        energy_doubt_[k] += 2.0 * (base_ + slope_ * updates_[k]) + 0x1p-52 * std::fabs(energy_[k]);
        s = static_cast<spin_t>(-old);
        kernel_.fields_after_flip(fields_ + k * n_, spins_ + k * n_, n_, i, old);
        updates_[k] += terms_;
        if (updates_[k] > kRefreshAfter) [[unlikely]] {
            backend_->compute_local_fields(slice(k), n_, fields_ + k * n_);
            updates_[k] = 0.0;
        }
    }

private:
    Kernel kernel_;
    const Backend* backend_;
    double* fields_;
    double* updates_;
    double* energy_;
    double* energy_doubt_;
    double base_;
    double slope_;
    double terms_;
};

// FieldSource that also marks every slice it negates a spin of in `moved`
// (P flags): an unmarked slice holds the spins it held when the flags were
// last cleared, so its energy is still the same bits.
template <class Kernel>
class TrackedFieldSource : public FieldSource<Kernel> {
public:
    TrackedFieldSource(Kernel kernel, SQAState& state, std::size_t replica, double* fields, std::uint8_t* moved)
        : FieldSource<Kernel>(kernel, state, replica, fields), moved_(moved) {}
    void negate(std::size_t k, std::size_t i) {
        FieldSource<Kernel>::negate(k, i);
        moved_[k] = 1;
    }

private:
    std::uint8_t* moved_;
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
// The energies of any `count` configurations of the backend's size, out[l]
// that of slices[l], each exactly the backend's energy: on a dense or sparse
// model they go through the lockstep sums of replica_slice_energies in groups
// of whatever slices are given (a lane's bits do not depend on its
// neighbours), so a driver can sum only the slices that moved.
void slice_energies(const Backend& backend, const spin_t* const* slices, std::size_t count, double* out);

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
