#pragma once

#include <cstddef>
#include <cstring>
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

    // flip_cost of spin k in W configurations at once. The configurations are
    // given as spin values in double, interleaved: value of spin j in lane l at
    // spins[j * W + l]. Each lane's sum runs in exactly the order of flip_cost,
    // on the same values, so the bits agree; the W independent chains of
    // additions fill SIMD lanes and hide the latency that bounds a single sum.
    template <std::size_t W>
    void flip_costs(const double* spins, std::size_t k, double* out) const {
        static_assert(W % 2 == 0, "lanes come in pairs of doubles");
        typedef double pair_t __attribute__((vector_size(16)));  // element-wise IEEE arithmetic
        constexpr std::size_t P = W / 2;
        const double* row = J.data() + k * n;
        pair_t x[P];
        for (std::size_t p = 0; p < P; ++p) x[p] = pair_t{h[k], h[k]};
        auto add_term = [&](std::size_t j) {
            const pair_t Jkj = {row[j], row[j]};
            const double* s = spins + j * W;
            for (std::size_t p = 0; p < P; ++p) {
                pair_t sp;
                std::memcpy(&sp, s + 2 * p, sizeof sp);
                x[p] += sp * Jkj;
            }
        };
        for (std::size_t j = 0; j < k; ++j) add_term(j);
        for (std::size_t j = k + 1; j < n; ++j) add_term(j);
        const double* sk = spins + k * W;
        for (std::size_t p = 0; p < P; ++p) {
            out[2 * p] = (-2.0 * sk[2 * p]) * x[p][0];
            out[2 * p + 1] = (-2.0 * sk[2 * p + 1]) * x[p][1];
        }
    }
};

}  // namespace dravena
