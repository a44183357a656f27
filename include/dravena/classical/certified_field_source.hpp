#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravena/backend.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/core/memory.hpp"
#include "dravena/core/metropolis.hpp"
#include "dravena/core/random.hpp"
#include "dravena/sparse_ising.hpp"
#include "dravena/state.hpp"

namespace dravena {

// Where the energy change of a single-spin flip comes from.
//
// A seeded classical run is fixed by its draws and by the energy change of
// every proposal, which must be the model's own delta_energy bit for bit. A
// cost source produces exactly those decisions and values, each in its own
// way: summed through the virtual backend, summed directly over dense rows,
// remembered until a neighbour flips, maintained after every flip where sums
// never round, or kept with a bound where they do. The moves (sweeps.hpp) are
// written once against this interface, the concept ClassicalCostSource:
//
//   struct Memo                      per-chain working memory; belongs to one
//                                    configuration and moves with it
//   start(memo, spins, minus_beta)   before a chain's sweeps at one beta
//   accept(memo, spins, k, minus_beta, rng, exp_of, d)
//                                    the Metropolis decision for spin k, with
//                                    exactly the draws of metropolis_accept on
//                                    the exact change; when accepted, d is set
//                                    to that exact change for the bookkeeping
//   flipped(memo, spins, k, old)     after spin k, which was old, flipped
//
// The acceptance decision is kept apart from the change used for the
// bookkeeping: it may be reached from other values than the exact change (a
// threshold per uphill step, a kept field and its error bound) as long as it
// is the decision the exact change would give. A source that declares
// settles_in_batches leaves d unset on acceptance and hands the exact changes
// of its accepted flips over later, in flip order (settle).
template <class Source>
concept ClassicalCostSource =
    requires(const Source& source, typename Source::Memo& memo, spin_t* spins, std::size_t k, double minus_beta,
             BlockRng& rng, ExpCache& exp_of, double& d, spin_t old) {
        { source.accept(memo, spins, k, minus_beta, rng, exp_of, d) } -> std::same_as<bool>;
        source.flipped(memo, spins, k, old);
        requires requires { source.start(memo, spins, minus_beta); } ||
                     requires { source.start(memo, spins, minus_beta, exp_of); };
    };

// What a source may add to the interface, each used where it is declared:
//
// start(memo, spins, minus_beta, exp_of): the start that finds what the chain
// will need at this beta with the thread's exp() cache at hand.
template <class Source>
concept StartsWithExpCache = requires(const Source& source, typename Source::Memo& memo, spin_t* spins,
                                      double minus_beta, ExpCache& exp_of) {
    source.start(memo, spins, minus_beta, exp_of);
};
// memo(n): a memo that needs more than the number of spins to be made.
template <class Source>
concept MakesItsMemo = requires(const Source& source, std::size_t n) {
    { source.memo(n) } -> std::same_as<typename Source::Memo>;
};
// lockstep_widths: chains of one model advance in lockstep groups of these
// widths (metropolis_sweeps_lockstep), with costs(W, ...) or, where declared,
// cost_blocks(W, ...) over a block of cost_block spins or run_costs(W, ...)
// over runs of at most longest_run spins.
template <class Source>
concept LockstepSource = ClassicalCostSource<Source> && requires { Source::lockstep_widths; };
template <class Source>
concept CostsByBlocks = requires { Source::cost_block; };
template <class Source>
concept CostsByRuns = requires { Source::longest_run; };
// lockstep_pays(width): whether a group of that width beats as many chains
// alone on this model (without it: always).
template <class Source>
concept JudgesLockstep = requires(const Source& source, std::size_t width) {
    { source.lockstep_pays(width) } -> std::same_as<bool>;
};

// The general source: every change through the backend's virtual operation.
struct BackendSource {
    const Backend* backend;
    std::size_t n;

    struct Memo {
        explicit Memo(std::size_t) {}
    };
    void start(Memo&, const spin_t*, double) const {}
    bool accept(Memo&, const spin_t* spins, std::size_t k, double minus_beta, BlockRng& rng, ExpCache& exp_of,
                double& d) const {
        d = backend->delta_energy(spins, n, k);
        return metropolis_accept(d, minus_beta, rng, exp_of);
    }
    void flipped(Memo&, const spin_t*, std::size_t, spin_t) const {}
};

// Dense rows summed directly, in the order of the model's delta_energy. One
// chain sums the rows of `lookahead` consecutive spins in one pass (as if none
// of them flips) and uses them until one does; independent chains can instead
// advance in lockstep and share each row (DenseRowSource, below).
struct DenseRowChain {
    const DenseIsing* model;

    static constexpr std::size_t lookahead = 4;

    struct Memo {
        std::vector<double> mirror;  // the chain's spins as +-1.0, for the row kernels
        double ahead[lookahead] = {};  // changes of spins ahead_begin .. ahead_begin + lookahead - 1
        std::size_t ahead_begin = 0;
        bool ahead_valid = false;
        bool mirrored = false;  // the mirror follows every flip once made
        explicit Memo(std::size_t n) : mirror(n) {}
    };

