#include "dravena/state.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace dravena {

double magnetization(const spin_t* spins, std::size_t n) {
    if (n == 0) return 0.0;
    // Spins are small integers, so the in-order sum in double is exact and
    // equals this integer sum, which the compiler can vectorise.
    // Blocks summed in 32 bits (four spins per byte lane of a vector) cannot
    // overflow and vectorise twice as wide as 64-bit sums.
    constexpr std::size_t kBlock = std::size_t{1} << 30;
    std::int64_t sum = 0;
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t end = n - start < kBlock ? n : start + kBlock;
        std::int32_t block = 0;
        for (std::size_t i = start; i < end; ++i) block += spins[i];
        sum += block;
    }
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

std::size_t checked_square(std::size_t n) {
    // A wrapped product could pass a later size comparison and lead to writes
    // past the buffer, so refuse it the way std::vector refuses a huge length.
    if (n != 0 && n > std::numeric_limits<std::size_t>::max() / n)
        throw std::length_error("cannot create std::vector larger than max_size()");
    return n * n;
}

}  // namespace dravena
