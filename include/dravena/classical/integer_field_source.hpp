#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dravena/classical/field_grid.hpp"
#include "dravena/classical/packed_neighbors.hpp"
#include "dravena/core/memory.hpp"
#include "dravena/core/metropolis.hpp"
#include "dravena/core/random.hpp"
#include "dravena/sparse_ising.hpp"
#include "dravena/state.hpp"

namespace dravena {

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
    // Whether the table pays on a model of n spins: a chain finds the threshold
    // of each uphill step that comes up, one exp() each, once per beta, where
    // at one sweep per beta it makes n proposals. Steps in the hundreds next
    // to a few hundred spins (OR-Library QUBOs of 250 spins, some 1000 steps)
    // cost an exp() nearly every proposal, and the real-valued kept fields
    // decide the same flips faster (34 -> 13 ns a proposal on bqp250).
    static bool pays(const FieldGrid& grid, std::size_t n) {
        return grid.span <= std::max(kAlwaysPaysSpan, static_cast<double>(n) / kProposalsPerStep);
    }
    static constexpr double kAlwaysPaysSpan = 64;
    static constexpr double kProposalsPerStep = 4;

    struct Memo {
        LineVector<unit_t> field;  // fields in grid units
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
            limit = memo.below[t] =
                exp_of.derived(minus_beta * (2.0 * static_cast<double>(t) * grid.unit), first_output_not_below);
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

}  // namespace dravena