    void start(Memo& memo, const spin_t* spins, double) const {
        if (!memo.mirrored)
            for (std::size_t j = 0; j < model->n; ++j) memo.mirror[j] = static_cast<double>(spins[j]);
        memo.mirrored = true;
        memo.ahead_valid = false;
    }
    bool accept(Memo& memo, const spin_t* spins, std::size_t k, double minus_beta, BlockRng& rng, ExpCache& exp_of,
                double& d) const {
        if (memo.ahead_valid && k - memo.ahead_begin < lookahead) {
            d = memo.ahead[k - memo.ahead_begin];
        } else if (k + lookahead <= model->n) {
            model->flip_costs_ahead<lookahead>(memo.mirror.data(), k, memo.ahead);
            memo.ahead_begin = k;
            memo.ahead_valid = true;
            d = memo.ahead[0];
        } else {
            d = model->flip_cost(spins, k);
        }
        return metropolis_accept(d, minus_beta, rng, exp_of);
    }
    void flipped(Memo& memo, const spin_t*, std::size_t k, spin_t) const {
        memo.mirror[k] = -memo.mirror[k];
        memo.ahead_valid = false;
    }
};

// Dense models whose chains advance in lockstep groups (widths widest first),
// sharing each row (see metropolis_sweeps_lockstep). A chain left outside the
// groups goes the way of `Alone`, the single-chain source; groups of four are
// formed only below `GroupsOfFourBelow` spins.
template <class Alone, std::size_t GroupsOfFourBelow>
struct DenseLockstep : Alone {
    static constexpr std::size_t lockstep_widths[] = {16, 8, 4};
    bool lockstep_pays(std::size_t width) const { return width >= 8 || this->model->n < GroupsOfFourBelow; }

    // flip_cost of spin k in W chains whose spins are interleaved as +-1.0.
    template <std::size_t W>
    void costs(const double* interleaved_spins, std::size_t k, double* out) const {
        if constexpr (W == 16) dense_flip_costs_16(*this->model, interleaved_spins, k, out);
        else if constexpr (W == 8) dense_flip_costs_8(*this->model, interleaved_spins, k, out);
        else dense_flip_costs_4(*this->model, interleaved_spins, k, out);
    }
    // The costs of a block of spins from k on in W such chains, each for every
    // outcome of the spins before it in the block (see dense_flip_cost_blocks_16).
    static constexpr std::size_t cost_block = kDenseCostBlock;
    template <std::size_t W>
    void cost_blocks(const double* interleaved_spins, std::size_t k, double* out) const {
        if constexpr (W == 16) dense_flip_cost_blocks_16(*this->model, interleaved_spins, k, out);
        else if constexpr (W == 8) dense_flip_cost_blocks_8(*this->model, interleaved_spins, k, out);
        else dense_flip_cost_blocks_4(*this->model, interleaved_spins, k, out);
    }
};

// Rows summed at every proposal, alone or in groups: a group of four always
// beats four such chains.
using DenseRowSource = DenseLockstep<DenseRowChain, SIZE_MAX>;

// Neighbour lists in one block: the couplings of spin k are
// value[begin[k] .. begin[k+1]) to spins index[...], in adjacency order.
struct PackedNeighbors {
    std::vector<std::uint32_t> begin;
    FilledVector<std::uint32_t> index;
    std::vector<double> value;
    // Without values, only the positions and indices are filled (sources that
    // keep their own form of the couplings).
    explicit PackedNeighbors(const SparseIsing& model, bool with_values = true);
    PackedNeighbors() = default;  // to be filled by whole_number_integer_source
    // Whether the model's lists fit 32-bit positions.
    static bool fits(const SparseIsing& model);
};

// Sparse local fields remembered between proposals. A field depends only on
// the neighbours' spins, so it stays exact until one of them flips; it is then
// summed again by the model's own kernel, in the same order.
struct SparseMemoSource {
    const SparseIsing* model;
    const PackedNeighbors* packed;

    struct Memo {
        std::vector<double> field;
        std::vector<std::uint8_t> stale;
        explicit Memo(std::size_t n) : field(n), stale(n, 1) {}
    };
    void start(Memo&, const spin_t*, double) const {}
    bool accept(Memo& memo, const spin_t* spins, std::size_t k, double minus_beta, BlockRng& rng, ExpCache& exp_of,
                double& d) const {
        if (memo.stale[k]) {
            double x = model->h[k];
            for (std::uint32_t p = packed->begin[k]; p < packed->begin[k + 1]; ++p)
                x += static_cast<double>(spins[packed->index[p]]) * packed->value[p];
            memo.field[k] = x;
            memo.stale[k] = 0;
        }
        d = flip_cost_from_field(spins[k], memo.field[k]);
        return metropolis_accept(d, minus_beta, rng, exp_of);
    }
    void flipped(Memo& memo, const spin_t*, std::size_t k, spin_t) const {
        for (std::uint32_t p = packed->begin[k]; p < packed->begin[k + 1]; ++p) memo.stale[packed->index[p]] = 1;
    }
};

// The grid of a model whose local fields never round: every field is an
// integer multiple of `unit` and at most `span` units away from zero.
struct FieldGrid {
    double unit = 1.0;
    double span = 0.0;
};
FieldGrid field_grid(const DenseIsing& model);
FieldGrid field_grid(const SparseIsing& model);

// Local fields kept up to date after every flip, for models whose sums never
// round (has_exact_fields): every order of summation gives the same bits, so
// an updated field equals a summed one. A proposal costs O(1), a flip
// O(couplings of the spin).
template <class Model>
struct MaintainedFieldSource;

// What both maintained-field sources share: the fields of one configuration,
// summed once when the chain starts and then updated after every flip, and a
// Boltzmann table for the beta in force.
template <class Model>
struct MaintainedFields {
    const Model* model;
    FieldGrid grid;

