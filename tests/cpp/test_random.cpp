// The random draws consume generator outputs exactly like the standard
// library's distributions they are written to match.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "dravena/core/metropolis.hpp"
#include "dravena/core/random.hpp"
#include "harness.hpp"

using namespace dravena;

// Where draws are tested, two generators run in step from one seed: one feeds the library's draw,
// the other a reference such as a standard distribution or the plain engine. Several tests then
// compare one more raw output of both, since equal outputs show that neither side consumed more
// than the other. The exponential cache, the integer conversion and the wide multiply are compared
// exactly, without a tolerance. Only the fairness of FastRng's bits is judged statistically.
TEST_CASE("draw_index matches uniform_int_distribution output for output") {
    for (std::uint64_t bound : {1ull, 2ull, 3ull, 7ull, 1000ull, (1ull << 63) + 5, ~0ull}) {
        Rng a(42), b(42);
        for (int k = 0; k < 200; ++k) {
            // The upper end is inclusive, hence bound - 1. With (1ull << 63) + 5 only one multiple
            // of the bound fits below 2^64, so an unbiased mapping must reject nearly half of the
            // outputs.
            std::uniform_int_distribution<std::uint64_t> dist(0, bound - 1);
            CHECK(draw_index(a, bound) == dist(b));
        }
        CHECK(a() == b());  // same number of outputs consumed
    }
}

TEST_CASE("shuffle_indices matches std::shuffle for even and odd lengths") {
    for (std::size_t n : {0u, 1u, 2u, 3u, 10u, 11u, 257u}) {
        std::vector<std::size_t> a(n), b(n);
        std::iota(a.begin(), a.end(), 0);
        std::iota(b.begin(), b.end(), 0);
        Rng ga(9), gb(9);
        // The generators are not reseeded between rounds, so a surplus or missing output in one
        // round also disturbs the permutations that follow.
        for (int round = 0; round < 3; ++round) {
            shuffle_indices(a.data(), n, ga);
            std::shuffle(b.begin(), b.end(), gb);
            CHECK(a == b);
        }
        CHECK(ga() == gb());
    }
}

TEST_CASE("draw_spin takes the top bit and draw_uniform stays below one") {
    Rng a(5), b(5);
    for (int k = 0; k < 100; ++k) {
        const std::uint64_t x = b();
        CHECK(draw_spin(a) == ((x >> 63) ? 1 : -1));
    }
    Rng g(3);
    for (int k = 0; k < 1000; ++k) {
        // Dividing a raw output by 2^64 in double precision is not enough to stay below one: the
        // top 1024 integers round up to 2^64 and would give exactly 1.0.
        const double u = draw_uniform(g);
        CHECK(u >= 0.0 && u < 1.0);
    }
}

TEST_CASE("metropolis_accept draws only for uphill moves") {
    Rng a(1), b(1);
    ExpCache exp_of;
    CHECK(metropolis_accept(-1.0, -1.0, a, exp_of));
    CHECK(metropolis_accept(0.0, -1.0, a, exp_of));
    CHECK(a() == b());  // nothing consumed
    Rng c(2);
    CHECK(!metropolis_accept(std::nan(""), -1.0, c, exp_of));
    // beta = 0 accepts every uphill move, after a draw.
    Rng d(3), e(3);
    // The acceptance factor is exp(5.0 * -0.0) = 1, and a uniform below one is always under it.
    CHECK(metropolis_accept(5.0, -0.0, d, exp_of));
    e();
    CHECK(d() == e());
}

TEST_CASE("ExpCache returns exactly what exp returns") {
    ExpCache exp_of;
    std::mt19937_64 g(17);
    std::uniform_real_distribution<double> dist(-50.0, 0.0);
    std::vector<double> args;
    // Every third argument is one of five values (0, -4, -8, -12, -16), so lookups repeat within a
    // round as well as between the two rounds.
    for (int k = 0; k < 300; ++k) args.push_back(k % 3 == 0 ? -4.0 * (k % 5) : dist(g));
    for (int round = 0; round < 2; ++round)
        for (double x : args) CHECK(exp_of(x) == std::exp(x));
    CHECK(std::isnan(exp_of(std::nan(""))));
}

TEST_CASE("ExpCache keeps each derived value with its own argument") {
    // Far more arguments than slots, interleaved with plain lookups, so slots
    // change hands between a value and its derived value being asked for.
    ExpCache exp_of;
    // Flipping fixed bits is one-to-one, so a derived value kept from an argument with another
    // exponential cannot pass for the right one.
    const auto derive = [](double factor) { return std::bit_cast<std::uint64_t>(factor) ^ 0x5bd1e995u; };
    std::mt19937_64 g(23);
    std::uniform_real_distribution<double> dist(-40.0, 0.0);
    std::vector<double> args;
    for (int k = 0; k < 400; ++k) args.push_back(k % 4 == 0 ? -0.5 * (k % 7) : dist(g));
    for (std::size_t round = 0; round < 3; ++round)
        for (std::size_t k = 0; k < args.size(); ++k) {
            // Since 7 and 400 share no factor, the three rounds together make one plain lookup of
            // each position in args, away from the position whose derived value is asked for next.
            if (k % 3 == round) CHECK(exp_of(args[(k * 7) % args.size()]) == std::exp(args[(k * 7) % args.size()]));
            CHECK(exp_of.derived(args[k], derive) == derive(std::exp(args[k])));
        }
}

