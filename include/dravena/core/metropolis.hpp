#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dravena/core/random.hpp"
#include "dravena/state.hpp"

namespace dravena {

// The Metropolis rule and its fast forms: the one home of every way the
// library decides a move.
//
// metropolis_accept (below) is the rule itself, and the only form the
// path-integral moves and the exchanges use. The other forms are copies of it
// for speed, each making exactly its draws and its decisions on the same
// change, so that a seeded run is the same whichever form decides it:
//
//   metropolis_accept with a BoltzmannTable   factors of a small grid of changes
//   metropolis_accept_exact                   most uphill draws decided by
//                                             integer gates and brackets of exp()
//   uphill_verdict                            the same for a change known only
//                                             within a bound (kept fields)
//   decide_uncoupled_run, decide_lanes        uphill_verdict and the exact form
//                                             in AVX-512 lanes
//   IntegerFieldSource::threshold             the factor as a threshold on the
//                                             raw output (classical/integer_field_source.hpp)
//
// The tests that hold them equal: tests/cpp/test_paths.cpp runs every cost
// source and every form against the general path through the backend (same
// states, energies and generator positions) and checks the brackets, gates and
// lane verdicts against the rule output by output; tests/cpp/test_random.cpp
// checks the rule's draws; the stream replays of tests/test_classical.py and
// tests/test_annealer_contracts.py pin the results of seeded runs.

// exp() memoised on the exact bits of its argument. Models with few distinct
// couplings propose the same uphill costs again and again; a hit returns the
// value exp() gave for the very same argument, so results are unchanged.
class ExpCache {
public:
    // Drivers make one per thread and schedule step, so this stays a few stores per slot.
    ExpCache() {
        const double empty = std::exp(std::bit_cast<double>(kEmpty));
        for (std::size_t k = 0; k < kSlots; ++k) {
            keys_[k] = kEmpty;
            values_[k] = empty;
            has_derived_[k] = false;
        }
    }

    double operator()(double x) { return values_[lookup(x)]; }

    // derive(exp(x)), kept beside exp(x) itself: the acceptance thresholds of
    // integer fields, which every chain of a thread needs at each beta. All
    // calls on one cache must pass the same derive (one cache serves one run's
    // chains, which share one cost source).
    template <class Derive>
    std::uint64_t derived(double x, Derive&& derive) {
        const std::size_t slot = lookup(x);
        if (!has_derived_[slot]) {
            derived_[slot] = derive(values_[slot]);
            has_derived_[slot] = true;
        }
        return derived_[slot];
    }

private:
    std::size_t lookup(double x) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
        const std::size_t slot = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
        if (keys_[slot] != bits) {
            keys_[slot] = bits;
            values_[slot] = std::exp(x);
            has_derived_[slot] = false;
        }
        return slot;
    }

    // Room for the few dozen uphill changes that a thread's chains meet at one
    // beta: with 64 slots, their collisions had eight Max-Cut replicas derive
    // each threshold twice or three times over.
    static constexpr unsigned kSlotBits = 9;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
    // A quiet NaN: an empty slot answers exp(NaN), which is what exp would say.
    static constexpr std::uint64_t kEmpty = 0x7ff8000000000000ull;
    std::uint64_t keys_[kSlots];
    double values_[kSlots];
    std::uint64_t derived_[kSlots];
    bool has_derived_[kSlots];
};

// The Metropolis rule of every move in the library. A change delta <= 0 is
// accepted without a draw; otherwise one uniform u is drawn and the move is
// accepted when exp(minus_beta * delta) > u. A NaN delta draws and is refused.
// Quantum moves pass their dimensionless cost with minus_beta = -1.
template <class G, class Exp>
inline bool metropolis_accept(double delta, double minus_beta, G& g, Exp& exp_of) {
    if (delta <= 0.0) return true;
    const double u = draw_uniform(g);
    return exp_of(minus_beta * delta) > u;
}

// Boltzmann factors of the few uphill changes a model on a small grid can
// propose: an uphill change is d = 2 t unit for a whole t >= 1, and
// factor[t] = exp(minus_beta * d), the very value the exp() cache would give
// for that argument. Filled on first use at each beta.
class BoltzmannTable {
public:
    // unit: the grid's unit; span: the largest field in units.
    BoltzmannTable(double unit, double span)
        : half_inverse_unit_(0.5 / unit), factor_(span <= kMaxEntries ? static_cast<std::size_t>(span) + 1 : 0) {}

