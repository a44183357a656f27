#include "dravena/multispin_annealer.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "dravena/backend.hpp"
#include "dravena/core/bit_sliced.hpp"
#include "dravena/core/memory.hpp"
#include "dravena/core/parallel.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/sparse_ising.hpp"
#include "core/simd_clones.hpp"

// Vectors of four words pass by value only between functions forced inline
// into one another, so the note that such passing differs without AVX does not
// apply here.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace dravena {

namespace multispin {

constexpr std::size_t kLanes = 64;
// Words advanced side by side as one block of 256 reads: the bit logic runs
// on vectors of four 64-bit words (one AVX2 register, two SSE2 ones), and the
// words' four generators advance together. Blocks are fixed by word index and
// seeded per word, so a result never depends on which threads ran them.
constexpr std::size_t kGroup = 4;
// Aligned to its width in every build: without AVX the compiler gives such a
// vector only 16 bytes of alignment in a struct, and the AVX kernels load a
// block's state kept in a struct with aligned loads.
typedef std::uint64_t Lanes __attribute__((vector_size(8 * kGroup), aligned(8 * kGroup)));
using GroupRng = BasicFastRng<Lanes>;

// Folded in halves: one vector OR and one of two words, where extracting the
// four words one by one would cost a move each.
static_assert(kGroup == 4, "any_set folds four words");
typedef std::uint64_t HalfLanes __attribute__((vector_size(8 * kGroup / 2)));
[[gnu::always_inline]] inline bool any_set(Lanes x) {
    const HalfLanes folded = __builtin_shufflevector(x, x, 0, 1) | __builtin_shufflevector(x, x, 2, 3);
    return (folded[0] | folded[1]) != 0;
}

[[gnu::always_inline]] inline Lanes broadcast(std::uint64_t x) {
    Lanes out;
    for (std::size_t v = 0; v < kGroup; ++v) out[v] = x;
    return out;
}

// Per-read energy counts pass through a five-plane counter that can take 31
// units before it is added to the wide one.
constexpr unsigned kSmallPlanes = 5;
constexpr unsigned kSmallCapacity = (1u << kSmallPlanes) - 1;

// A block holds each spin's word beside its complement: x[2 i] and x[2 i +
// 1] = ~x[2 i]. A term J s_i s_j is unsatisfied (J s_i s_j > 0) when x_i
// equals x_j for J > 0 and differs for J < 0, that is x_i ^ x[slot] with slot
// = 2 j + 1 for J > 0 and 2 j for J < 0: the sign costs one extra store per
// spin update instead of operations on every term. A slot is kept as the
// index of its first 64-bit word, which the processor scales by 8 in the
// address of the load itself, where an index of whole vectors costs a shift
// per term before it.
constexpr std::uint32_t kWordsPerSlot = sizeof(Lanes) / sizeof(std::uint64_t);
inline std::uint32_t slot_of(std::size_t spin, std::uint32_t code) {
    return static_cast<std::uint32_t>(kWordsPerSlot * (2 * spin + (code & 1u)));
}
inline std::size_t spin_of(std::uint32_t slot) { return slot / (2 * kWordsPerSlot); }
[[gnu::always_inline]] inline Lanes at_slot(const Lanes* x, std::uint32_t slot) {
    return *reinterpret_cast<const Lanes*>(reinterpret_cast<const std::uint64_t*>(x) + slot);
}

// Every term of the energy once: J_ij s_i s_j with i < j, or h_i s_i as a
// coupling to spin n; i by the slot of its own word x[2 i], j by its slot.
struct Term {
    std::uint32_t self;
    std::uint32_t slot;
    std::uint32_t code;
};

}  // namespace multispin

using namespace multispin;

struct MultiSpinAnnealer::Bonds {
    std::size_t n = 0;
    double unit = 1.0;
    double offset = 0.0;  // the model's constant
    // Spin i's couplings and field at [begin[i], begin[i + 1]): the slot of the
    // other spin (n: a spin held at +1, which makes a field a coupling to it)
    // and code = units << 1 | positive, in arrays of their own, since models
    // of one unit need only the slots.
    std::vector<std::uint32_t> begin;
    std::vector<std::uint32_t> slots;
    std::vector<std::uint32_t> codes;
    std::vector<std::uint32_t> units;  // D_i: units of spin i's couplings and field
    std::vector<Term> terms;
    std::uint64_t total_units = 0;  // units of all terms
    unsigned max_units = 0;
    bool unit_weights = true;
    // offset + unit * (2 U - total_units), U the unsatisfied units of a state,
    // is its energy to the last bit: the unit is a power of two and the
    // constant a multiple of it, so every partial sum of the model's own
    // energy() is an exact multiple of the unit below 2^53 units, whatever
    // the order of the terms.
    bool exact_from_counts = false;
};

