#include "dravena/hamiltonian.hpp"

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

void Hamiltonian::update_local_fields_after_flip(double* fields, const spin_t* spins, std::size_t n,
                                                 std::size_t, spin_t) const {
    compute_local_fields(spins, n, fields);
}

namespace detail {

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
