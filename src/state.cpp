#include "dravena/state.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace dravena {

double magnetization(const spin_t* spins, std::size_t n) {
    if (n == 0) return 0.0;
    // Spins are small integers, so the in-order sum in double is exact and
    // equals this integer sum. It is taken after every beta of every chain.
    std::int64_t sum = 0;
    std::size_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    // A byte with its top bit flipped reads as the unsigned spin + 128, and
    // one psadbw adds eight such bytes exactly.
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    __m128i total = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(spins + i));
        total = _mm_add_epi64(total, _mm_sad_epu8(_mm_xor_si128(bytes, bias), _mm_setzero_si128()));
    }
    sum = static_cast<std::int64_t>(_mm_cvtsi128_si64(total)) +
          static_cast<std::int64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total))) -
          128 * static_cast<std::int64_t>(i);
#endif
    for (; i < n; ++i) sum += spins[i];
    return static_cast<double>(sum) / static_cast<double>(n);
}

double overlap(const spin_t* a, std::size_t na, const spin_t* b, std::size_t nb) {
    if (na != nb) throw std::invalid_argument("Spin vectors must be same length.");
    if (na == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < na; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    return sum / static_cast<double>(na);
}

void require_finite(const double* values, std::size_t count, const char* message) {
    for (std::size_t k = 0; k < count; ++k)
        if (!std::isfinite(values[k])) throw std::invalid_argument(message);
}

void check_start_states(const std::vector<State>& states, std::size_t count, std::size_t n, const char* count_message) {
    if (states.size() != 1 && states.size() != count) throw std::invalid_argument(count_message);
    for (const State& state : states) {
        if (state.size() != n) throw std::invalid_argument("Initial state size mismatch.");
        for (const spin_t s : state.spins)
            if (s != 1 && s != -1) throw std::invalid_argument("Initial state spins must be -1 or +1.");
    }
}

std::size_t checked_square(std::size_t n) {
    // A wrapped product could pass a later size comparison and lead to writes
    // past the buffer, so refuse it the way std::vector refuses a huge length.
    if (n != 0 && n > std::numeric_limits<std::size_t>::max() / n)
        throw std::length_error("cannot create std::vector larger than max_size()");
    return n * n;
}

}  // namespace dravena