    struct Memo {
        std::vector<double> field;
        bool current = false;
        BoltzmannTable boltzmann;
        Memo(std::size_t n, const FieldGrid& grid) : field(n), boltzmann(grid.unit, grid.span) {}
    };
    Memo memo(std::size_t n) const { return Memo(n, grid); }

    void start(Memo& memo, const spin_t* spins, double minus_beta) const {
        if (!memo.current) {
            for (std::size_t k = 0; k < model->n; ++k) memo.field[k] = model->local_field(spins, k);
            memo.current = true;
        }
        memo.boltzmann.set_beta(minus_beta);
    }
    bool accept(Memo& memo, const spin_t* spins, std::size_t k, double minus_beta, BlockRng& rng, ExpCache& exp_of,
                double& d) const {
        d = flip_cost_from_field(spins[k], memo.field[k]);
        return metropolis_accept(d, minus_beta, rng, memo.boltzmann, exp_of);
    }
};

template <>
struct MaintainedFieldSource<SparseIsing> : MaintainedFields<SparseIsing> {
    const PackedNeighbors* packed;

    void flipped(Memo& memo, const spin_t*, std::size_t k, spin_t old) const {
        const double step = -2.0 * static_cast<double>(old);
        double* field = memo.field.data();
        for (std::uint32_t p = packed->begin[k]; p < packed->begin[k + 1]; ++p)
            field[packed->index[p]] += step * packed->value[p];
    }
};

template <>
struct MaintainedFieldSource<DenseIsing> : MaintainedFields<DenseIsing> {
    void flipped(Memo& memo, const spin_t*, std::size_t k, spin_t old) const {
        model->add_flip_to_fields(memo.field.data(), k, old);
    }
};

// Integer local fields for sparse models on a small grid (Max-Cut graphs, +-1
// lattices): fields and couplings are whole numbers of grid units in 16 bits,
// and the Metropolis test compares the generator's raw output with a
// threshold. u = output * 2^-64 (rounded) never decreases with the output, so
// "exp(minus_beta d) > u" holds exactly for the outputs below the smallest one
// whose u reaches the factor; outputs whose u rounds to 1.0 are drawn again,
// as draw_uniform does. The factor is the exp() cache's value for the exact
// change, so every decision and every draw is that of the exact rule.
struct IntegerFieldSource {
    const SparseIsing* model;
    FieldGrid grid;
    // No field exceeds the span, so 16 bits hold every coupling and field: half
    // the memory of 32, which large models feel in their set-up and caches.
    using unit_t = std::int16_t;

    const std::uint32_t* begin;  // the packed neighbour lists
    const std::uint32_t* index;
    FilledVector<unit_t> units;        // their couplings in grid units
    std::vector<unit_t> linear_units;  // the linear terms in grid units

    // Runs: stretches of consecutive spins in which no spin is coupled to a
    // later one but its successor. A run's decisions need no field update in
    // memory (what a flip adds to its successor's field is carried from one
    // proposal to the next), so they take no branch on their outcome; its
    // flips are settled after it, in order: energy, best, the neighbours'
    // fields. An outcome that is as likely as not defeats branch prediction,
    // and a field stored by one proposal and loaded by the next chains them
    // through memory. Settling a run costs a little, so sweeps go by runs only
    // where they are long on average (rows of a 2-D lattice); `run` and
    // `next_units` are empty elsewhere.
    static constexpr std::size_t kLongestRun = 128;
    static constexpr std::size_t kShortestMeanRun = 32;
    FilledVector<std::uint8_t> run;   // per spin k: the length of the run from k
    FilledVector<unit_t> next_units;  // per spin k: its coupling to spin k + 1 in grid units (0: none)
    void index_runs();
    bool sweeps_in_runs() const { return !run.empty(); }

    // Whether the model's fields fit: whole units, 16-bit sums, a short table.
    static bool fits(const FieldGrid& grid) { return grid.span <= kMaxSpan; }
    static constexpr double kMaxSpan = 4096;
    static_assert(kMaxSpan <= 32767);

    struct Memo {
        LineVector<unit_t> field;             // fields in grid units
        // Per uphill step t: accept iff output < below[t]; kNotYet until the
        // step first comes up at this beta (no threshold exceeds the outputs
        // below 1.0, so the marker never passes for one).
        LineVector<std::uint64_t> below;
        std::uint64_t minus_beta_bits = 0;
        bool primed = false;
        bool current = false;
        Memo(std::size_t n, std::size_t steps) : field(n), below(steps + 1, kNotYet) {}
    };
    Memo memo(std::size_t n) const { return Memo(n, static_cast<std::size_t>(grid.span)); }

    void start(Memo& memo, const spin_t* spins, double minus_beta) const {
        if (!memo.current) {
            // Whole units never round, so these sums equal the model's own.
            const unit_t* coupling = units.data();
            for (std::size_t k = 0; k < model->n; ++k) {
                std::int32_t x = linear_units[k];
                for (std::uint32_t p = begin[k]; p < begin[k + 1]; ++p)
                    x += static_cast<std::int32_t>(spins[index[p]]) * coupling[p];
                memo.field[k] = static_cast<unit_t>(x);
            }
            memo.current = true;
        }
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(minus_beta);
        if (!memo.primed || bits != memo.minus_beta_bits) {
            std::fill(memo.below.begin() + 1, memo.below.end(), kNotYet);
            // Downhill steps look up step 0: every output flips (the last one
            // goes the long way, with those that are drawn again).
            memo.below[0] = ~std::uint64_t{0};
            memo.minus_beta_bits = bits;
            memo.primed = true;
        }
    }

