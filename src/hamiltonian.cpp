#include "dravena/hamiltonian.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace dravena {

Hamiltonian::~Hamiltonian() = default;

std::vector<double> Hamiltonian::linear_terms() const { return {}; }

void Hamiltonian::compute_local_fields(const spin_t* spins, std::size_t n, double* fields) const {
    for (std::size_t i = 0; i < n; ++i) {
        const double d = delta_energy(spins, n, i);
        // delta = -2 s_i f_i, so f_i = -delta / (2 s_i); a zero spin has no defined field.
        fields[i] = spins[i] == 0 ? 0.0 : -d / (2.0 * static_cast<double>(spins[i]));
    }
}

void Hamiltonian::update_local_fields_after_flip(double* fields, const spin_t* spins, std::size_t n, std::size_t,
                                                 spin_t) const {
    compute_local_fields(spins, n, fields);
}

namespace detail {

void ExactFieldCheck::begin_field(double linear) {
    current_field_ = 0.0;
    // A field summed from a linear term -0.0 can end as -0.0, which an updated
    // field would not reproduce.
    if (linear == 0.0 && std::signbit(linear)) representable_ = false;
    add_term(linear);
}

void ExactFieldCheck::add_coupling(double value) { add_term(value); }

void ExactFieldCheck::add_term(double value) {
    if (!representable_) return;
    if (!std::isfinite(value)) {
        representable_ = false;
        return;
    }
    // Most terms are already whole multiples of the current unit.
    const double scaled = scale_ * value;
    const bool on_grid =
        std::fabs(scaled) <= 0x1p50 && scaled == static_cast<double>(static_cast<std::int64_t>(scaled));
    if (!on_grid && value != 0.0) {
        // value = m * 2^(exponent - 53) with an integer m of 53 bits; its lowest
        // set bit fixes how many binary places the value needs.
        int exponent = 0;
        const double mantissa = std::frexp(value, &exponent);
        const auto m = static_cast<std::uint64_t>(std::fabs(std::ldexp(mantissa, 53)));
        int lowest_bit = exponent - 53;
        for (std::uint64_t bits = m; (bits & 1u) == 0; bits >>= 1) ++lowest_bit;
        if (-lowest_bit > scale_bits_) {
            scale_bits_ = -lowest_bit;
            scale_ = std::ldexp(1.0, std::min(scale_bits_, 61));
        }
    }
    current_field_ += std::fabs(value);
    largest_field_ = std::max(largest_field_, current_field_);
    // Settle early: typical real-valued models fail within a few terms.
    if (!exact()) representable_ = false;
}

bool ExactFieldCheck::exact() const {
    // 2^50 leaves room for the rounding of the bound itself.
    return representable_ && scale_bits_ <= 60 && largest_field_ * scale_ <= 0x1p50;
}

void check_state_size(std::size_t n, std::size_t expected) {
    if (n != expected) throw std::invalid_argument("State size mismatch.");
}

void check_flip_index(std::size_t i, std::size_t n) {
    if (i >= n) throw std::invalid_argument("Flip index out of range.");
}

void check_spin_values(const spin_t* spins, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (spins[i] != 1 && spins[i] != -1) throw std::invalid_argument("State spins must be -1 or +1.");
}

}  // namespace detail
}  // namespace dravena