namespace multispin {

// The acceptance of an uphill change of L units at one beta: always for
// L <= always, never for L > possible, else when the read's uniform 64-bit
// number is below threshold[L] = floor(exp(-2 beta unit L) * 2^64), or, by
// the beta's scheme, by the digits of a geometric variable or the powers
// q^(2^k) (bit_sliced; one table serves both).
using Scheme = MultiSpinAnnealer::Decisions;
struct StepTable {
    std::vector<std::uint64_t> threshold;
    unsigned always = 0;
    unsigned possible = 0;
    Scheme scheme = Scheme::Levels;
    bit_sliced::GeometricTable digits;
    // largest_with_bit[k]: the largest change L in (always, possible] whose
    // threshold is >= 2^k, 0 if none. A round at bit k of a decision need not
    // look at larger changes: their thresholds have 0 from bit k up.
    std::uint32_t largest_with_bit[64] = {};
};

StepTable step_table(double beta, double unit, unsigned max_units) {
    StepTable table;
    table.threshold.assign(max_units + 1, 0);
    for (unsigned L = 1; L <= max_units; ++L) {
        const double p = std::exp(-beta * (2.0 * unit * static_cast<double>(L)));
        if (!(p < 1.0)) {
            table.always = L;
            table.possible = L;
            continue;
        }
        // p * 2^64 < 2^64 is exact (a power-of-two scaling), and the
        // conversion truncates: the threshold is the floor.
        table.threshold[L] = static_cast<std::uint64_t>(p * 0x1p64);
        if (table.threshold[L] != 0) table.possible = L;
    }
    table.digits = bit_sliced::geometric_table(2.0 * beta * unit);
    // The thresholds fall with L, so the largest L of a bit grows as the bit
    // falls.
    unsigned L = table.always;
    for (unsigned k = 64; k-- > 0;) {
        while (L < table.possible && table.threshold[L + 1] >= std::uint64_t{1} << k) ++L;
        table.largest_with_bit[k] = L > table.always ? L : 0u;
    }
    return table;
}

// The thresholds of one beta spread into whole vectors: bits[L * 64 + k] has
// every bit set when bit k of threshold[L] is set. A decision round then
// selects a read's threshold bit with one AND of a level mask and a vector
// loaded as it is, instead of shifting and broadcasting a scalar per level.
void spread_thresholds(const StepTable& table, Lanes* bits) {
    for (unsigned L = table.always + 1; L <= table.possible; ++L)
        for (unsigned k = 0; k < 64; ++k)
            bits[L * 64 + k] = broadcast(std::uint64_t{0} - ((table.threshold[L] >> k) & 1u));
}

// Bit-sliced counters: plane q holds bit q of every read's value.
template <unsigned K>
[[gnu::always_inline]] inline void add_at(Lanes (&planes)[K], Lanes bits, unsigned from) {
    for (unsigned q = from; q < K; ++q) {
        const Lanes carry = planes[q] & bits;
        planes[q] ^= bits;
        bits = carry;
    }
}

// Four bits into a counter: full adders take them two at a time into plane 0
// and their carries two at a time into plane 1, so a count of many terms costs
// about five operations per term instead of two per plane.
[[gnu::always_inline]] inline Lanes full_add(Lanes& sum, Lanes x, Lanes y) {
    const Lanes half = x ^ y;
    const Lanes carry = (x & y) | (half & sum);
    sum ^= half;
    return carry;
}

// Eight terms, term(at) .. term(at + 7), through a tree of seven full adders
// into the planes of 1, 2 and 4: the carry of 8 they leave.
template <class Term>
[[gnu::always_inline]] inline Lanes add_eight(Lanes& ones, Lanes& twos, Lanes& fours, Term term, std::size_t at) {
    Lanes two_a = full_add(ones, term(at), term(at + 1));
    Lanes two_b = full_add(ones, term(at + 2), term(at + 3));
    const Lanes four_a = full_add(twos, two_a, two_b);
    two_a = full_add(ones, term(at + 4), term(at + 5));
    two_b = full_add(ones, term(at + 6), term(at + 7));
    const Lanes four_b = full_add(twos, two_a, two_b);
    return full_add(fours, four_a, four_b);
}

template <unsigned K>
[[gnu::always_inline]] inline void add_four(Lanes (&planes)[K], Lanes a, Lanes b, Lanes c, Lanes d) {
    const Lanes c1 = full_add(planes[0], a, b);
    const Lanes c2 = full_add(planes[0], c, d);
    if constexpr (K >= 2) {
        const Lanes c3 = full_add(planes[1], c1, c2);
        if constexpr (K >= 3) add_at<K>(planes, c3, 2);
    }
}

// The bits of a constant c as whole-word selectors (bit q of c set: every bit
// set), by two shifts of 32-bit elements from one broadcast, where a
// broadcast per plane costs a move from a scalar register each.
typedef std::int32_t Int32Lanes __attribute__((vector_size(sizeof(Lanes))));
struct SpreadBits {
    Int32Lanes spread;
    [[gnu::always_inline]] explicit SpreadBits(unsigned c) {
        for (std::size_t v = 0; v < sizeof(Lanes) / sizeof(std::int32_t); ++v) spread[v] = static_cast<std::int32_t>(c);
    }
    [[gnu::always_inline]] Lanes operator[](unsigned q) const {
        return std::bit_cast<Lanes>((spread << static_cast<int>(31 - q)) >> 31);
    }
};

// Reads whose count is >= c (c < 2^K): the carry out of count + (2^K - c),
// rippled from the bottom plane, where a set bit of c keeps a carry only over
// a set bit of the count and a clear one makes it over either.
template <unsigned K>
[[gnu::always_inline]] inline Lanes at_least(const Lanes (&planes)[K], unsigned c) {
    static_assert(K < 32, "a plane's selector is one bit of a 32-bit element");
    const SpreadBits bits(c);
    Lanes carry = planes[0] | ~bits[0];
    for (unsigned q = 1; q < K; ++q) {
        const Lanes p = planes[q];
        carry = (p & carry) | ((p ^ carry) & ~bits[q]);
    }
    return carry;
}

template <unsigned K>
[[gnu::always_inline]] inline Lanes equal_to(const Lanes (&planes)[K], unsigned c) {
    const SpreadBits bits(c);
    Lanes equal = ~(planes[0] ^ bits[0]);
    for (unsigned q = 1; q < K; ++q) equal &= ~(planes[q] ^ bits[q]);
    return equal;
}

// Uphill levels per digit of the powers scheme at which the two cost the
// same, measured (bench/README.md; among 1, 1.5, 2, 3 and 4 the shortest runs
// on the Gset graphs of degree 48 and 20): a round of the level scheme costs a
// draw plus two operations per level and its masks about two per level, an
// event of the powers scheme a few rounds of a draw and three operations. The
// geometric scheme draws more than the powers scheme (one more event, and
// every digit for every undecided read) for the same law, so it is never
// chosen automatically.
constexpr double kLevelsPerDigit = 3.0;

// The scheme of each beta, chosen in this one place: the level scheme's cost
// grows with the number of uphill levels a spin can take (about D / 2 on a
// spin of D units, fewer at low temperature, where the large ones are
// refused), the powers scheme's with the number of binary digits of the
// largest level.
void choose_decisions(MultiSpinAnnealer::Decisions decisions, const std::vector<std::uint32_t>& units,
                      std::vector<StepTable>& steps) {
    using Decisions = MultiSpinAnnealer::Decisions;
    if (decisions != Decisions::Automatic) {
        for (StepTable& table : steps) table.scheme = decisions;
        return;
    }
    std::vector<std::size_t> spins_with(MultiSpinAnnealer::kMaxUnitsPerSpin + 1, 0);
    for (const std::uint32_t D : units) ++spins_with[D];
    // The units that occur, in increasing order: a schedule may have a
    // million betas, and a model a few distinct units among 4,095.
    std::vector<std::pair<unsigned, double>> present;
    for (unsigned D = 1; D < spins_with.size(); ++D)
        if (spins_with[D] != 0) present.emplace_back(D, static_cast<double>(spins_with[D]));
    for (StepTable& table : steps) {
        double levels = 0.0, digits = 0.0;
        for (const auto& [D, count] : present) {
            const unsigned accept_from = D <= table.always ? 0u : (D - table.always + 1) / 2;
            const unsigned possible_from = D <= table.possible ? 0u : (D - table.possible + 1) / 2;
            if (accept_from == possible_from) continue;
            levels += count * static_cast<double>(accept_from - possible_from);
            digits += count * static_cast<double>(std::bit_width(D - 2 * possible_from));
        }
        table.scheme = levels > kLevelsPerDigit * digits ? Decisions::Powers : Decisions::Levels;
    }
}

struct RunContext {
    const MultiSpinAnnealer::Bonds& bonds;
    const Backend& backend;
    const std::vector<StepTable>& steps;
    std::size_t sweeps_per_beta;
    const std::vector<std::uint64_t>& seeds;  // one per word
    const std::vector<State>& starts;         // empty: random starts
    std::size_t reads;
    MultiSpinResult& result;
    std::vector<std::uint64_t>& word_traces;  // word w, step s at w * steps + s
    // Steps every block completed: fewer than all only when the run was asked
    // to finish early, each block then stopping at its next beta.
    std::atomic<std::size_t>& completed;
    // The largest uphill change of any beta that can be accepted.
    unsigned most_possible;
    // Zero-change flips taken with probability 1/2 (TieRule::Coin).
    bool coin;
};

// The Metropolis decisions of the undecided reads of one spin. Bit k of every
// undecided read's uniform against bit k of its threshold, from the top: a
// read is decided at the first bit where they differ (accepted when its
// uniform has the 0). Reads equal to their threshold in all 64 bits are
// refused. Above the top set bit of the largest threshold (the first `clear`
// bits) every level's bit is 0, and a read stays undecided only while its bits
// are 0 too: at low temperature most reads are refused there, by rounds that
// need no level masks. Levels counts the levels with a threshold, Fixed is
// that count when known at compile time (0: any, masks kept in level_masks).
// Level l's change is first_change - 2 l.
template <unsigned K, unsigned Fixed>
[[gnu::always_inline]] inline void decide(const Lanes (&planes)[K], unsigned possible_from, unsigned levels,
                                          const StepTable& table, unsigned first_change, const Lanes* level_bits,
                                          unsigned clear, Lanes undecided, Lanes& accept, GroupRng& rng,
                                          Lanes* level_masks) {
    unsigned k = 64;
    bool open = true;
    while (open && k > 64 - clear) {
        --k;
        undecided &= ~rng();
        open = any_set(undecided);
    }
    if (!open) return;
    // The level masks only now: at low temperature most decisions end in the
    // rounds above, which need none.
    Lanes held[Fixed == 0 ? 1 : Fixed];
    Lanes* masks = Fixed == 0 ? level_masks : held;
    const unsigned count = Fixed == 0 ? levels : Fixed;
    if constexpr (Fixed != 0)
        for (unsigned l = 0; l < count; ++l) masks[l] = equal_to<K>(planes, possible_from + l);
    // Levels from `made` up have their masks.
    unsigned made = count;
    while (open && k-- > 0) {
        const Lanes r = rng();
        Lanes p = broadcast(0);
        // The levels of many-level spins whose thresholds have a bit at k or
        // above, the smallest changes: at bit k a level of a larger change
        // adds nothing. Thresholds fall by a factor exp(-4 beta unit) a
        // level, so the rounds below the top bit look at one or two, and a
        // decision ends before most levels are looked at: their masks are
        // made when first needed, where a decoder tree of all of them (about
        // two operations a level) cost 5 to 7 times as much on the Gset
        // graphs of degree 20 and 48.
        unsigned live = 0;
        if constexpr (Fixed == 0) {
            const int beyond = static_cast<int>(first_change) - static_cast<int>(table.largest_with_bit[k]) + 1;
            live = beyond > 0 ? static_cast<unsigned>(beyond) >> 1 : 0u;
            for (; made > live; --made) masks[made - 1] = equal_to<K>(planes, possible_from + made - 1);
        }
        for (unsigned l = live; l < count; ++l)
            p |= masks[l] & level_bits[static_cast<std::ptrdiff_t>(k) - 128 * static_cast<std::ptrdiff_t>(l)];
        accept |= undecided & p & ~r;
        undecided &= ~(p ^ r);
        open = any_set(undecided);
    }
}

// value - 2C for every read of spin i, bit-sliced in L planes, modulo 2^L (a
// constant minus 2C with a ripple borrow): value = D gives each read's uphill
// change m in units, D - 1 gives m - 1.
template <unsigned K>
[[gnu::always_inline]] inline void uphill_steps(const Lanes (&planes)[K], unsigned value, unsigned L, Lanes* out) {
    out[0] = broadcast(std::uint64_t{0} - (value & 1u));
    Lanes borrow = broadcast(0);
    for (unsigned k = 1; k < L; ++k) {
        const Lanes t = planes[k - 1];
        if (((value >> k) & 1u) != 0) {
            out[k] = ~(t ^ borrow);
            borrow = t & borrow;
        } else {
            out[k] = t ^ borrow;
            borrow = t | borrow;
        }
    }
}

// The Metropolis decisions of spin i's undecided reads (uphill by m, 1 <= m
// <= D - 2 possible_from) by one of the digit schemes of bit_sliced.
template <unsigned K>
[[gnu::always_inline]] inline void decide_by_digits(const Lanes (&planes)[K], unsigned D, unsigned possible_from,
                                                    const StepTable& table, Lanes undecided, Lanes& accept,
                                                    GroupRng& rng) {
    const unsigned largest = D - 2 * possible_from;
    const auto any = [](Lanes w) __attribute__((always_inline)) { return any_set(w); };
    Lanes steps[K + 1];
    if (table.scheme == Scheme::Geometric) {
        // 2^L >= largest; m - 1 < 2^L.
        const auto L = static_cast<unsigned>(std::bit_width(largest - 1));
        uphill_steps<K>(planes, D - 1, L, steps);
        accept |= bit_sliced::geometric_accept(table.digits, steps, L, undecided, rng, any);
    } else {
        const auto L = static_cast<unsigned>(std::bit_width(largest));  // m < 2^L
        uphill_steps<K>(planes, D, L, steps);
        accept |= bit_sliced::powers_accept(table.digits, steps, L, undecided, rng, any);
    }
}

// One sweep of a block: spins in index order, its 256 reads decided together.
// coin: the reads whose flip changes nothing take it on a bit of their own of
// one more random word, drawn only where some read of the block has such a
// flip (so that a read's coin depends on its block's spins, not its thread).
// A flag rather than a template argument: it is asked once per spin for all
// 256 reads, always the same way in a run, where a second set of kernels
// would double the clones of every plane count.
template <unsigned K, bool Unit>
[[gnu::always_inline]] inline void sweep(const MultiSpinAnnealer::Bonds& bonds, const StepTable& table,
                                         const Lanes* threshold_bits, Lanes* x, GroupRng& rng, Lanes* level_masks,
                                         bool coin) {
    const std::size_t n = bonds.n;
    const std::uint32_t* slots = bonds.slots.data();
    for (std::size_t i = 0; i < n; ++i) {
        const Lanes xi = x[2 * i];
        // C_i: units of spin i's unsatisfied couplings (J s_i s_j > 0) and field.
        Lanes planes[K] = {};
        // Term indices of the width of a pointer, so that the slots of a group
        // of terms load at fixed offsets from one index.
        std::size_t e = bonds.begin[i];
        const std::size_t end = bonds.begin[i + 1];
        if constexpr (Unit && K >= 3) {
            // Four terms hold at most 4 <= D units, so a counter of K planes
            // takes them (D < 2^K).
            auto unsatisfied = [&](std::size_t at)
                                   __attribute__((always_inline)) { return xi ^ at_slot(x, slots[at]); };
            // Spins of eight terms and more (D < 2^K, K >= 4) take them eight
            // at a time, seven adders for the three low planes and one carry
            // up, where two groups of four ripple two carries up.
            if constexpr (K >= 4)
                for (; e + 8 <= end; e += 8)
                    add_at<K>(planes, add_eight(planes[0], planes[1], planes[2], unsatisfied, e), 3);
            for (; e + 4 <= end; e += 4)
                add_four<K>(planes, unsatisfied(e), unsatisfied(e + 1), unsatisfied(e + 2), unsatisfied(e + 3));
        }
        for (; e < end; ++e) {
            const Lanes unsatisfied = xi ^ at_slot(x, slots[e]);
            if constexpr (Unit) {
                add_at<K>(planes, unsatisfied, 0);
            } else {
                unsigned from = 0;
                for (std::uint32_t w = bonds.codes[e] >> 1; w != 0; w >>= 1, ++from)
                    if ((w & 1u) != 0) add_at<K>(planes, unsatisfied, from);
            }
        }
        // The change is 2 unit (D - 2C): levels c >= accept_from are taken
        // (downhill, or uphill with certainty), levels below possible_from are
        // refused, and the levels between compare a uniform with a threshold.
        const unsigned D = bonds.units[i];
        const unsigned accept_from = D <= table.always ? 0u : (D - table.always + 1) / 2;
        const unsigned possible_from = D <= table.possible ? 0u : (D - table.possible + 1) / 2;
        const unsigned levels = accept_from - possible_from;
        Lanes accept = at_least<K>(planes, accept_from);
        if (levels != 0) {
            Lanes undecided = at_least<K>(planes, possible_from) & ~accept;
            if (any_set(undecided) && table.scheme != Scheme::Levels) {
                decide_by_digits<K>(planes, D, possible_from, table, undecided, accept, rng);
            } else if (any_set(undecided)) {
                // Level l's change is D - 2 (possible_from + l) units.
                const unsigned first_change = D - 2 * possible_from;
                const Lanes* level_bits = threshold_bits + 64 * static_cast<std::size_t>(first_change);
                const unsigned clear =
                    static_cast<unsigned>(std::countl_zero(table.threshold[D - 2 * (accept_from - 1)]));
                // Models of few units per spin (lattices, sparse graphs) have
                // one to three levels: their masks stay in registers.
                if (K <= 3 && levels == 1)
                    decide<K, 1>(planes, possible_from, levels, table, first_change, level_bits, clear, undecided,
                                 accept, rng, level_masks);
                else if (K <= 3 && levels == 2)
                    decide<K, 2>(planes, possible_from, levels, table, first_change, level_bits, clear, undecided,
                                 accept, rng, level_masks);
                else if (K <= 3 && levels == 3)
                    decide<K, 3>(planes, possible_from, levels, table, first_change, level_bits, clear, undecided,
                                 accept, rng, level_masks);
                else
                    decide<K, 0>(planes, possible_from, levels, table, first_change, level_bits, clear, undecided,
                                 accept, rng, level_masks);
            }
        }
        if (coin && D % 2 == 0) {
            const Lanes tie = equal_to<K>(planes, D / 2) & accept;
            if (any_set(tie)) accept &= ~(tie & rng());
        }
        x[2 * i] = xi ^ accept;
        x[2 * i + 1] = ~(xi ^ accept);
    }
}

// Planes of the counts of the energy after each beta: enough for the units
// of all terms.
inline unsigned wide_planes_of(const MultiSpinAnnealer::Bonds& bonds) {
    return std::max(1u, static_cast<unsigned>(std::bit_width(bonds.total_units)));
}

// The units of unsatisfied terms of every read of a block, bit-sliced in
// wide[0 .. wide_planes_of(bonds)).
template <bool Unit>
[[gnu::always_inline]] inline void count_units(const MultiSpinAnnealer::Bonds& bonds, const Lanes* x, Lanes* wide) {
    const unsigned wide_planes = wide_planes_of(bonds);
    for (unsigned q = 0; q < wide_planes; ++q) wide[q] = broadcast(0);
    // Counters of five planes held in registers, of weights 2^from and up,
    // taken into the wide one (a ripple through all its planes) only when
    // they may be full.
    auto add_into_wide = [&](Lanes(&counter)[kSmallPlanes], unsigned from) __attribute__((always_inline)) {
        Lanes carry = broadcast(0);
        for (unsigned q = from; q < wide_planes; ++q) {
            const Lanes s = q < from + kSmallPlanes ? counter[q - from] : broadcast(0);
            const Lanes t = wide[q];
            wide[q] = t ^ s ^ carry;
            carry = (t & s) | (carry & (t ^ s));
        }
        for (Lanes& plane : counter) plane = broadcast(0);
    };
    // bits added at plane `from` of a counter that has room for them.
    auto add_at_plane = [](Lanes(&counter)[kSmallPlanes], Lanes bits, unsigned from) __attribute__((always_inline)) {
        for (unsigned q = from; q < kSmallPlanes; ++q) {
            const Lanes carry = counter[q] & bits;
            counter[q] ^= bits;
            bits = carry;
        }
    };
    Lanes small[kSmallPlanes] = {};
    unsigned held = 0;
    auto flush = [&]() __attribute__((always_inline)) {
        add_into_wide(small, 0);
        held = 0;
    };
    auto add_small = [&](Lanes bits, unsigned from) __attribute__((always_inline)) { add_at_plane(small, bits, from); };
    std::size_t first = 0;
    if constexpr (Unit) {
        const Term* terms = bonds.terms.data();
        auto unsatisfied = [&](std::size_t at) __attribute__((always_inline)) {
            return at_slot(x, terms[at].self) ^ at_slot(x, terms[at].slot);
        };
        // 32 terms at a time through a tree of carry-save adders into the
        // planes of 1, 2, 4, 8 and 16 (small), whose carry of 32 goes into
        // the wide counter: 31 adders of five operations per 32 terms, where
        // a ripple into every plane would cost more per term.
        auto sixteens_of = [&](std::size_t at) __attribute__((always_inline)) {
            const Lanes eight_a = add_eight(small[0], small[1], small[2], unsatisfied, at);
            const Lanes eight_b = add_eight(small[0], small[1], small[2], unsatisfied, at + 8);
            return full_add(small[3], eight_a, eight_b);
        };
        static_assert(kSmallPlanes == 5, "the tree fills the planes of 1 to 16");
        // The carries of 32 gather in a second five-plane counter (32 to
        // 512), held in registers, which goes into the wide one every 31
        // carries: a ripple through five planes instead of all of them.
        Lanes mid[kSmallPlanes] = {};
        unsigned mid_held = 0;
        auto flush_mid = [&]() __attribute__((always_inline)) {
            add_into_wide(mid, kSmallPlanes);
            mid_held = 0;
        };
        for (; first + 32 <= bonds.terms.size(); first += 32) {
            const Lanes sixteen_a = sixteens_of(first);
            const Lanes sixteen_b = sixteens_of(first + 16);
            add_at_plane(mid, full_add(small[4], sixteen_a, sixteen_b), 0);
            if (++mid_held == kSmallCapacity) flush_mid();
        }
        if (mid_held != 0) flush_mid();
        // small holds at most 31 now.
        held = first == 0 ? 0 : kSmallCapacity;
        for (; first + 4 <= bonds.terms.size(); first += 4) {
            if (held + 4 > kSmallCapacity) flush();
            held += 4;
            add_four<kSmallPlanes>(small, unsatisfied(first), unsatisfied(first + 1), unsatisfied(first + 2),
                                   unsatisfied(first + 3));
        }
    }
    for (std::size_t t = first; t < bonds.terms.size(); ++t) {
        const Term& term = bonds.terms[t];
        const unsigned w = term.code >> 1;
        if (held + w > kSmallCapacity) flush();
        held += w;
        const Lanes unsatisfied = at_slot(x, term.self) ^ at_slot(x, term.slot);
        if constexpr (Unit) {
            add_small(unsatisfied, 0);
        } else {
            unsigned from = 0;
            for (unsigned rest = w; rest != 0; rest >>= 1, ++from)
                if ((rest & 1u) != 0) add_small(unsatisfied, from);
        }
    }
    flush();
}

// Bit `lane` of each of n words as a spin, +1 for a set bit.
inline void unpack_lane(const std::uint64_t* words, std::size_t n, unsigned lane, spin_t* spins) {
    for (std::size_t i = 0; i < n; ++i)
        spins[i] = static_cast<spin_t>(2 * static_cast<int>((words[i] >> lane) & 1u) - 1);
}

// The kernels of a block (words 4g .. 4g + 3): one sweep, and its energy count.
void sweep_block(unsigned planes, bool unit_weights, bool coin, const MultiSpinAnnealer::Bonds& bonds,
                 const StepTable& table, const Lanes* threshold_bits, Lanes* x, GroupRng& rng, Lanes* level_masks);
void count_block(bool unit_weights, const MultiSpinAnnealer::Bonds& bonds, const Lanes* x, Lanes* wide);

// One block's reads between steps of the schedule: the run hands a block from
// thread to thread between betas, and what it computes depends on its seeds
// only.
struct BlockRun {
    BlockRun(const RunContext& ctx, std::size_t g);
    // Steps [from, to); the step reached, short of `to` when the run was asked
    // to finish.
    std::size_t advance(const RunContext& ctx, unsigned planes, std::size_t from, std::size_t to);
    // Each read's best and final state and best energy into the result.
    void write_reads(const RunContext& ctx) const;

