#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>

#include "dravena/state.hpp"

namespace dravena {

// Every annealer and every replica draws from a standard 64-bit Mersenne
// Twister. The draws below fix exactly how many outputs each consumes, which is
// what makes a seeded run repeat bit for bit.
using Rng = std::mt19937_64;

// The same generator as Rng, output for output, refilled a block at a time
// without branches. The standard engine's refill selects its twist constant by
// a branch on a random bit, which mispredicts every other output; here the
// selection is a mask, and the refill also tempers the whole block so that a
// draw is one load. A run's hot loops draw from a BlockRng taken over from the
// annealer's Rng (take_state) and hand the position back (give_state), so the
// stream is exactly the one the standard engine would produce.
class alignas(64) BlockRng {  // own cache lines: engines of different threads sit side by side
public:
    using result_type = std::uint64_t;
    static constexpr std::size_t kWords = 312;

    explicit BlockRng(result_type value = 5489u) { seed(value); }
    // The standard single-value seeding of mt19937_64.
    void seed(result_type value);
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type{0}; }

    result_type operator()() {
        if (next_ == kWords) refill();
        return out_[next_++];
    }
    // The next output without taking it; skip(1) then takes it, skip(0)
    // leaves it: a draw made or not on data, without a branch on it.
    result_type peek() {
        if (next_ == kWords) refill();
        return out_[next_];
    }
    void skip(std::size_t taken) { next_ += taken; }

    // For a loop that keeps the position in a register: the block of outputs
    // (its address never changes), the position in it, and the next block.
    const result_type* block() const { return out_; }
    std::size_t position() const { return next_; }
    void set_position(std::size_t position) { next_ = position; }
    void next_block() { refill(); }

    // Continue from the exact position of a standard engine, or hand the
    // position back to one.
    void take_state(const Rng& engine);
    void give_state(Rng& engine) const;

private:
    void refill();
    std::uint64_t state_[kWords];
    std::uint64_t out_[kWords];
    std::size_t next_ = kWords;
};

// An annealer's engine continued by a BlockRng for the lifetime of this object,
// then left exactly where the standard engine would stand after the same draws
// (also when the run ends by an exception).
class BorrowedStream {
public:
    explicit BorrowedStream(Rng& engine) : engine_(engine) { stream.take_state(engine); }
    ~BorrowedStream() {
        try {
            stream.give_state(engine_);
        } catch (...) {
        }
    }
    BorrowedStream(const BorrowedStream&) = delete;
    BorrowedStream& operator=(const BorrowedStream&) = delete;

    BlockRng stream;

private:
    Rng& engine_;
};

// A small fast generator for hot loops that need many random words and whose
// stream need not be the master's: xoshiro256** (four words of state, period
// 2^256 - 1, every output bit usable), each stream seeded from one 64-bit
// value through splitmix64, so that seeds drawn from a master generator one
// after another give unrelated states. Word is std::uint64_t for one stream,
// or a vector of 64-bit lanes (GCC vector extension) for as many streams
// advanced together, lane v giving exactly the outputs of a one-stream
// generator seeded with lane v's seed.
// Vector words are returned by value only into callers it is forced inline
// into, so the note that vector returns differ without AVX does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class Word>
class BasicFastRng {
public:
    using result_type = Word;

    BasicFastRng() { seed_all(0); }
    explicit BasicFastRng(std::uint64_t value) { seed_all(value); }
    void seed_all(std::uint64_t value) {
        for (std::size_t lane = 0; lane < sizeof(Word) / 8; ++lane) seed_lane(lane, value);
    }
    void seed_lane(std::size_t lane, std::uint64_t value) {
        for (Word& word : s_) {
            value += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = value;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            if constexpr (sizeof(Word) == 8) {
                (void)lane;
                word = z;
            } else {
                word[lane] = z;
            }
        }
    }