    // At a new beta, the thresholds of the steps that came up at the last one
    // are found at once: in one loop their exp() calls overlap, where found on
    // first use each would leave the sweep's loop, which at one sweep per beta
    // happens for every step of every chain.
    void start(Memo& memo, const spin_t* spins, double minus_beta, ExpCache& exp_of) const {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(minus_beta);
        const bool renew = memo.primed && bits != memo.minus_beta_bits;
        std::uint32_t used[kMaxUsedSteps];
        std::size_t count = 0;
        if (renew)
            for (std::size_t t = 1; t < memo.below.size() && count < kMaxUsedSteps; ++t)
                if (memo.below[t] != kNotYet) used[count++] = static_cast<std::uint32_t>(t);
        start(memo, spins, minus_beta);
        if (renew && std::isfinite(minus_beta))
            for (std::size_t c = 0; c < count; ++c)
                threshold(memo, static_cast<std::int32_t>(used[c]), minus_beta, exp_of);
    }
    static constexpr std::size_t kMaxUsedSteps = 64;

    // A step t = -s f (the change is 2 t units) is accepted when t <= 0, else
    // when the output is below the step's threshold at this beta; an output
    // whose uniform rounds to 1.0 is drawn again.
    bool accept(Memo& memo, const spin_t* spins, std::size_t k, double minus_beta, BlockRng& rng, ExpCache& exp_of,
                double& d) const {
        const spin_t s = spins[k];
        const std::int32_t f = memo.field[k];
        const std::int32_t t = s > 0 ? -f : f;
        auto change = [&] { return flip_cost_from_field(s, static_cast<double>(f) * grid.unit); };
        if (t <= 0) {
            d = change();
            return true;
        }
        const std::uint64_t limit = threshold(memo, t, minus_beta, exp_of);
        for (;;) {
            const std::uint64_t x = rng();
            if (x < limit) {
                d = change();
                return true;
            }
            if (x < kOutputsBelowOne) return false;
        }
    }

    // One sweep over spins 0..n-1 a run at a time (sweeps_in_runs() only),
    // with the decisions, draws, energy additions and best of accept and
    // flipped proposal by proposal. Out of line: inlined beside the sweep of
    // accept, it left the compiler too little room to inline that one's calls.
    template <class Best>
    [[gnu::noinline]] void sweep(Memo& memo, spin_t* spins, double minus_beta, BlockRng& rng, ExpCache& exp_of,
                                 double& energy, Best& best) const {
        const std::size_t n = model->n;
        unit_t* const field = memo.field.data();
        const std::uint64_t* const below = memo.below.data();
        const double unit = grid.unit;
        const std::uint8_t* const runs = run.data();
        const unit_t* const to_next = next_units.data();
        const std::uint64_t* const outputs = rng.block();
        std::size_t at = rng.position();
        std::uint32_t flips[kLongestRun];
        std::int32_t steps[kLongestRun];
        double e = energy;
        for (std::size_t k = 0; k < n;) {
            const std::size_t end = k + runs[k];
            std::size_t count = 0;
            std::int32_t carry = 0;  // the previous flip's addition to this field
            auto take = [&](std::size_t i, spin_t s, std::int32_t t, bool flip) {
                spins[i] = flip ? static_cast<spin_t>(-s) : s;
                flips[count] = static_cast<std::uint32_t>(i);
                steps[count] = t;
                count += flip;
                carry = flip ? (s > 0 ? -2 : 2) * to_next[i] : 0;
            };
            std::size_t i = k;
            while (i < end) {
                if (at == BlockRng::kWords) {
                    rng.next_block();
                    at = 0;
                }
                // At most one output a proposal here, so none runs past the block.
                const std::size_t stop = std::min(end, i + (BlockRng::kWords - at));
                for (; i < stop; ++i) {
                    const spin_t s = spins[i];
                    const std::int32_t f = field[i] + carry;
                    const std::int32_t t = s > 0 ? -f : f;
                    const bool uphill = t > 0;
                    const std::uint64_t x = outputs[at];
                    const std::uint64_t limit = below[uphill ? t : 0];
                    if ((limit == kNotYet) | (x >= kOutputsBelowOne)) [[unlikely]]
                        break;
                    take(i, s, t, x < limit);
                    at += uphill;
                }
                if (i < stop) {
                    // A threshold not yet found at this beta, or an output to be
                    // drawn again: the whole rule, out of the loop.
                    const spin_t s = spins[i];
                    const std::int32_t f = field[i] + carry;
                    const std::int32_t t = s > 0 ? -f : f;
                    rng.set_position(at);
                    take(i, s, t, t <= 0 || uphill_accept_apart(memo, t, minus_beta, rng, exp_of));
                    at = rng.position();
                    ++i;
                }
            }
            for (std::size_t c = 0; c < count; ++c) {
                const std::uint32_t i = flips[c];
                const spin_t old = static_cast<spin_t>(-spins[i]);
                const std::int32_t f = -old * steps[c];
                e = flip_cost_from_field(old, static_cast<double>(f) * unit) + e;
                best.after_flip(spins, i, e, flips + c + 1, count - c - 1);
                flipped(memo, spins, i, old);
            }
            k = end;
        }
        rng.set_position(at);
        energy = e;
    }

    void flipped(Memo& memo, const spin_t*, std::size_t k, spin_t old) const {
        const std::int32_t step = old > 0 ? -2 : 2;
        // Locals: the field stores could otherwise alias the lists.
        unit_t* const field = memo.field.data();
        const std::uint32_t* const to = index;
        const unit_t* const coupling = units.data();
        const std::uint32_t end = begin[k + 1];
        for (std::uint32_t p = begin[k]; p < end; ++p)
            field[to[p]] = static_cast<unit_t>(field[to[p]] + step * coupling[p]);
    }