    std::size_t first;  // its first word
    LineVector<Lanes> x;
    GroupRng rng;
    // The masks of the levels of a decision, and each beta's thresholds by bit.
    LineVector<Lanes> level_masks;
    LineVector<Lanes> threshold_bits;
    // Each read's count and best count, bit-sliced: after each beta they are
    // compared, chosen and summed by whole planes, with no count of a read
    // taken apart until the end.
    unsigned wide_planes;
    Lanes counts[64], best_counts[64];
    LineVector<Lanes> best;
    // Reads of each word that exist (the rest of the last block runs unseen).
    std::size_t lanes[kGroup] = {};
    Lanes present;
};

BlockRun::BlockRun(const RunContext& ctx, std::size_t g)
    : first(g * kGroup),
      x(2 * ctx.bonds.n + 2),
      level_masks(ctx.bonds.max_units / 2 + 1),
      threshold_bits((static_cast<std::size_t>(ctx.most_possible) + 1) * 64),
      wide_planes(wide_planes_of(ctx.bonds)),
      best(ctx.bonds.n),
      present(broadcast(0)) {
    const MultiSpinAnnealer::Bonds& bonds = ctx.bonds;
    const std::size_t n = bonds.n;
    for (std::size_t v = 0; v < kGroup; ++v)
        if ((first + v) * kLanes < ctx.reads) {
            lanes[v] = std::min(kLanes, ctx.reads - (first + v) * kLanes);
            present[v] = lanes[v] == kLanes ? ~std::uint64_t{0} : (std::uint64_t{1} << lanes[v]) - 1;
        }
    for (std::size_t v = 0; v < kGroup; ++v) rng.seed_lane(v, ctx.seeds[first + v]);
    if (ctx.starts.empty()) {
        for (std::size_t i = 0; i < n; ++i) x[2 * i] = rng();
    } else {
        // Read r's start as bit r % 64 of its word; the lanes of reads that do
        // not exist start at -1 and are never seen.
        for (std::size_t i = 0; i < n; ++i) x[2 * i] = broadcast(0);
        for (std::size_t v = 0; v < kGroup; ++v)
            for (std::size_t b = 0; b < lanes[v]; ++b) {
                const std::vector<spin_t>& spins = start_for(ctx.starts, (first + v) * kLanes + b).spins;
                for (std::size_t i = 0; i < n; ++i) x[2 * i][v] |= static_cast<std::uint64_t>(spins[i] > 0) << b;
            }
    }
    x[2 * n] = broadcast(~std::uint64_t{0});
    for (std::size_t i = 0; i <= n; ++i) x[2 * i + 1] = ~x[2 * i];
    count_block(bonds.unit_weights, bonds, x.data(), counts);
    std::copy(counts, counts + wide_planes, best_counts);
    for (std::size_t i = 0; i < n; ++i) best[i] = x[2 * i];
}

std::size_t BlockRun::advance(const RunContext& ctx, unsigned planes, std::size_t from, std::size_t to) {
    const MultiSpinAnnealer::Bonds& bonds = ctx.bonds;
    const std::size_t n = bonds.n;
    const std::size_t B = ctx.steps.size();
    for (std::size_t step = from; step < to; ++step) {
        if (step > 0 && finish_requested()) {
            store_min(ctx.completed, step);
            return step;
        }
        spread_thresholds(ctx.steps[step], threshold_bits.data());
        for (std::size_t t = 0; t < ctx.sweeps_per_beta; ++t) {
            poll_stop();
            // A finish ends a long beta within a sweep; the beta is counted
            // where it stopped, and the next one is not begun.
            if (t > 0 && finish_requested()) break;
            sweep_block(planes, bonds.unit_weights, ctx.coin, bonds, ctx.steps[step], threshold_bits.data(), x.data(),
                        rng, level_masks.data());
        }
        count_block(bonds.unit_weights, bonds, x.data(), counts);
        // improved: count < best count, compared from the top plane down.
        Lanes improved = broadcast(0), equal = present;
        for (unsigned q = wide_planes; q-- > 0;) {
            improved |= equal & ~counts[q] & best_counts[q];
            equal &= ~(counts[q] ^ best_counts[q]);
        }
        for (unsigned q = 0; q < wide_planes; ++q)
            best_counts[q] = (best_counts[q] & ~improved) | (counts[q] & improved);
        for (std::size_t v = 0; v < kGroup; ++v) {
            if (lanes[v] == 0) continue;
            std::uint64_t sum = 0;
            for (unsigned q = 0; q < wide_planes; ++q)
                sum += static_cast<std::uint64_t>(std::popcount(counts[q][v] & present[v])) << q;
            ctx.word_traces[(first + v) * B + step] = sum;
        }
        if (any_set(improved))
            for (std::size_t i = 0; i < n; ++i) best[i] = (best[i] & ~improved) | (x[2 * i] & improved);
    }
    return to;
}

void BlockRun::write_reads(const RunContext& ctx) const {
    const MultiSpinAnnealer::Bonds& bonds = ctx.bonds;
    const std::size_t n = bonds.n;
    // Each word's column of spins gathered first, so that a read's row is
    // taken from contiguous words without a branch: the rows are reads x n
    // spins twice over, as much work as a few sweeps when taken one bit at a
    // time through the blocks.
    std::vector<std::uint64_t> best_column(n), final_column(n);
    for (std::size_t v = 0; v < kGroup; ++v) {
        if (lanes[v] == 0) continue;
        for (std::size_t i = 0; i < n; ++i) {
            best_column[i] = best[i][v];
            final_column[i] = x[2 * i][v];
        }
        for (std::size_t b = 0; b < lanes[v]; ++b) {
            const std::size_t r = (first + v) * kLanes + b;
            std::uint64_t best_count = 0;
            for (unsigned q = 0; q < wide_planes; ++q) best_count |= ((best_counts[q][v] >> b) & 1u) << q;
            spin_t* row = ctx.result.best_states.data() + r * n;
            unpack_lane(best_column.data(), n, static_cast<unsigned>(b), row);
            ctx.result.best_energies[r] =
                bonds.exact_from_counts
                    ? bonds.offset + bonds.unit * static_cast<double>(2 * static_cast<std::int64_t>(best_count) -
                                                                      static_cast<std::int64_t>(bonds.total_units))
                    : ctx.backend.energy(row, n);
            unpack_lane(final_column.data(), n, static_cast<unsigned>(b), ctx.result.final_states.data() + r * n);
        }
    }
}

constexpr unsigned kMaxPlanes = std::bit_width(MultiSpinAnnealer::kMaxUnitsPerSpin);

}  // namespace multispin