    void set_beta(double minus_beta) {
        if (minus_beta_bits_ == std::bit_cast<std::uint64_t>(minus_beta) && primed_) return;
        minus_beta_bits_ = std::bit_cast<std::uint64_t>(minus_beta);
        primed_ = true;
        for (double& f : factor_) f = std::bit_cast<double>(kUnset);
    }
    // exp(minus_beta * d) for an uphill change d on the grid.
    double operator()(double d, double minus_beta, ExpCache& exp_of) {
        const double t = d * half_inverse_unit_;
        if (t < static_cast<double>(factor_.size())) {
            double& f = factor_[static_cast<std::size_t>(t)];
            if (std::bit_cast<std::uint64_t>(f) == kUnset) f = exp_of(minus_beta * d);
            return f;
        }
        return exp_of(minus_beta * d);
    }

private:
    static constexpr double kMaxEntries = 256;
    // A NaN no exp() returns marks an entry not yet computed.
    static constexpr std::uint64_t kUnset = 0x7ff4000000000badull;
    double half_inverse_unit_;
    std::vector<double> factor_;
    std::uint64_t minus_beta_bits_ = 0;
    bool primed_ = false;
};

// The Metropolis rule of metropolis_accept with the factor from the table.
inline bool metropolis_accept(double delta, double minus_beta, BlockRng& g, BoltzmannTable& table, ExpCache& exp_of) {
    if (delta <= 0.0) return true;
    const double u = draw_uniform(g);
    return table(delta, minus_beta, exp_of) > u;
}

// Bounds of exp() on the arguments -(i + 1)/8 .. -i/8, for i up to 364
// (arguments down to -45.5): below <= exp(x) <= above on the whole interval,
// with room for the error of the exp() that filled the table. A uniform drawn
// outside the bracket is decided without calling exp(). Most uphill draws lie
// far above the bracket: every generator output from rejects_from on has a
// uniform of at least above (1 + 2^-9), beyond exp() of any argument of the
// interval by more than a relative spread below 2^-10 allows, so one integer
// comparison rejects it.
struct ExpBracket {
    double below;
    double above;
    std::uint64_t rejects_from;
};
inline constexpr double kExpBracketsPerUnit = 8.0;
inline constexpr std::size_t kExpBrackets = 365;
extern const ExpBracket* const exp_brackets;
// The bracket that holds x, for -45.5 <= x <= 0.
inline const ExpBracket& exp_bracket(double x) {
    return exp_brackets[static_cast<std::size_t>(x * -kExpBracketsPerUnit)];
}

// The brackets as integer gates on the generator output, for exact changes:
// every output below accepts_below has a uniform below `below` (1 - 2^-9) and
// wins against exp() of any argument of the interval; every output from
// rejects_from on loses, as with the brackets. One more gate stands for all
// x below -45.5 - 1/8, where exp(x) lies under the smallest nonzero uniform.
struct ExpGate {
    std::uint64_t accepts_below;
    std::uint64_t rejects_from;
};
extern const ExpGate* const exp_gates;  // kExpBrackets + 1
// The gate of x for x <= 0 (any x gives some gate; NaN gives the first).
inline const ExpGate& exp_gate(double x) {
    double at = x * -kExpBracketsPerUnit;
    at = at > 0.0 ? at : 0.0;  // also for NaN
    at = at < static_cast<double>(kExpBrackets) ? at : static_cast<double>(kExpBrackets);
    return exp_gates[static_cast<std::size_t>(at)];
}

// The Metropolis verdict on an uphill proposal, from the generator output
// behind its uniform and x = minus_beta times a change that lies within
// beta_doubt / |beta| of the exact one (zero when the change is exact), for
// -inf <= x <= 0: accept or reject when exp() of the exact argument against
// the uniform could not say otherwise, unsure when it could.
enum class Verdict { accept, reject, unsure };
inline Verdict uphill_verdict(std::uint64_t output, double x, double beta_doubt) {
    // With beta_doubt below 2^-12 and x above -45.5 the spread below stays
    // under 2^-11.
    if (x >= -45.5 && beta_doubt < 0x1p-12 && output >= exp_bracket(x).rejects_from) return Verdict::reject;
    // exp(x) against exp() of the exact argument: the doubt, two roundings of
    // the products and the error of exp().
    const double spread = 1.01 * (beta_doubt + 0x1p-51 * -x) + 0x1p-50;
    if (x > -700.0 && spread < 1e-3) {
        // Below about exp(-45.4) every nonzero u (>= 2^-64) wins; u = 0 (output
        // 0) loses to any exp(x) > 0, and has no bracket down here.
        if (x < -45.5) return output != 0 ? Verdict::reject : Verdict::accept;
        // Most draws fall clear of a bracket of exp(x) from a fixed table;
        // only those inside it need exp() itself. Against the bracket, the top
        // 53 bits of the output do: the uniform lies within
        // [coarse - 2^-53, coarse + 2^-52].
        const double coarse = static_cast<double>(static_cast<std::int64_t>(output >> 11)) * 0x1p-53;
        const ExpBracket& bracket = exp_bracket(x);
        if (bracket.below * (1.0 - 2.0 * spread) > coarse + 0x1p-52) return Verdict::accept;
        if (bracket.above * (1.0 + 2.0 * spread) <= coarse - 0x1p-53) return Verdict::reject;
        // A cache pays off only for repeated arguments, which the changes of
        // real-valued models hardly produce.
        const double factor = std::exp(x);
        const double u = uniform_of(output);
        if (factor * (1.0 - 2.0 * spread) > u) return Verdict::accept;
        if (factor * (1.0 + 2.0 * spread) <= u) return Verdict::reject;
    } else if (x <= -700.0 && spread < 1e-3 && output != 0) {
        // exp() of the exact argument lies below e^-699, far under every
        // nonzero u; only u = 0 waits on whether exp() underflows to 0.
        return Verdict::reject;
    }
    return Verdict::unsure;
}

