#pragma once

#include <cmath>
#include <cstdint>

namespace dravena::bit_sliced {

// Random bits for many lanes at once: bit b of every word belongs to lane b,
// and each lane's outcome depends on its own bits only, so the lanes are
// independent however many of them are carried together.

// Lanes of `wanted` set with probability threshold / 2^64: each wanted lane
// compares its own uniform 64-bit number, drawn bit by bit from the top, with
// the threshold, and is decided at the first bit where they differ (set when
// its uniform has the 0 there). The draws stop once every wanted lane is
// decided, which takes about log2(lanes) + 1.3 words whatever the threshold.
// Lanes outside `wanted` come out arbitrary. `any` tells whether a word has a
// bit set.
template <class Word, class Rng, class Any>
[[gnu::always_inline]] inline Word bernoulli(std::uint64_t threshold, Word wanted, Rng& rng, Any any) {
    Word out = wanted & ~wanted;
    if (threshold == 0) return out;  // no uniform is below 0: no draw needed
    for (int k = 63; k >= 0 && any(wanted); --k) {
        const Word r = rng();
        if (((threshold >> k) & 1u) != 0) {
            out |= wanted & ~r;
            wanted &= r;
        } else {
            wanted &= ~r;
        }
    }
    return out;
}

// A geometric variable G with P(G >= g) = q^g (q = exp(-rate)), in binary.
// Its law (1 - q) q^g factorises over its digits: for G = a + 2^L b with
// 0 <= a < 2^L, q^g = prod_j (q^(2^j))^(a_j) * (q^(2^L))^b, so digit j < L is
// an independent Bernoulli variable with P(1) = q^(2^j) / (1 + q^(2^j)), and
// b >= 1 (G >= 2^L) is one more, independent of a, with P = q^(2^L). An
// acceptance q^m (1 <= m <= 2^L) is then "b >= 1 or a >= m": about L + 1
// Bernoulli words instead of one comparison per level m.
struct GeometricTable {
    static constexpr unsigned kMaxDigits = 16;
    // floor(P(digit j = 1) * 2^64).
    std::uint64_t digit[kMaxDigits] = {};
    // floor(q^(2^L) * 2^64), the chance that G >= 2^L; the largest threshold
    // where it rounds to 1 (q near 1), which errs by 2^-64.
    std::uint64_t beyond[kMaxDigits + 1] = {};
};

inline std::uint64_t probability_threshold(double p) {
    if (!(p > 0.0)) return 0;
    if (!(p < 1.0)) return ~std::uint64_t{0};
    // p * 2^64 < 2^64 is exact (a power-of-two scaling), and the conversion
    // truncates: the threshold is the floor.
    return static_cast<std::uint64_t>(p * 0x1p64);
}

inline GeometricTable geometric_table(double rate) {
    GeometricTable table;
    for (unsigned j = 0; j <= GeometricTable::kMaxDigits; ++j) {
        const double power = std::exp(-rate * std::ldexp(1.0, static_cast<int>(j)));  // q^(2^j)
        table.beyond[j] = probability_threshold(power);
        if (j < GeometricTable::kMaxDigits) table.digit[j] = probability_threshold(power / (1.0 + power));
    }
    return table;
}

// The lanes of `undecided` that accept a change of m steps, accepted with
// probability q^m (1 <= m <= 2^L), by the geometric variable: G >= 2^L, or
// G's L digits above m - 1 (given bit-sliced in `below`, L words), compared
// from the top digit down. A digit is drawn only for the lanes its comparison
// still concerns, and the draws stop once every lane is decided.
template <class Word, class Rng, class Any>
[[gnu::always_inline]] inline Word geometric_accept(const GeometricTable& table, const Word* below, unsigned L,
                                                    Word undecided, Rng& rng, Any any) {
    const Word beyond = bernoulli(table.beyond[L], undecided, rng, any);
    Word accept = undecided & beyond;
    undecided &= ~beyond;
    for (unsigned j = L; j-- > 0 && any(undecided);) {
        const Word g = bernoulli(table.digit[j], undecided, rng, any);
        accept |= undecided & g & ~below[j];
        undecided &= ~(g ^ below[j]);
    }
    return accept;
}

// The same law by the powers of q: q^m is the product of q^(2^k) over the set
// bits k of m, so a lane accepts iff it passes one independent Bernoulli event
// of probability q^(2^k) for each set bit of its m (given bit-sliced in `m`, L
// words, m < 2^L). A lane is refused at its first failure, and the event of
// bit k is drawn only for the undecided lanes with that bit set: fewer draws
// than the geometric digits, with nothing to compare.
template <class Word, class Rng, class Any>
[[gnu::always_inline]] inline Word powers_accept(const GeometricTable& table, const Word* m, unsigned L, Word undecided,
                                                 Rng& rng, Any any) {
    // The rarest events first: at low temperature they refuse most lanes.
    for (unsigned k = L; k-- > 0 && any(undecided);) {
        const Word wanted = undecided & m[k];
        undecided &= ~(wanted & ~bernoulli(table.beyond[k], wanted, rng, any));
    }
    return undecided;
}

}  // namespace dravena::bit_sliced