namespace multispin {

// The kernels, compiled for AVX-512, AVX2 and the baseline and picked by the
// processor at load time: they are integer bit logic, so every clone gives the
// same bits. They throw nothing; the stop is polled between sweeps, outside.
// Everything they call is forced inline: a vector passed by value between
// code of two instruction sets would not agree on where it is.
DRAVENA_SIMD_CLONES void sweep_block(unsigned planes, bool unit_weights, bool coin,
                                     const MultiSpinAnnealer::Bonds& bonds, const StepTable& table,
                                     const Lanes* threshold_bits, Lanes* x, GroupRng& rng, Lanes* level_masks) {
    GroupRng local = rng;
    [&]<std::size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
        ((planes == I + 1
              ? (unit_weights ? sweep<I + 1, true>(bonds, table, threshold_bits, x, local, level_masks, coin)
                              : sweep<I + 1, false>(bonds, table, threshold_bits, x, local, level_masks, coin))
              : (void)0),
         ...);
    }(std::make_index_sequence<kMaxPlanes>{});
    rng = local;
}

DRAVENA_SIMD_CLONES void count_block(bool unit_weights, const MultiSpinAnnealer::Bonds& bonds, const Lanes* x,
                                     Lanes* wide) {
    if (unit_weights)
        count_units<true>(bonds, x, wide);
    else
        count_units<false>(bonds, x, wide);
}

}  // namespace multispin