    // The threshold of an uphill step t > 0 at this beta, found the first time
    // the step comes up (its change is 2 t units).
    std::uint64_t threshold(Memo& memo, std::int32_t t, double minus_beta, ExpCache& exp_of) const {
        std::uint64_t limit = memo.below[t];
        if (limit == kNotYet)
            limit = memo.below[t] = exp_of.derived(minus_beta * (2.0 * static_cast<double>(t) * grid.unit),
                                                   first_output_not_below);
        return limit;
    }
    // accept's decision on an uphill step t > 0, out of line: a sweep by runs
    // needs it once per step and beta, and for one output in 2^54.
    [[gnu::noinline]] bool uphill_accept_apart(Memo& memo, std::int32_t t, double minus_beta, BlockRng& rng,
                                               ExpCache& exp_of) const {
        const std::uint64_t limit = threshold(memo, t, minus_beta, exp_of);
        for (;;) {
            const std::uint64_t x = rng();
            if (x < limit) return true;
            if (x < kOutputsBelowOne) return false;
        }
    }

    // The smallest output whose uniform is >= factor, capped at the outputs
    // whose uniform is below 1.0 (those from there on are drawn again).
    static std::uint64_t first_output_not_below(double factor);
    static constexpr std::uint64_t kNotYet = ~std::uint64_t{0} - 1;
};
IntegerFieldSource integer_field_source(const SparseIsing& model, const PackedNeighbors& packed, const FieldGrid& grid);
// The same source and lists for a model of whole-number terms, in one pass over
// the neighbour lists instead of three (grid, lists, units): most of the set-up
// of a short run on a large lattice. False, with nothing usable in the outputs,
// when a term is not a whole number or the fields do not fit the source.
bool whole_number_integer_source(const SparseIsing& model, PackedNeighbors& packed, IntegerFieldSource& source);

// Local fields of models whose sums round, kept up to date after every flip
// together with a rigorous bound on their distance from the in-order sums that
// delta_energy returns. Most proposals are decided from the kept field alone:
// when the bound leaves no doubt about the sign of the change, and, for an
// uphill change, about exp(-beta d) against the drawn u. The uniform is drawn
// exactly when the exact change is positive, as the exact rule does. In doubt,
// and for every accepted flip (whose exact change the energy bookkeeping
// needs), the field is summed again in order.
//
// Bounds: the in-order sum of m terms differs from the real sum by at most
// m u S, where S is the sum of the terms' magnitudes and u = 2^-53; each update
// of a kept field adds at most u (S + its error). A chain counts all field
// updates since its fields were last summed, which bounds the updates of any
// one field; the widths used are twice the resulting bounds, so the rounding
// of the bound itself leaves no doubt either. All fields are summed afresh
// before the count makes the bounds wide.
//
// A sparse chain brings its neighbours' kept fields up to date inside accept,
// in the same pass over the neighbour list as the exact change of the accepted
// flip; flipped has nothing left to do. A dense chain reads a whole coupling
// row for each accepted flip, twice: for its exact change and for the field
// updates. It defers both to a batch of flips (see settle), which reads each
// row once, and meanwhile brings the kept field of a proposed spin up to date
// from the couplings of the pending flips alone: the same additions, in the
// same order, that the batch will make to it.
//
// A sparse chain whose spins fall into runs of consecutive spins, no two of
// them neighbours, can decide a whole run at once (see decide_uncoupled_run):
// no flip in the run moves another's field, and whether a proposal takes a
// draw depends on its own change alone, so each proposal's draw is known from
// the ones before it. Only the accepted flips then walk their lists, in order.
template <class Model>
struct CertifiedFieldSource {
    const Model* model;
    const PackedNeighbors* packed;  // sparse models only
    std::vector<double> slope;      // per spin: the bound's growth per update, 2 u S (1 + 2^-20)
    std::vector<double> base;       // per spin: the width of a freshly summed field against the exact sum
    // Sparse models: per spin k, the length of the run of uncoupled spins from
    // k (at most kUncoupledRun); empty where runs are not used.
    std::vector<std::uint8_t> uncoupled_run = {};
    bool sweeps_in_runs() const { return !uncoupled_run.empty(); }
    // Chains swept by runs, where most lists are short: the list of spin k in
    // slots [k w, (k + 1) w) for a slot width w of 4 or 8, padded with
    // couplings of zero to spin k itself. A flip's pass then has a fixed
    // length: a loop whose end follows the degree would be mispredicted at
    // many flips. Adding a zero of either sign leaves a sum as it was unless
    // the sum is -0.0, and an in-order sum can only be -0.0 if its linear term
    // is: such spins, and those with longer lists, are walked as packed
    // (their first slot names a spin past the end).
    std::size_t slot_width = 0;                  // 0: lists not slotted
    std::vector<std::uint32_t> slot_index = {};
    std::vector<double> slot_value = {};
    bool slotted() const { return slot_width != 0; }
    // Chains swept by runs over long lists read their spins from a mirror of
    // +-1.0 while they walk a list: a multiply by a loaded double takes fewer
    // steps than widening and converting a byte, in the pass that dominates
    // such runs.
    bool mirrors_spins() const { return sweeps_in_runs() && !slotted(); }

