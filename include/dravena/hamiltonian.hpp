#pragma once

#include <cstddef>
#include <vector>

#include "dravena/state.hpp"

namespace dravena {

// The model interface every solver evaluates (through a Backend).
//
// Energy convention: E(s) = c + sum_i h_i s_i + sum_{i<j} J_ij s_i s_j.
// The local field f_i is defined by delta_energy(s, n, i) = -2 s_i f_i; for the
// Ising models it is h_i + sum_{j != i} J_ij s_j and does not depend on s_i.
class Hamiltonian {
public:
    virtual ~Hamiltonian();

    virtual double energy(const spin_t* spins, std::size_t n) const = 0;
    // E(s with spin i negated) - E(s), for the configuration as passed.
    virtual double delta_energy(const spin_t* spins, std::size_t n, std::size_t i) const = 0;
    virtual std::size_t size() const = 0;

    // Per-spin linear coefficients; empty when the model does not expose them.
    virtual std::vector<double> linear_terms() const;
    // Default: each field recovered from delta_energy (O(n) calls).
    virtual void compute_local_fields(const spin_t* spins, std::size_t n, double* fields) const;
    // Called after spin i was flipped (spins already holds the new value) with
    // its previous value. Default: recompute every field.
    virtual void update_local_fields_after_flip(double* fields, const spin_t* spins, std::size_t n, std::size_t i,
                                                spin_t old_spin) const;
};

// The single-flip energy change from the local field: delta = -2 s_k f_k.
// Every code path that derives a change from a field uses this expression, so
// they agree bit for bit.
inline double flip_cost_from_field(spin_t s, double field) { return (-2.0 * static_cast<double>(s)) * field; }

namespace detail {

// Decides whether a model's local fields are sums that never round: all terms
// integer multiples of one power of two, and every field small enough that no
// partial sum loses a bit. Then every order of summation gives the same bits,
// and fields can be updated after a flip instead of summed again. Feed each
// field as its linear term followed by its couplings.
class ExactFieldCheck {
public:
    void begin_field(double linear);
    void add_coupling(double value);
    bool exact() const;
    // False as soon as the answer is known to be no; feeding may stop then.
    bool undecided_or_exact() const { return representable_; }

private:
    void add_term(double value);
    int scale_bits_ = 0;          // terms are multiples of 2^-scale_bits_
    double scale_ = 1.0;          // 2^scale_bits_
    double largest_field_ = 0.0;  // an upper bound of sum |term| over one field
    double current_field_ = 0.0;
    bool representable_ = true;
};

// Shared checks of the model operations, with the library's fixed messages.
void check_state_size(std::size_t n, std::size_t expected);
void check_flip_index(std::size_t i, std::size_t n);
void check_spin_values(const spin_t* spins, std::size_t n);
}  // namespace detail

}  // namespace dravena
