// Bit-sliced random variables: a geometric variable drawn digit by digit, 64
// lanes at once, must follow (1 - q) q^g in every lane, with independent lanes.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dravena/core/bit_sliced.hpp"
#include "dravena/core/random.hpp"
#include "harness.hpp"

using namespace dravena;

namespace {

// Upper quantile of chi-squared with df degrees of freedom at 1 - 1e-4
// (Wilson-Hilferty).
double chi2_bound(double df) {
    const double a = 2.0 / (9.0 * df);
    return df * std::pow(1.0 - a + 3.719 * std::sqrt(a), 3.0);
}

// Pearson statistic; cells expected fewer than 5 times are pooled with the
// next ones (in order, so the tail of a geometric law becomes one cell, and a
// remainder joins the last full cell). Returns the statistic and sets df.
double chi2(const std::vector<double>& counts, const std::vector<double>& probabilities, double& df) {
    double total = 0.0;
    for (const double c : counts) total += c;
    std::vector<double> observed, expected;
    double o = 0.0, e = 0.0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        o += counts[k];
        e += probabilities[k] * total;
        if (e >= 5.0) {
            observed.push_back(o);
            expected.push_back(e);
            o = e = 0.0;
        }
    }
    observed.back() += o;
    expected.back() += e;
    double stat = 0.0;
    for (std::size_t k = 0; k < observed.size(); ++k)
        stat += (observed[k] - expected[k]) * (observed[k] - expected[k]) / expected[k];
    df = static_cast<double>(observed.size()) - 1.0;
    return stat;
}

// 64 geometric variables capped at 2^L (the value 2^L standing for G >= 2^L),
// drawn as the annealer draws its digits: the top one first, each for all
// lanes.
std::vector<unsigned> draw_capped(const bit_sliced::GeometricTable& table, unsigned L, FastRng& rng) {
    const auto any = [](std::uint64_t w) { return w != 0; };
    const std::uint64_t all = ~std::uint64_t{0};
    const std::uint64_t beyond = bit_sliced::bernoulli(table.beyond[L], all, rng, any);
    std::vector<unsigned> g(64, 0);
    for (unsigned j = L; j-- > 0;) {
        const std::uint64_t digit = bit_sliced::bernoulli(table.digit[j], all, rng, any);
        for (unsigned b = 0; b < 64; ++b) g[b] |= static_cast<unsigned>((digit >> b) & 1u) << j;
    }
    for (unsigned b = 0; b < 64; ++b)
        if (((beyond >> b) & 1u) != 0) g[b] = 1u << L;
    return g;
}

}  // namespace

TEST_CASE("bit-sliced geometric digits give the geometric law in every lane") {
    const unsigned L = 4;
    for (const double q : {0.3, 0.7, 0.95}) {
        const auto table = bit_sliced::geometric_table(-std::log(q));
        std::vector<double> p(17), counts(17, 0.0);
        for (unsigned g = 0; g < 16; ++g) p[g] = (1.0 - q) * std::pow(q, g);
        p[16] = std::pow(q, 16);
        // Pairs of neighbouring lanes, min(G, 3) each: independent lanes have
        // the product law.
        std::vector<double> pair_p(16), pair_counts(16, 0.0);
        for (unsigned a = 0; a < 4; ++a)
            for (unsigned b = 0; b < 4; ++b)
                pair_p[a * 4 + b] = (a < 3 ? (1.0 - q) * std::pow(q, a) : std::pow(q, 3)) *
                                    (b < 3 ? (1.0 - q) * std::pow(q, b) : std::pow(q, 3));
        FastRng rng(17);
        for (int word = 0; word < 4000; ++word) {
            const std::vector<unsigned> g = draw_capped(table, L, rng);
            for (unsigned b = 0; b < 64; ++b) counts[g[b]] += 1.0;
            for (unsigned b = 0; b < 64; b += 2) pair_counts[std::min(g[b], 3u) * 4 + std::min(g[b + 1], 3u)] += 1.0;
        }
        double df = 0.0, pair_df = 0.0;
        const double stat = chi2(counts, p, df);
        if (!(stat < chi2_bound(df)))
            harness::fail(__FILE__, __LINE__,
                          "geometric law, q = " + std::to_string(q) + ": chi2 " + std::to_string(stat));
        const double pair_stat = chi2(pair_counts, pair_p, pair_df);
        if (!(pair_stat < chi2_bound(pair_df)))
            harness::fail(__FILE__, __LINE__,
                          "lane pairs, q = " + std::to_string(q) + ": chi2 " + std::to_string(pair_stat));
    }
}

TEST_CASE("bit-sliced Bernoulli words: exact thresholds and untouched generator at zero") {
    const auto any = [](std::uint64_t w) { return w != 0; };
    FastRng rng(3), copy(3);
    CHECK(bit_sliced::bernoulli(0, ~std::uint64_t{0}, rng, any) == 0);
    CHECK(rng() == copy());  // nothing drawn for an impossible event
    // Threshold 2^63: the lanes whose first bit is 0, exactly.
    FastRng a(5), b(5);
    const std::uint64_t half = bit_sliced::bernoulli(std::uint64_t{1} << 63, ~std::uint64_t{0}, a, any);
    CHECK(half == ~b());
    // Nothing is drawn when no lane is wanted.
    FastRng c(7), d(7);
    CHECK(bit_sliced::bernoulli(std::uint64_t{1} << 63, std::uint64_t{0}, c, any) == 0);
    CHECK(c() == d());
    const auto table = bit_sliced::geometric_table(0.0);
    CHECK(table.digit[0] == std::uint64_t{1} << 63);
    CHECK(table.beyond[3] == ~std::uint64_t{0});
    const auto never = bit_sliced::geometric_table(INFINITY);
    CHECK(never.digit[0] == 0 && never.beyond[0] == 0);
}

TEST_CASE("geometric and powers acceptances take a change of m steps with probability q^m") {
    const auto any = [](std::uint64_t w) { return w != 0; };
    const unsigned L = 4;
    for (const double q : {0.25, 0.8}) {
        const auto table = bit_sliced::geometric_table(-std::log(q));
        for (unsigned m = 1; m <= 15; ++m) {
            std::uint64_t below[L], steps[L];
            for (unsigned k = 0; k < L; ++k) {
                below[k] = std::uint64_t{0} - (((m - 1) >> k) & 1u);
                steps[k] = std::uint64_t{0} - ((m >> k) & 1u);
            }
            // Half the lanes undecided: the others must stay refused.
            const std::uint64_t undecided = 0x5555555555555555ull;
            FastRng rng(100 + m);
            double geometric = 0.0, powers = 0.0;
            const int words = 4000;
            for (int w = 0; w < words; ++w) {
                const std::uint64_t g = bit_sliced::geometric_accept(table, below, L, undecided, rng, any);
                const std::uint64_t p = bit_sliced::powers_accept(table, steps, L, undecided, rng, any);
                CHECK((g & ~undecided) == 0);
                CHECK((p & ~undecided) == 0);
                geometric += std::popcount(g);
                powers += std::popcount(p);
            }
            const double trials = 32.0 * words, p = std::pow(q, m);
            const double tolerance = 4.5 * std::sqrt(trials * p * (1.0 - p)) + 1.0;
            CHECK_CLOSE(geometric, trials * p, tolerance);
            CHECK_CLOSE(powers, trials * p, tolerance);
        }
    }
}