    // Whether every field's bound is finite: false when a term is not (the
    // sum of magnitudes carries an infinity or NaN on), and the bounds useless.
    bool bounded() const {
        double sum = 0.0;
        for (const double s : slope) sum += s - s;
        return sum == 0.0;
    }

    static constexpr double kRefreshAfter = 0x1p24;  // field updates

    // A dense chain settles the exact changes and the field updates of its
    // accepted flips in batches: an in-order row sum is a chain of dependent
    // additions, and several of them advance together (see dense_settle_batch).
    static constexpr bool settles_in_batches = std::is_same_v<Model, DenseIsing>;
    static constexpr std::size_t kBatch = kDenseBatch;

    struct Memo {
        LineVector<double> field;  // kept fields (dense chains: before the pending flips)
        double updates = 0.0;       // field updates since all fields were summed
        bool current = false;
        bool certify = false;       // false at a beta where the bounds cannot be used
        // Spins as +-1.0 (dense chains, and sparse ones that mirror their
        // spins), and a dense chain's accepted flips not yet settled.
        LineVector<double> mirror;
        std::uint32_t pending[kBatch] = {};
        double pending_s2[kBatch] = {};
        std::size_t pending_count = 0;
        Memo(std::size_t n, bool mirrored) : field(n), mirror(mirrored ? n : 0) {}
    };
    Memo memo(std::size_t n) const { return Memo(n, settles_in_batches || mirrors_spins()); }

    double summed(const spin_t* spins, std::size_t k) const {
        if constexpr (std::is_same_v<Model, SparseIsing>) {
            double x = model->h[k];
            for (std::uint32_t p = packed->begin[k]; p < packed->begin[k + 1]; ++p)
                x += static_cast<double>(spins[packed->index[p]]) * packed->value[p];
            return x;
        } else {
            return model->local_field(spins, k);
        }
    }

    // The kept field of spin k, with the pending flips of a dense chain added
    // in flip order, as settle will add them.
    double kept_field(const Memo& memo, std::size_t k) const {
        double f = memo.field[k];
        if constexpr (settles_in_batches) {
            const double* const couplings = model->J.data() + k;
            const std::size_t n = model->n;
            for (std::size_t l = 0; l < memo.pending_count; ++l)
                f += memo.pending_s2[l] * couplings[static_cast<std::size_t>(memo.pending[l]) * n];
        }
        return f;
    }

    void start(Memo& memo, const spin_t* spins, double minus_beta) const {
        const std::size_t n = model->n;
        // The mirror follows every flip, like the fields: it is made once per
        // configuration, not at every call (a few percent of a sweep of long lists).
        if (!memo.current && !memo.mirror.empty())
            for (std::size_t j = 0; j < n; ++j) memo.mirror[j] = static_cast<double>(spins[j]);
        if (!memo.current || memo.updates > kRefreshAfter) {
            std::size_t k = 0;
            if constexpr (settles_in_batches) {
                // A row sum is a chain of dependent additions: eight rows
                // advance together, each in its own order.
                constexpr std::size_t kRows = 8;
                for (; k + kRows <= n; k += kRows)
                    model->template local_fields_ahead<kRows>(memo.mirror.data(), k, memo.field.data() + k);
            }
            for (; k < n; ++k) memo.field[k] = summed(spins, k);
            memo.updates = 0.0;
            memo.current = true;
        }
        memo.certify = std::isfinite(minus_beta) && minus_beta < 0.0;
    }

    // How far spin k's change (twice its field) may lie from the kept one,
    // after `updates` field updates since all fields were summed.
    double doubt_of(std::size_t k, double updates) const { return 2.0 * (base[k] + slope[k] * updates); }

    bool accept(Memo& memo, const spin_t* spins, std::size_t k, double minus_beta, BlockRng& rng, ExpCache& exp_of,
                double& d) const {
        const double s2 = -2.0 * static_cast<double>(spins[k]);
        const double approx = s2 * kept_field(memo, k);
        const double doubt = doubt_of(k, memo.updates);
        if (memo.certify) {
            if (approx + doubt <= 0.0) {
                if constexpr (!settles_in_batches) d = exact_and_apply(memo, spins, k, s2);
                return true;
            }
            if (approx - doubt > 0.0) {
                const std::uint64_t output = draw_uniform_output(rng);
                const Verdict verdict = uphill_verdict(output, minus_beta * approx, -minus_beta * doubt);
                if (verdict == Verdict::reject) return false;
                if (verdict == Verdict::accept) {
                    if constexpr (!settles_in_batches) d = exact_and_apply(memo, spins, k, s2);
                    return true;
                }
                d = exact(memo, spins, k, s2);
                if (!(exp_of(minus_beta * d) > uniform_of(output))) return false;
                apply(memo, k, s2);
                return true;
            }
        }
        d = exact(memo, spins, k, s2);
        if (!metropolis_accept(d, minus_beta, rng, exp_of)) return false;
        apply(memo, k, s2);
        return true;
    }

    // One sweep over spins 0..n-1 a run of uncoupled spins at a time
    // (sweeps_in_runs() only), with the draws, decisions, energy additions and
    // best of accept proposal by proposal.
    // Defined, for the two kinds of best, beside the decisions of a run.
    template <class Best>
        requires std::is_same_v<Model, SparseIsing>
    void sweep(Memo& memo, spin_t* spins, double minus_beta, BlockRng& rng, ExpCache& exp_of, double& energy,
               Best& best) const;

