#pragma once

#include <cstddef>
#include <vector>

#include "dravena/hamiltonian.hpp"

namespace dravena {

// All-to-all Ising model with a full row-major coupling matrix.
//
// J is expected to be symmetric but is not checked: energy reads the strict
// upper triangle, the single-flip operations read whole rows, and the diagonal
// is never used.
class DenseIsing : public Hamiltonian {
public:
    std::vector<double> h;  // n linear coefficients
    std::vector<double> J;  // n*n couplings, J_ij at i*n + j
    std::size_t n;
    double c;                // constant offset

    DenseIsing(std::vector<double> h, std::vector<double> J, std::size_t n, double c);
    ~DenseIsing() override;

    void validate_sizes() const;

    double energy(const spin_t* spins, std::size_t len) const override;
    double delta_energy(const spin_t* spins, std::size_t len, std::size_t k) const override;
    std::size_t size() const override { return n; }
    std::vector<double> linear_terms() const override;
    void compute_local_fields(const spin_t* spins, std::size_t len, double* fields) const override;
    void update_local_fields_after_flip(double* fields, const spin_t* spins, std::size_t len,
                                        std::size_t k, spin_t old_spin) const override;

    // Unchecked kernels shared by the virtual operations and the specialised
    // annealing loops, so both produce the same bits. The sum runs over the row
    // in index order, skipping the diagonal.
    double local_field(const spin_t* spins, std::size_t k) const {
        const double* row = J.data() + k * n;
        double x = h[k];
        for (std::size_t j = 0; j < k; ++j) x += static_cast<double>(spins[j]) * row[j];
        for (std::size_t j = k + 1; j < n; ++j) x += static_cast<double>(spins[j]) * row[j];
        return x;
    }
    double flip_cost(const spin_t* spins, std::size_t k) const {
        return (-2.0 * static_cast<double>(spins[k])) * local_field(spins, k);
    }
};

}  // namespace dravena