TEST_CASE("branch-free conversion rounds like static_cast<double>") {
    // These sit on and beside rounding ties, which go to the even neighbour. Above 2^53 doubles
    // are 2 apart, so 2^53 + 1 goes down to 2^53 and 2^53 + 3 up to 2^53 + 4. Above 2^63 they are
    // 2048 apart, so + 1024 goes down, + 1025 goes up and + 3072 goes up to + 4096.
    std::vector<std::uint64_t> values = {0,
                                         1,
                                         2,
                                         (1ull << 53) - 1,
                                         1ull << 53,
                                         (1ull << 53) + 1,
                                         (1ull << 53) + 3,
                                         (1ull << 63) - 1,
                                         1ull << 63,
                                         (1ull << 63) + 1,
                                         (1ull << 63) + 1024,
                                         (1ull << 63) + 1025,
                                         (1ull << 63) + 3072,
                                         ~0ull,
                                         ~0ull - 1024,
                                         ~0ull - 1025};
    Rng g(99);
    for (int k = 0; k < 100000; ++k) values.push_back(g());
    for (std::uint64_t x : values) CHECK(u64_to_double(x) == static_cast<double>(x));
}

TEST_CASE("portable 64x64 multiply gives the full 128-bit product") {
    // Reference: the product assembled from 16-bit limbs, which never overflow.
    auto reference = [](std::uint64_t a, std::uint64_t b) {
        std::uint64_t limbs[8] = {};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                std::uint64_t carry = ((a >> (16 * i)) & 0xffff) * ((b >> (16 * j)) & 0xffff);
                // Adds the partial product at limb i + j, 16 bits at a time. Each limb is cut back
                // to 16 bits and the excess moves to the next one, so the sum here is at most
                // 0x1fffe.
                for (int k = i + j; carry != 0 && k < 8; ++k) {
                    const std::uint64_t sum = limbs[k] + (carry & 0xffff);
                    limbs[k] = sum & 0xffff;
                    carry = (carry >> 16) + (sum >> 16);
                }
            }
        Product128 p{0, 0};
        for (int k = 0; k < 4; ++k) p.low |= limbs[k] << (16 * k);
        for (int k = 0; k < 4; ++k) p.high |= limbs[k + 4] << (16 * k);
        return p;
    };
    std::vector<std::uint64_t> values = {0, 1, 2, 0xffffffffull, 0x100000000ull, ~0ull, ~0ull - 1, 1ull << 63};
    Rng g(17);
    // Shifts of 0 to 63 vary the operands' bit lengths, so small products are tried beside ones
    // that fill both halves.
    for (int k = 0; k < 200; ++k) values.push_back(g() >> (g() % 64));
    for (std::uint64_t a : values)
        for (std::uint64_t b : values) {
            const Product128 want = reference(a, b);
            const Product128 portable = multiply_wide_portable(a, b);
            const Product128 native = multiply_wide(a, b);
            CHECK(portable.high == want.high && portable.low == want.low);
            CHECK(native.high == want.high && native.low == want.low);
        }
}

TEST_CASE("BlockRng gives the standard engine's outputs and hands its position back") {
    for (std::uint64_t seed : {0ull, 1ull, 5489ull, ~0ull}) {
        Rng reference(seed);
        BlockRng block(seed);
        // The engine refreshes its state every 312 outputs, so 2000 outputs cross six refreshes.
        for (int k = 0; k < 2000; ++k) CHECK(block() == reference());
    }
    // Taken over at every offset within a block, including both ends.
    for (std::size_t skip : {0u, 1u, 311u, 312u, 313u, 700u}) {
        Rng engine(77), reference(77);
        for (std::size_t k = 0; k < skip; ++k) {
            engine();
            reference();
        }
        {
            // The inner scope matters: the engine may be read again only after the borrowed stream
            // has ended and handed its position back.
            BorrowedStream borrowed(engine);
            for (int k = 0; k < 500 + static_cast<int>(skip); ++k) CHECK(borrowed.stream() == reference());
        }
        for (int k = 0; k < 700; ++k) CHECK(engine() == reference());
    }
    BlockRng a(3), b(3);
    CHECK(draw_uniform(a) == draw_uniform(b));
    CHECK(draw_spin(a) == draw_spin(b));
}

TEST_CASE("vector-lane FastRng streams are the one-stream generators seeded alike") {
    // Two lanes (one SSE2 register): the lane logic is the same at any width.
    typedef std::uint64_t Pair __attribute__((vector_size(16)));
    const std::uint64_t seeds[2] = {0x9E3779B97F4A7C15ull, ~0ull};
    BasicFastRng<Pair> together;
    FastRng alone[2];
    for (int v = 0; v < 2; ++v) {
        together.seed_lane(v, seeds[v]);
        alone[v].seed_all(seeds[v]);
    }
    for (int k = 0; k < 1000; ++k) {
        const Pair out = together();
        for (int v = 0; v < 2; ++v) CHECK(out[v] == alone[v]());
    }
}

TEST_CASE("every bit of FastRng's outputs is a fair coin") {
    // Multi-spin coding gives bit b of every output to read b, so each bit
    // position must be fair on its own (5 standard deviations over 2^16 outputs).
    FastRng g(7);
    constexpr int kOutputs = 1 << 16;
    int ones[64] = {};
    for (int k = 0; k < kOutputs; ++k) {
        const std::uint64_t x = g();
        for (int b = 0; b < 64; ++b) ones[b] += static_cast<int>((x >> b) & 1u);
    }
    // A fair bit's count has standard deviation sqrt(65536) / 2 = 128, so each count must lie
    // within 640 of 32768.
    for (int b = 0; b < 64; ++b) CHECK(std::abs(ones[b] - kOutputs / 2) < 5 * 128);
}