    // Returns true when a batch of flips is due to be settled.
    bool flipped(Memo& memo, const spin_t*, std::size_t k, spin_t old) const {
        if constexpr (std::is_same_v<Model, SparseIsing>) {
            return false;  // done in accept
        } else {
            memo.updates += static_cast<double>(model->n);
            memo.mirror[k] = -memo.mirror[k];
            memo.pending[memo.pending_count] = static_cast<std::uint32_t>(k);
            memo.pending_s2[memo.pending_count] = -2.0 * static_cast<double>(old);
            return ++memo.pending_count == kBatch;
        }
    }

    // Brings the kept fields up to date with the pending flips and hands the
    // exact change of every one, in flip order, to
    // settled(k, d, later, later_count), where later lists the pending flips
    // after k (already applied to the spins).
    template <class Settled>
    void settle(Memo& memo, Settled&& settled) const {
        const std::size_t count = memo.pending_count;
        if (count == 0) return;
        double d[kBatch];
        dense_settle_batch(*model, memo.mirror.data(), memo.pending, memo.pending_s2, count, memo.field.data(), d);
        for (std::size_t l = 0; l < count; ++l) settled(memo.pending[l], d[l], memo.pending + l + 1, count - l - 1);
        memo.pending_count = 0;
    }

private:
    // The in-order sum, which also refreshes the kept field (not a dense
    // chain's: its field would then count the pending flips twice).
    double exact(Memo& memo, const spin_t* spins, std::size_t k, double s2) const {
        const double f = summed(spins, k);
        if constexpr (!settles_in_batches) memo.field[k] = f;
        return s2 * f;
    }

    // Sparse chains: the neighbours' fields after spin k (whose change is s2
    // times its field) flips.
    void apply(Memo& memo, std::size_t k, double s2) const {
        if constexpr (std::is_same_v<Model, SparseIsing>) {
            double* const field = memo.field.data();
            const std::uint32_t* const to = packed->index.data();
            const double* const coupling = packed->value.data();
            const std::uint32_t first = packed->begin[k], end = packed->begin[k + 1];
            for (std::uint32_t p = first; p < end; ++p) field[to[p]] += s2 * coupling[p];
            memo.updates += static_cast<double>(end - first);
        }
    }

    // exact and apply in one pass over the neighbours of a sparse spin k that
    // is known to flip: the sum reads the neighbours' spins, the updates write
    // their fields, and both walk the same list. (Sparse chains only: dense
    // ones settle their changes in batches.)
    double exact_and_apply(Memo& memo, const spin_t* spins, std::size_t k, double s2) const {
        const std::uint32_t first = packed->begin[k], end = packed->begin[k + 1];
        memo.updates += static_cast<double>(end - first);
        return sum_and_update(packed->index.data() + first, packed->value.data() + first, end - first, model->h[k],
                              spins, memo.field.data(), k, s2);
    }

public:
    // The in-order sum of spin k, its linear term and then the `count` terms
    // of its list (to, coupling), and its neighbours' fields after it flips
    // (s2 times the sum is its change), in one pass. W > 0: lists padded to W
    // terms, walked in full. Arguments rather than members, so that a caller
    // can keep them in registers.
    template <std::size_t W = 0, class Spin>
    static double sum_and_update(const std::uint32_t* to, const double* coupling, std::size_t count, double linear,
                                 const Spin* spins, double* field, std::size_t k, double s2) {
        const std::size_t terms = W != 0 ? W : count;
        double x = linear;
#pragma GCC unroll 4
        for (std::size_t p = 0; p < terms; ++p) {
            const std::uint32_t j = to[p];
            const double v = coupling[p];
            x += static_cast<double>(spins[j]) * v;
            field[j] += s2 * v;
        }
        field[k] = x;
        return s2 * x;
    }

    // sum_and_update for two spins a and b that share no coupling, their
    // lists walked side by side: two independent chains of additions.
    template <class Spin>
    static void sum_and_update_pair(const std::uint32_t* to_a, const double* coupling_a, std::size_t count_a,
                                    double linear_a, const std::uint32_t* to_b, const double* coupling_b,
                                    std::size_t count_b, double linear_b, const Spin* spins, double* field,
                                    std::size_t a, double s2_a, std::size_t b, double s2_b, double& d_a, double& d_b) {
        const std::size_t common = count_a < count_b ? count_a : count_b;
        double x = linear_a, y = linear_b;
#pragma GCC unroll 2
        for (std::size_t p = 0; p < common; ++p) {
            const std::uint32_t i = to_a[p], j = to_b[p];
            const double v = coupling_a[p], w = coupling_b[p];
            x += static_cast<double>(spins[i]) * v;
            y += static_cast<double>(spins[j]) * w;
            field[i] += s2_a * v;
            field[j] += s2_b * w;
        }
        // The longer list's rest, in plain loops: it is short, and the set-up of
        // the unrolled sum_and_update would cost more than it saves.
        for (std::size_t p = common; p < count_a; ++p) {
            const std::uint32_t i = to_a[p];
            const double v = coupling_a[p];
            x += static_cast<double>(spins[i]) * v;
            field[i] += s2_a * v;
        }
        for (std::size_t p = common; p < count_b; ++p) {
            const std::uint32_t j = to_b[p];
            const double w = coupling_b[p];
            y += static_cast<double>(spins[j]) * w;
            field[j] += s2_b * w;
        }
        field[a] = x;
        field[b] = y;
        d_a = s2_a * x;
        d_b = s2_b * y;
    }
};

// Sparse real-valued models whose chains advance in lockstep: the in-order
// sums of spin k in a group of chains at once, one SIMD lane per chain, each
// lane adding the terms of the neighbour list in its order. No field is kept,
// so no flip has a field to update. A chain that runs alone keeps its fields
// as the certified source does.
struct SparseLockstepSource : CertifiedFieldSource<SparseIsing> {
    static constexpr std::size_t lockstep_widths[] = {16, 8, 4};
    // Lockstep spins take n * 16 doubles per thread; beyond this many spins
    // they would crowd the caches that the kept fields of single chains fit.
    static constexpr std::size_t kMaxSpins = 16384;
    // Below some 32 couplings a spin, the kept fields of single chains cost
    // less than summing every list, and the decisions dominate either way.
    static constexpr std::size_t kMinMeanDegree = 32;
    static bool pays(const PackedNeighbors& packed) {
        const std::size_t n = packed.begin.size() - 1;
        return n <= kMaxSpins && packed.index.size() >= kMinMeanDegree * n;
    }