// The generator output behind draw_uniform: outputs whose uniform rounds to
// 1.0 are drawn again.
template <class G>
std::uint64_t draw_uniform_output(G& g) {
    std::uint64_t output;
    do output = g();
    while (output >= kOutputsBelowOne);
    return output;
}

// metropolis_accept on an exact change, with the same draws and decisions,
// deciding most uphill proposals without exp().
template <class G, class Exp>
inline bool metropolis_accept_exact(double delta, double minus_beta, G& g, Exp& exp_of) {
    if (delta <= 0.0) return true;
    const std::uint64_t output = draw_uniform_output(g);
    const double x = minus_beta * delta;
    if (minus_beta < 0.0) {
        const Verdict verdict = uphill_verdict(output, x, 0.0);
        if (verdict != Verdict::unsure) return verdict == Verdict::accept;
    }
    return exp_of(x) > uniform_of(output);
}

// The verdicts on the proposals of a run of `length` (1 .. kUncoupledRun)
// consecutive spins, no two of them neighbours, from their kept fields, with
// widths for `updates` field updates, at minus_beta < 0; `outputs` holds the
// next `available` generator outputs. The leading `decided` proposals are
// settled by their kept fields alone, as CertifiedFieldSource::accept would
// settle them; the one after them, if any is left in the run, is in doubt
// about the sign of its change (or outputs ran short, or one must be drawn
// again), and `decided` may be 0. Of the decided ones, bit l of `flips` says
// that proposal l flips; bit l of `hard`, that it is uphill and its output
// drawn[l] falls inside the bracket of exp(), for the caller to decide.
// `draws` outputs were taken: one for each uphill proposal decided.
inline constexpr std::size_t kUncoupledRun = 8;
// Runs are used where they average at least this many spins.
inline constexpr std::size_t kShortestMeanUncoupledRun = 4;
struct RunVerdicts {
    std::uint32_t decided = 0;
    std::uint32_t flips = 0;
    std::uint32_t hard = 0;
    std::uint32_t draws = 0;
};
RunVerdicts decide_uncoupled_run(const double* field, const double* base, const double* slope, const spin_t* spins,
                                 std::size_t length, double updates, double minus_beta, const std::uint64_t* outputs,
                                 std::size_t available, std::uint64_t* drawn);
// Whether this processor runs decide_uncoupled_run and decide_lanes (they
// need AVX-512).
bool decides_uncoupled_runs();

// The verdicts of metropolis_accept_exact on the proposals of up to eight
// chains, lane l at exact change d[l] with the chain's next output
// outputs[l], for the lanes in `live`, at a finite minus_beta < 0. Bit l of
// `flips`: lane l flips; of `taken`: it takes its output (uphill, the output
// below those drawn again), which depends on the change and the output
// alone, not on the verdict; of `hard`: uphill and not decided here, for the
// caller to decide: by exp() against the output where taken, else (an output
// to be drawn again) the exact way, the output still untaken.
struct LaneVerdicts {
    std::uint32_t flips = 0;
    std::uint32_t taken = 0;
    std::uint32_t hard = 0;
};
LaneVerdicts decide_lanes(const double* d, const std::uint64_t* outputs, double minus_beta, std::uint32_t live);

// The smallest output x with uniform_of(x) >= level (2^64 - 1 + 1 wraps to
// "none": returned as 0 with found = false).
std::uint64_t first_output_reaching(double level, bool& found);

}  // namespace dravena