MultiSpinAnnealer::MultiSpinAnnealer(std::shared_ptr<Backend> backend_, AnnealSchedule schedule_, std::size_t reads_)
    : backend(std::move(backend_)), schedule(std::move(schedule_)), reads(reads_) {
    rng.seed(device_seed());
    if (!backend) throw std::invalid_argument("MultiSpinAnnealer requires a backend.");
    prepare();
}

MultiSpinAnnealer::MultiSpinAnnealer(const Hamiltonian& hamiltonian, AnnealSchedule schedule_, std::size_t reads_)
    : backend(make_backend(BackendKind::CPU, hamiltonian)), schedule(std::move(schedule_)), reads(reads_) {
    rng.seed(device_seed());
    prepare();
}

void MultiSpinAnnealer::prepare() {
    if (schedule.betas.empty()) throw std::invalid_argument("Schedule must contain at least one beta.");
    if (contains_nan(schedule.betas)) throw std::invalid_argument("Schedule betas must not be NaN.");
    if (reads == 0) throw std::invalid_argument("reads must be > 0.");
    const KnownModel known = known_model(*backend);
    if (known.dense == nullptr && known.sparse == nullptr)
        throw std::invalid_argument("Multi-spin annealing needs a DenseIsing or SparseIsing model.");
    const std::size_t n = backend->size();
    // Two slots per spin and two for the spin held at +1, each by the index
    // of its first word, in 32 bits.
    if (n >= std::numeric_limits<std::uint32_t>::max() / (2 * kWordsPerSlot))
        throw std::invalid_argument("Multi-spin annealing supports fewer than 536870911 spins.");

    // Every term of the energy once, as (i, j, value) with j = n for a field.
    struct Raw {
        std::size_t i;
        std::size_t j;
        double value;
    };
    std::vector<Raw> raw;
    double offset = 0.0;
    if (known.dense != nullptr) {
        const DenseIsing& model = *known.dense;
        if (!model.is_symmetric())
            throw std::invalid_argument("Multi-spin annealing needs a symmetric coupling matrix.");
        offset = model.c;
        for (std::size_t i = 0; i < n; ++i) {
            if (model.h[i] != 0.0) raw.push_back({i, n, model.h[i]});
            for (std::size_t j = i + 1; j < n; ++j)
                if (model.J[i * n + j] != 0.0) raw.push_back({i, j, model.J[i * n + j]});
        }
    } else {
        const SparseIsing& model = *known.sparse;
        offset = model.c;
        for (std::size_t i = 0; i < n; ++i)
            if (model.h[i] != 0.0) raw.push_back({i, n, model.h[i]});
        for (const SparseEdge& e : model.edges)
            if (e.value != 0.0) raw.push_back({std::min(e.i, e.j), std::max(e.i, e.j), e.value});
    }

    // The unit: the largest smallest-magnitude / k (k = 1 .. kMaxMultiple) of
    // which every coefficient is an exact multiple of at most kMaxMultiple.
    double smallest = std::numeric_limits<double>::infinity();
    for (const Raw& t : raw) smallest = std::min(smallest, std::fabs(t.value));
    double unit = 1.0;
    if (!raw.empty()) {
        bool found = false;
        for (unsigned k = 1; k <= kMaxMultiple && !found; ++k) {
            const double candidate = smallest / static_cast<double>(k);
            if (!(candidate > 0.0)) break;
            found = std::all_of(raw.begin(), raw.end(), [&](const Raw& t) {
                const double q = std::fabs(t.value) / candidate;
                return q <= static_cast<double>(kMaxMultiple) && q == std::floor(q) &&
                       q * candidate == std::fabs(t.value);
            });
            if (found) unit = candidate;
        }
        if (!found)
            throw std::invalid_argument(
                "Multi-spin annealing needs couplings and fields that are integer multiples of one unit, at most 15 "
                "units each.");
    }

    auto bonds = std::make_shared<Bonds>();
    bonds->n = n;
    bonds->unit = unit;
    bonds->offset = offset;
    bonds->units.assign(n, 0);
    std::vector<std::uint32_t> degree(n, 0);
    bonds->terms.reserve(raw.size());
    for (const Raw& t : raw) {
        const auto units = static_cast<std::uint32_t>(std::fabs(t.value) / unit);
        const std::uint32_t code = units << 1 | (t.value > 0.0 ? 1u : 0u);
        bonds->terms.push_back({slot_of(t.i, 0), slot_of(t.j, code), code});
        bonds->total_units += units;
        if (units != 1) bonds->unit_weights = false;
        // Sums saturate at the limit so that they cannot wrap before the check.
        bonds->units[t.i] = std::min<std::uint32_t>(bonds->units[t.i] + units, kMaxUnitsPerSpin + 1);
        ++degree[t.i];
        if (t.j < n) {
            bonds->units[t.j] = std::min<std::uint32_t>(bonds->units[t.j] + units, kMaxUnitsPerSpin + 1);
            ++degree[t.j];
        }
    }
    for (const std::uint32_t d : bonds->units) {
        if (d > kMaxUnitsPerSpin)
            throw std::invalid_argument(
                "Multi-spin annealing supports at most 4095 units of coupling and field per spin.");
        bonds->max_units = std::max(bonds->max_units, static_cast<unsigned>(d));
    }
    {
        int exponent = 0;
        const bool power_of_two = std::frexp(unit, &exponent) == 0.5;
        const double constant_units = offset / unit;
        bonds->exact_from_counts = power_of_two && std::isfinite(constant_units) &&
                                   constant_units == std::floor(constant_units) &&
                                   std::fabs(constant_units) + static_cast<double>(bonds->total_units) <= 0x1p52;
    }
    bonds->begin.assign(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) bonds->begin[i + 1] = bonds->begin[i] + degree[i];
    bonds->slots.resize(bonds->begin[n]);
    bonds->codes.resize(bonds->begin[n]);
    std::vector<std::uint32_t> fill(bonds->begin.begin(), bonds->begin.end() - 1);
    for (const Term& t : bonds->terms) {
        const std::size_t i = spin_of(t.self), j = spin_of(t.slot);
        bonds->slots[fill[i]] = t.slot;
        bonds->codes[fill[i]++] = t.code;
        if (j < n) {
            bonds->slots[fill[j]] = slot_of(i, t.code);
            bonds->codes[fill[j]++] = t.code;
        }
    }
    bonds_ = std::move(bonds);
}

