#pragma once

#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "dravena/core/best_journal.hpp"
#include "dravena/classical/cost_source.hpp"
#include "dravena/core/interrupt.hpp"
#include "dravena/core/random.hpp"
#include "dravena/core/tie_rule.hpp"
#include "dravena/state.hpp"

namespace dravena {

// The single-spin-flip Metropolis moves of the classical chains, written once
// against a cost source (cost_source.hpp: ClassicalCostSource). A chain's
// best is followed by a BestJournal, or by NoBest where the driver judges it
// elsewhere.

// For chains whose best is judged elsewhere (parallel tempering).
struct NoBest {
    void after_flip(const spin_t*, std::size_t, double, const std::uint32_t* = nullptr, std::size_t = 0) {}
};

// Whether a cost source settles the exact changes of accepted flips in
// batches (see CertifiedFieldSource<DenseIsing>) instead of one by one.
template <class Source>
concept SettlesInBatches = requires { requires Source::settles_in_batches; };

// Whether a cost source can sweep a run of spins at a time (see
// IntegerFieldSource); it says per model whether that pays.
template <class Source, class Best>
concept SweepsByRuns = requires(const Source& source, typename Source::Memo& memo, spin_t* spins, BlockRng& rng,
                                ExpCache& exp_of, double& energy, Best& best) {
    source.sweep(memo, spins, 0.0, rng, exp_of, energy, best);
    { source.sweeps_in_runs() } -> std::same_as<bool>;
};

// Whether a cost source changes its memo when it accepts a proposal (see
// CertifiedFieldSource<SparseIsing>) rather than in flipped.
template <class Source>
concept ChangesMemoOnAccept = requires { requires Source::changes_memo_on_accept; };

// `sweeps` sequential sweeps over spins 0..n-1 of one chain at inverse
// temperature beta. energy carries the chain's current energy: the exact
// changes of accepted flips are added to it, never recomputed. `memo` belongs
// to the chain's configuration. A stop of the run is noticed before every
// sweep, so it never leaves a sweep half done; so is a finish, after the
// first sweep: a step of many sweeps (a long beta, a long exchange interval)
// ends within a sweep of the request, its chain in a measured state. Returns
// true when a finish cut the sweeps short. Under TieRule::Coin every
// accepted proposal of exactly zero change then takes one more output, its
// coin; the coin needs the exact change at once, so sources that settle
// changes in batches are not used with it, and sweeps go spin by spin.
template <TieRule Ties = TieRule::Always, ClassicalCostSource Source, class Best>
inline bool metropolis_sweeps(const Source& source, typename Source::Memo& memo, spin_t* spins, std::size_t n,
                              double beta, std::size_t sweeps, BlockRng& rng, ExpCache& exp_of, double& energy,
                              Best& best) {
    constexpr bool coin = Ties == TieRule::Coin;
    static_assert(!(coin && SettlesInBatches<Source>), "the coin needs each exact change when it is accepted");
    const double minus_beta = -beta;
    if constexpr (StartsWithExpCache<Source>)
        source.start(memo, spins, minus_beta, exp_of);
    else
        source.start(memo, spins, minus_beta);
    // A local copy: spin stores are byte stores, which the compiler must assume
    // could alias a referenced double.
    double e = energy;
    bool by_runs = false;
    bool cut = false;
    if constexpr (SweepsByRuns<Source, Best> && !coin) by_runs = source.sweeps_in_runs();
    if constexpr (SettlesInBatches<Source> && !coin) {
        // Accepted flips are applied at once; their exact changes are added to
        // the energy, and shown to the best, in flip order when settled.
        auto settled = [&](std::size_t k, double d, const std::uint32_t* later, std::size_t later_count) {
            e = d + e;
            best.after_flip(spins, k, e, later, later_count);
        };
        for (std::size_t t = 0; t < sweeps; ++t) {
            poll_stop();
            if (t > 0 && finish_requested()) {
                cut = true;
                break;
            }
            for (std::size_t k = 0; k < n; ++k) {
                double d;
                if (source.accept(memo, spins, k, minus_beta, rng, exp_of, d)) {
                    const spin_t old = spins[k];
                    spins[k] = static_cast<spin_t>(-old);
                    if (source.flipped(memo, spins, k, old)) source.settle(memo, settled);
                }
            }
            source.settle(memo, settled);
        }
    } else if (by_runs) {
        if constexpr (SweepsByRuns<Source, Best> && !coin) {
            for (std::size_t t = 0; t < sweeps; ++t) {
                poll_stop();
                if (t > 0 && finish_requested()) {
                    cut = true;
                    break;
                }
                source.sweep(memo, spins, minus_beta, rng, exp_of, e, best);
            }
        }
    } else {
        for (std::size_t t = 0; t < sweeps; ++t) {
            poll_stop();
            if (t > 0 && finish_requested()) {
                cut = true;
                break;
            }
            for (std::size_t k = 0; k < n; ++k) {
                double d;
                if (source.accept(memo, spins, k, minus_beta, rng, exp_of, d)) {
                    if constexpr (coin) {
                        if (d == 0.0 && coin_refuses(rng)) {
                            // A source that applied the flip to its memo on
                            // accepting it takes it back the same way: the
                            // way back is again of exactly zero change (the
                            // spin's field does not depend on the spin), so
                            // it is accepted without a draw.
                            if constexpr (ChangesMemoOnAccept<Source>) {
                                const spin_t old = spins[k];
                                spins[k] = static_cast<spin_t>(-old);
                                double back;
                                source.accept(memo, spins, k, minus_beta, rng, exp_of, back);
                                spins[k] = old;
                            }
                            continue;
                        }
                    }
                    const spin_t old = spins[k];
                    spins[k] = static_cast<spin_t>(-old);
                    e = d + e;
                    best.after_flip(spins, k, e);
                    source.flipped(memo, spins, k, old);
                }
            }
        }
    }
    energy = e;
    return cut;
}

// Whether a lockstep group of `width` chains beats as many chains alone, for
// sources that say so per model (the rest: always).
template <LockstepSource Source>
bool lockstep_pays(const Source& source, std::size_t width) {
    if constexpr (JudgesLockstep<Source>)
        return source.lockstep_pays(width);
    else
        return true;
}

// One independent chain as seen by a lockstep sweep.
struct ChainLane {
    spin_t* spins;
    BlockRng* rng;
    ExpCache* exp_of;
    double* energy;
    BestJournal* best;
};

// W chains each do exactly the sweeps metropolis_sweeps would do, with the
// spin proposals interleaved: the costs of spin k in all W chains are computed
// together, then each chain decides with its own generator. Every chain's
// operations and draws are unchanged, so its result is too. `scratch` holds
// n*W doubles: the chains' spins as +-1.0, interleaved by spin. Every flip
// goes to both copies, so a caller that hands the same chains the same scratch
// again passes scratch_current and saves the interleaving, which at one sweep
// per beta would be a visible part of a group's time.
// Under TieRule::Coin each chain takes its coins as metropolis_sweeps does;
// a finish cuts the sweeps as there (true returned).
template <std::size_t W, TieRule Ties = TieRule::Always, LockstepSource Source>
inline bool metropolis_sweeps_lockstep(const Source& source, const ChainLane* lanes, std::size_t n, double beta,
                                       std::size_t sweeps, double* scratch, bool scratch_current = false) {
    constexpr bool coin = Ties == TieRule::Coin;
    const double minus_beta = -beta;
    bool cut = false;
    double e[W];
    for (std::size_t l = 0; l < W; ++l) e[l] = *lanes[l].energy;
    if (!scratch_current)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t l = 0; l < W; ++l) scratch[j * W + l] = static_cast<double>(lanes[l].spins[j]);
    // The flip of spin k in chain l, at change d.
    auto flip = [&](std::size_t l, std::size_t k, double d) {
        const ChainLane& lane = lanes[l];
        lane.spins[k] = static_cast<spin_t>(-lane.spins[k]);
        e[l] = d + e[l];
        lane.best->after_flip(lane.spins, k, e[l]);
        scratch[k * W + l] = -scratch[k * W + l];
    };
    // Chain l's decision for spin k at cost d; true when the spin flipped.
    // Most decisions come from the integer gates of exp(), the draw taken or
    // not by data alone. The rest (an output inside the bracket, one to be
    // drawn again, x above 0 or NaN) go through metropolis_accept_exact,
    // which makes the same draws.
    auto decide = [&](std::size_t l, std::size_t k, double d) {
        const ChainLane& lane = lanes[l];
        const bool uphill = !(d <= 0.0);
        const double x = minus_beta * d;
        const std::uint64_t output = lane.rng->peek();
        const ExpGate& gate = exp_gate(x);
        const bool gated = x <= 0.0 && output < kOutputsBelowOne;
        bool flips = (!uphill) | (gated & (output < gate.accepts_below));
        if (flips | (gated & (output >= gate.rejects_from)))
            lane.rng->skip(uphill);
        else
            flips = metropolis_accept_exact(d, minus_beta, *lane.rng, *lane.exp_of);
        if (!flips) return false;
        if constexpr (coin)
            if (d == 0.0 && coin_refuses(*lane.rng)) return false;
        flip(l, k, d);
        return true;
    };
    // Spin k in every chain, chain l at cost d[l]; returns the chains whose
    // spin flipped. With AVX-512, groups of eight or sixteen chains are
    // decided eight in one step (decide_lanes), those it leaves undecided one
    // by one the exact way. (Groups of four go two spins at a time where they
    // can, below.)
    const bool in_lanes = decides_uncoupled_runs() && minus_beta < 0.0 && std::isfinite(minus_beta);
    const bool by_lanes = W >= 8 && in_lanes;
    // decide_lanes' verdicts on spin k in chains first .. first + count - 1
    // (costs d, outputs and masks counted from chain `first`): the outputs
    // taken, the lanes it left undecided decided (exp() against the output
    // where taken, else the exact way), the flips made. Returns the chains
    // that flipped, counted from `first`.
    auto settle_lanes = [&](std::size_t k, std::size_t first, std::size_t count, const double* d,
                            const std::uint64_t* outputs, std::uint32_t flips, std::uint32_t taken,
                            std::uint32_t hard) {
        for (std::size_t l = 0; l < count; ++l) lanes[first + l].rng->skip(taken >> l & 1);
        for (; hard != 0; hard &= hard - 1) {
            const std::size_t h = static_cast<std::size_t>(std::countr_zero(hard));
            const ChainLane& lane = lanes[first + h];
            const bool accepted = taken >> h & 1 ? (*lane.exp_of)(minus_beta * d[h]) > uniform_of(outputs[h])
                                                 : metropolis_accept_exact(d[h], minus_beta, *lane.rng, *lane.exp_of);
            if (accepted) flips |= std::uint32_t{1} << h;
        }
        if constexpr (coin) {
            // A zero change is never uphill, so its coin is the chain's only
            // output for this proposal, as in metropolis_sweeps.
            for (std::uint32_t left = flips; left != 0; left &= left - 1) {
                const std::size_t h = static_cast<std::size_t>(std::countr_zero(left));
                if (d[h] == 0.0 && coin_refuses(*lanes[first + h].rng)) flips &= ~(std::uint32_t{1} << h);
            }
        }
        for (std::uint32_t left = flips; left != 0; left &= left - 1) {
            const std::size_t h = static_cast<std::size_t>(std::countr_zero(left));
            flip(first + h, k, d[h]);
        }
        return flips;
    };
    auto decide_spin = [&](std::size_t k, const double* d) {
        std::uint32_t flipped = 0;
        if (!by_lanes) {
            for (std::size_t l = 0; l < W; ++l)
                if (decide(l, k, d[l])) flipped |= std::uint32_t{1} << l;
            return flipped;
        }
        for (std::size_t first = 0; first < W; first += 8) {
            const std::size_t count = W - first < 8 ? W - first : 8;
            std::uint64_t outputs[8];
            for (std::size_t l = 0; l < count; ++l) outputs[l] = lanes[first + l].rng->peek();
            const LaneVerdicts v = decide_lanes(d + first, outputs, minus_beta, (std::uint32_t{1} << count) - 1);
            flipped |= settle_lanes(k, first, count, d + first, outputs, v.flips, v.taken, v.hard) << first;
        }
        return flipped;
    };
    // A group of four: spins k and k+1 of a run (which share no coupling) in
    // the eight lanes of one step, at costs d[0..4) and d[4..8). Chain l's
    // second output is the one after its first where the first is taken.
    // False, with nothing done, where a first output would be drawn again or
    // a second one lies in the next block.
    auto decide_two_spins = [&](std::size_t k, const double* d) {
        std::uint64_t outputs[8];
        for (std::size_t l = 0; l < 4; ++l) {
            BlockRng& rng = *lanes[l].rng;
            const std::uint64_t output = rng.peek();
            const bool uphill = !(d[l] <= 0.0);
            if (uphill && output >= kOutputsBelowOne) return false;
            const std::size_t next = rng.position() + (uphill ? 1 : 0);
            if (next >= BlockRng::kWords) return false;
            outputs[l] = output;
            outputs[4 + l] = rng.block()[next];
        }
        const LaneVerdicts v = decide_lanes(d, outputs, minus_beta, 0xFF);
        for (std::size_t i = 0; i < 2; ++i)
            settle_lanes(k + i, 0, 4, d + 4 * i, outputs + 4 * i, v.flips >> (4 * i) & 0xF, v.taken >> (4 * i) & 0xF,
                         v.hard >> (4 * i) & 0xF);
        return true;
    };
    for (std::size_t sweep = 0; sweep < sweeps; ++sweep) {
        poll_stop();
        if (sweep > 0 && finish_requested()) {
            cut = true;
            break;
        }
        std::size_t k = 0;
        if constexpr (CostsByBlocks<Source>) {
            // A block of spins a step: each spin's cost for every outcome of the
            // spins before it in the block; each chain takes the one its own
            // decisions select.
            constexpr std::size_t B = Source::cost_block;
            double costs[((std::size_t{1} << B) - 1) * W];
            for (; k + B <= n; k += B) {
                source.template cost_blocks<W>(scratch, k, costs);
                std::size_t outcomes[W] = {};
                for (std::size_t i = 0; i < B; ++i) {
                    double d[W];
                    for (std::size_t l = 0; l < W; ++l) d[l] = costs[((std::size_t{1} << i) - 1 + outcomes[l]) * W + l];
                    const std::uint32_t flipped = decide_spin(k + i, d);
                    for (std::size_t l = 0; l < W; ++l) outcomes[l] |= static_cast<std::size_t>(flipped >> l & 1) << i;
                }
            }
        }
        if constexpr (CostsByRuns<Source>) {
            // Runs of spins whose sums do not depend on one another's outcome,
            // to the end of the sweep.
            double costs[Source::longest_run * W];
            while (k < n) {
                const std::size_t length = source.template run_costs<W>(scratch, k, costs);
                for (std::size_t i = 0; i < length;) {
                    // Two spins at once need the second output in advance,
                    // which a coin on the first would move.
                    if constexpr (W == 4 && !coin)
                        if (in_lanes && i + 1 < length && decide_two_spins(k + i, costs + i * W)) {
                            i += 2;
                            continue;
                        }
                    decide_spin(k + i, costs + i * W);
                    ++i;
                }
                k += length;
            }
        } else {
            double d[W];
            for (; k < n; ++k) {
                source.template costs<W>(scratch, k, d);
                decide_spin(k, d);
            }
        }
    }
    for (std::size_t l = 0; l < W; ++l) *lanes[l].energy = e[l];
    return cut;
}

}  // namespace dravena