    // Forced inline: vector-lane callers are compiled for several instruction
    // sets, which pass vectors differently.
    [[gnu::always_inline]] Word operator()() {
        // s1 * 5 and * 9 as shifts and adds: the same values modulo 2^64, and
        // vector units without a 64-bit multiply do them in a few operations.
        const Word times5 = (s_[1] << 2) + s_[1];
        const Word rotated = rotl(times5, 7);
        const Word result = (rotated << 3) + rotated;
        const Word t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

private:
    [[gnu::always_inline]] static Word rotl(Word x, int k) { return (x << k) | (x >> (64 - k)); }
    Word s_[4];
};

#pragma GCC diagnostic pop

using FastRng = BasicFastRng<std::uint64_t>;

// One 32-bit value from the platform's non-deterministic source: the seed of
// an annealer that has not been given one.
std::uint32_t device_seed();

// +1 when the top bit of one output is set, else -1.
template <class G>
inline spin_t draw_spin(G& g) {
    return (g() >> 63) != 0 ? spin_t{1} : spin_t{-1};
}

// static_cast<double>(x), rounded to nearest, without a branch. The usual
// conversion of an unsigned 64-bit value branches on the top bit, which is a
// coin toss for random outputs and so mispredicts half the time. Both halves
// are converted and the right one is selected by mask; for x >= 2^63 the value
// is halved keeping a sticky low bit, which rounds exactly like x itself.
inline double u64_to_double(std::uint64_t x) {
    const double low = static_cast<double>(static_cast<std::int64_t>(x & 0x7fffffffffffffffull));
    const double high = 2.0 * static_cast<double>(static_cast<std::int64_t>((x >> 1) | (x & 1)));
    const std::uint64_t use_high = 0 - (x >> 63);
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(low) & ~use_high) |
                                 (std::bit_cast<std::uint64_t>(high) & use_high));
}

// The uniform of one generator output: the output times 2^-64, rounded (1.0
// for the top 2^10 outputs, which draw_uniform draws again).
inline double uniform_of(std::uint64_t x) { return u64_to_double(x) * 0x1p-64; }

// 2^64 - 2^10: from this output on, u rounds to 1.0 and is drawn again.
inline constexpr std::uint64_t kOutputsBelowOne = 0xFFFFFFFFFFFFFC00ull;

// Uniform in [0, 1): one output times 2^-64, drawn again in the rare case that
// rounding to double gives exactly 1.0.
template <class G>
inline double draw_uniform(G& g) {
    for (;;) {
        const double u = uniform_of(g());
        if (u < 1.0) return u;
    }
}

// The full 128-bit product of two 64-bit values, as its high and low words.
struct Product128 {
    std::uint64_t high;
    std::uint64_t low;
};

// Schoolbook multiplication on 32-bit halves: exact on any platform.
inline Product128 multiply_wide_portable(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a_lo = a & 0xffffffffull, a_hi = a >> 32;
    const std::uint64_t b_lo = b & 0xffffffffull, b_hi = b >> 32;
    const std::uint64_t lo_lo = a_lo * b_lo;
    const std::uint64_t hi_lo = a_hi * b_lo;
    const std::uint64_t lo_hi = a_lo * b_hi;
    const std::uint64_t hi_hi = a_hi * b_hi;
    const std::uint64_t middle = (lo_lo >> 32) + (hi_lo & 0xffffffffull) + lo_hi;
    return {hi_hi + (hi_lo >> 32) + (middle >> 32), (middle << 32) | (lo_lo & 0xffffffffull)};
}

inline Product128 multiply_wide(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__) && !defined(DRAVENA_PORTABLE)
    __extension__ typedef unsigned __int128 uint128_t;
    const uint128_t product = static_cast<uint128_t>(a) * b;
    return {static_cast<std::uint64_t>(product >> 64), static_cast<std::uint64_t>(product)};
#else
    return multiply_wide_portable(a, b);
#endif
}

// Uniform index in [0, n) for n >= 1 by the multiply-and-reject method: the
// high word of x*n, rejecting the few x whose low word falls in the biased zone.
// Any generator with the outputs of Rng (the engine itself or a BlockRng) gives
// the same indices.
template <class G>
inline std::uint64_t draw_index(G& g, std::uint64_t n) {
    Product128 product = multiply_wide(g(), n);
    if (product.low < n) {
        const std::uint64_t threshold = (0 - n) % n;
        while (product.low < threshold) product = multiply_wide(g(), n);
    }
    return product.high;
}

// Fisher-Yates shuffle that places two positions per draw when (i+1)(i+2)
// fits in 64 bits.
template <class Index, class G>
void shuffle_indices(Index* a, std::size_t n, G& g) {
    if (n <= 1) return;
    using std::swap;
    const std::uint64_t un = n;
    if (un > UINT64_MAX / un) {
        for (std::size_t i = 1; i < n; ++i) swap(a[i], a[draw_index(g, i + 1)]);
        return;
    }
    std::size_t i = 1;
    if (n % 2 == 0) {
        swap(a[1], a[draw_index(g, 2)]);
        i = 2;
    }
    for (; i < n; i += 2) {
        const std::uint64_t span = i + 2;
        const std::uint64_t x = draw_index(g, (i + 1) * span);
        swap(a[i], a[x / span]);
        swap(a[i + 1], a[x % span]);
    }
}

}  // namespace dravena
