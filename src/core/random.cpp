#include "dravena/core/random.hpp"

#include <charconv>
#include <sstream>
#include <string>

#include "core/simd_clones.hpp"

namespace dravena {

std::uint32_t device_seed() {
    std::random_device device("default");
    return static_cast<std::uint32_t>(device());
}

namespace {
constexpr std::size_t kShift = 156;  // the middle word of the recurrence
constexpr std::uint64_t kTwist = 0xB5026F5AA96619E9ull;
constexpr std::uint64_t kUpper = 0xFFFFFFFF80000000ull;
constexpr std::uint64_t kLower = 0x7FFFFFFFull;

inline std::uint64_t twist(std::uint64_t current, std::uint64_t following, std::uint64_t shifted) {
    const std::uint64_t y = (current & kUpper) | (following & kLower);
    return shifted ^ (y >> 1) ^ ((0 - (y & 1u)) & kTwist);
}

inline std::uint64_t temper(std::uint64_t z) {
    z ^= (z >> 29) & 0x5555555555555555ull;
    z ^= (z << 17) & 0x71D67FFFEDA60000ull;
    z ^= (z << 37) & 0xFFF7EEE000000000ull;
    z ^= z >> 43;
    return z;
}

// Both loops are free of carried dependencies within a vector's reach, so
// they fill SIMD lanes; the widest clone the processor runs is picked at load
// time (x86-64 ELF with ifunc). Integer operations only: every clone gives the
// same words.
DRAVENA_SIMD_CLONES void refill_block(std::uint64_t* x, std::uint64_t* out) {
    constexpr std::size_t n = BlockRng::kWords;
    for (std::size_t i = 0; i < n - kShift; ++i) x[i] = twist(x[i], x[i + 1], x[i + kShift]);
    for (std::size_t i = n - kShift; i < n - 1; ++i) x[i] = twist(x[i], x[i + 1], x[i + kShift - n]);
    x[n - 1] = twist(x[n - 1], x[0], x[kShift - 1]);
    for (std::size_t i = 0; i < n; ++i) out[i] = temper(x[i]);
}
}  // namespace

void BlockRng::seed(result_type value) {
    state_[0] = value;
    for (std::size_t i = 1; i < kWords; ++i)
        state_[i] = 6364136223846793005ull * (state_[i - 1] ^ (state_[i - 1] >> 62)) + i;
    next_ = kWords;
}

void BlockRng::refill() {
    refill_block(state_, out_);
    next_ = 0;
}

// The standard engine's text form is its state words followed by its position
// in them; the outputs from that position on are the tempered words, so a
// block that is already twisted is tempered again here.
void BlockRng::take_state(const Rng& engine) {
    std::ostringstream out;
    out << engine;
    // Read back with from_chars: a stream's extraction takes several times as
    // long, and this is part of every run's set-up.
    const std::string text = out.str();
    const char* at = text.data();
    const char* const end = at + text.size();
    auto read = [&](auto& value) {
        while (at < end && *at == ' ') ++at;
        at = std::from_chars(at, end, value).ptr;
    };
    for (std::uint64_t& word : state_) read(word);
    std::size_t position = kWords;
    read(position);
    next_ = position < kWords ? position : kWords;
    for (std::size_t i = 0; i < kWords; ++i) out_[i] = temper(state_[i]);
}

void BlockRng::give_state(Rng& engine) const {
    std::string text;
    text.reserve((kWords + 1) * 21);
    char digits[24];
    for (const std::uint64_t word : state_) {
        text.append(digits, std::to_chars(digits, digits + sizeof digits, word).ptr);
        text.push_back(' ');
    }
    text.append(digits, std::to_chars(digits, digits + sizeof digits, next_).ptr);
    std::istringstream in(text);
    in >> engine;
}

}  // namespace dravena
