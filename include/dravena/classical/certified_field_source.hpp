#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "dravena/classical/packed_neighbors.hpp"
#include "dravena/core/memory.hpp"
#include "dravena/core/metropolis.hpp"
#include "dravena/core/random.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/sparse_ising.hpp"
#include "dravena/state.hpp"

namespace dravena {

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
    std::size_t slot_width = 0;  // 0: lists not slotted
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
        double updates = 0.0;      // field updates since all fields were summed
        bool current = false;
        bool certify = false;  // false at a beta where the bounds cannot be used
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

    // A sparse chain's accept brings the neighbours' fields up to date with
    // the flip it accepts.
    static constexpr bool changes_memo_on_accept = std::is_same_v<Model, SparseIsing>;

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
        if constexpr (W == 16)
            sparse_run_costs_16(length, h, begin, index, value, interleaved_spins, k, out);
        else if constexpr (W == 8)
            sparse_run_costs_8(length, h, begin, index, value, interleaved_spins, k, out);
        else
            sparse_run_costs_4(length, h, begin, index, value, interleaved_spins, k, out);
        return length;
    }
};

// The source of a model, with the bounds of its fields and, for a sparse
// model, its runs and slots; the lockstep source of its chains (both chosen
// by with_cost_source, selector.hpp).
CertifiedFieldSource<DenseIsing> certified_source(const DenseIsing& model, const PackedNeighbors*);
CertifiedFieldSource<SparseIsing> certified_source(const SparseIsing& model, const PackedNeighbors* packed);
SparseLockstepSource sparse_lockstep_source(CertifiedFieldSource<SparseIsing> alone);

}  // namespace dravena