void MultiSpinAnnealer::set_seed(std::uint64_t seed) { rng.seed(seed); }

void MultiSpinAnnealer::set_initial_states(std::vector<State> states) {
    check_start_states(states, reads, bonds_->n, "Initial states must be one state or one per read.");
    initial_states = std::move(states);
}

void MultiSpinAnnealer::clear_initial_states() { initial_states.clear(); }

double MultiSpinAnnealer::unit() const { return bonds_->unit; }

MultiSpinResult MultiSpinAnnealer::run(std::size_t sweeps_per_beta) {
    if (sweeps_per_beta == 0) throw std::invalid_argument("sweeps_per_beta must be > 0.");
    const Bonds& bonds = *bonds_;
    const std::size_t n = bonds.n;
    const std::size_t R = reads;
    const std::size_t B = schedule.betas.size();
    const std::size_t groups = (R + kLanes * kGroup - 1) / (kLanes * kGroup);
    const std::size_t words = groups * kGroup;
    if (n != 0 && R > std::numeric_limits<std::size_t>::max() / n)
        throw std::length_error("MultiSpinAnnealer results would be too large.");

    std::vector<StepTable> steps;
    steps.reserve(B);
    for (const double beta : schedule.betas) steps.push_back(step_table(beta, bonds.unit, bonds.max_units));
    choose_decisions(decisions, bonds.units, steps);
    std::vector<std::uint64_t> seeds(words);
    for (std::uint64_t& s : seeds) s = rng();

    MultiSpinResult result;
    result.reads = R;
    result.n = n;
    result.best_states.resize(R * n);
    result.best_energies.resize(R);
    result.final_states.resize(R * n);
    std::vector<std::uint64_t> word_traces(words * B);

    std::atomic<std::size_t> completed{B};
    unsigned most_possible = 0;
    for (const StepTable& table : steps) most_possible = std::max(most_possible, table.possible);
    const RunContext ctx{bonds, *backend, steps,       sweeps_per_beta, seeds,         initial_states,
                         R,     result,   word_traces, completed,       most_possible, tie_rule == TieRule::Coin};
    const unsigned planes = std::max(1u, static_cast<unsigned>(std::bit_width(bonds.max_units)));
    // Blocks handed to the threads as they become free, the last ones a few
    // betas at a time: a run has few blocks (four for 1,024 reads), and on a
    // shared machine a thread that loses its core for a while would otherwise
    // hold back the whole run with the blocks fixed to it. A hand-over every
    // 2^16 term visits or more costs nothing next to the work between.
    const double step_visits = static_cast<double>(bonds.slots.size() + n) * static_cast<double>(sweeps_per_beta);
    const auto turn = static_cast<std::size_t>(std::min(static_cast<double>(B), std::ceil(65536.0 / step_visits)));
    for_each_in_turns(
        groups, B, turn, [&](std::size_t g) { return BlockRun(ctx, g); },
        [&](BlockRun& block, std::size_t from, std::size_t to) { return block.advance(ctx, planes, from, to); },
        [&](const BlockRun& block, std::size_t) { block.write_reads(ctx); });

    // E = c + unit * sum over terms of |k| (2 [unsatisfied] - 1).
    const std::size_t steps_done = completed.load(std::memory_order_relaxed);
    result.average_energy_trace.reserve(steps_done);
    for (std::size_t step = 0; step < steps_done; ++step) {
        std::uint64_t sum = 0;
        for (std::size_t w = 0; w * kLanes < R; ++w) sum += word_traces[w * B + step];
        const double mean_units =
            2.0 * (static_cast<double>(sum) / static_cast<double>(R)) - static_cast<double>(bonds.total_units);
        result.average_energy_trace.push_back(bonds.offset + bonds.unit * mean_units);
    }
    std::size_t winner = 0;
    for (std::size_t r = 1; r < R; ++r)
        if (result.best_energies[r] < result.best_energies[winner]) winner = r;
    result.global_best_energy = result.best_energies[winner];
    result.global_best_state.spins.assign(result.best_states.begin() + static_cast<std::ptrdiff_t>(winner * n),
                                          result.best_states.begin() + static_cast<std::ptrdiff_t>(winner * n + n));
    return result;
}

}  // namespace dravena