    // Per spin k: the length of the run of spins from k on, at most
    // kSparseCostRun, no two of which are neighbours.
    std::vector<std::uint8_t> run;

    // The costs of the run of spins from k; returns its length.
    static constexpr std::size_t longest_run = kSparseCostRun;
    template <std::size_t W>
    std::size_t run_costs(const double* interleaved_spins, std::size_t k, double* out) const {
        const std::size_t length = run[k];
        const double* const h = model->h.data();
        const std::uint32_t* const begin = packed->begin.data();
        const std::uint32_t* const index = packed->index.data();
        const double* const value = packed->value.data();
        if constexpr (W == 16) sparse_run_costs_16(length, h, begin, index, value, interleaved_spins, k, out);
        else if constexpr (W == 8) sparse_run_costs_8(length, h, begin, index, value, interleaved_spins, k, out);
        else sparse_run_costs_4(length, h, begin, index, value, interleaved_spins, k, out);
        return length;
    }
};

// Dense chains that keep their fields go in the same lockstep groups. A chain
// left outside them keeps its fields: a proposal then reads one field instead
// of a row. Four such chains beat a group of four on large models and lose to
// it on small ones, with the crossover near 256 spins; groups of 8 and 16,
// which share each row among more chains, pay at every size.
inline constexpr std::size_t kDenseGroupsOfFourBelow = 256;  // spins

// A source's per-chain memo for n spins.
template <ClassicalCostSource Source>
typename Source::Memo make_memo(const Source& source, std::size_t n) {
    if constexpr (MakesItsMemo<Source>) return source.memo(n);
    else return typename Source::Memo(n);
}

// Calls f with the fastest exact cost source for the backend. This is the one
// place where a run's path is chosen; the moves are then compiled for it.
// lockstep_groups: the driver advances many chains of one model side by side;
// dense models then share each row among a lockstep group, which beats keeping
// each chain's fields (a chain outside the groups keeps its fields).
CertifiedFieldSource<DenseIsing> certified_source(const DenseIsing& model, const PackedNeighbors*);
CertifiedFieldSource<SparseIsing> certified_source(const SparseIsing& model, const PackedNeighbors* packed);
SparseLockstepSource sparse_lockstep_source(CertifiedFieldSource<SparseIsing> alone);

template <class F>
decltype(auto) with_cost_source(const Backend& backend, F&& f, bool lockstep_groups = false) {
    const KnownModel known = known_model(backend);
    if (known.dense != nullptr) {
        // A chain that keeps its fields, alone or beside lockstep groups.
        auto keeping = [&](auto alone) -> decltype(auto) {
            using Alone = decltype(alone);
            if (lockstep_groups) return f(DenseLockstep<Alone, kDenseGroupsOfFourBelow>{std::move(alone)});
            return f(std::move(alone));
        };
        if (known.dense->has_exact_fields())
            return keeping(MaintainedFieldSource<DenseIsing>{{known.dense, field_grid(*known.dense)}});
        if (known.dense->is_symmetric()) {
            CertifiedFieldSource<DenseIsing> source = certified_source(*known.dense, nullptr);
            if (source.bounded()) return keeping(std::move(source));
        }
        return f(DenseRowSource{{known.dense}});
    }
    if (known.sparse != nullptr && PackedNeighbors::fits(*known.sparse)) {
        const bool exact = known.sparse->has_exact_fields();
        FieldGrid grid;
        if (exact) {
            {
                PackedNeighbors packed;
                IntegerFieldSource source{};
                if (whole_number_integer_source(*known.sparse, packed, source)) return f(source);
            }
            grid = field_grid(*known.sparse);
            if (IntegerFieldSource::fits(grid)) {
                // Integer couplings only: at 10^6 spins the doubles would be
                // most of the run's set-up.
                const PackedNeighbors packed(*known.sparse, /*with_values=*/false);
                return f(integer_field_source(*known.sparse, packed, grid));
            }
        }
        const PackedNeighbors packed(*known.sparse);
        CertifiedFieldSource<SparseIsing> source = certified_source(*known.sparse, &packed);
        if (source.bounded()) {
            if (lockstep_groups && SparseLockstepSource::pays(packed))
                return f(sparse_lockstep_source(std::move(source)));
            // Where sums never round (beyond the integer grid), kept fields
            // beat exact fields only by deciding runs in vector lanes, as
            // their flips also sum in order.
            if (!exact || source.sweeps_in_runs()) return f(std::move(source));
        }
        if (exact) return f(MaintainedFieldSource<SparseIsing>{{known.sparse, grid}, &packed});
        return f(SparseMemoSource{known.sparse, &packed});
    }
    return f(BackendSource{&backend, backend.size()});
}

}  // namespace dravena
