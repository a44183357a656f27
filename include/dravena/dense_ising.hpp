#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dravena/hamiltonian.hpp"

namespace dravena {

// All-to-all Ising model with a full row-major coupling matrix.
//
// J must be symmetric up to rounding (checked at construction): energy reads
// the strict upper triangle, the single-flip operations read whole rows, and
// the diagonal is never used.
class DenseIsing : public Hamiltonian {
public:
    std::vector<double> h;  // n linear coefficients
    std::vector<double> J;  // n*n couplings, J_ij at i*n + j
    std::size_t n;
    double c;  // constant offset

    DenseIsing(std::vector<double> h, std::vector<double> J, std::size_t n, double c);
    ~DenseIsing() override;

    void validate_sizes() const;
    // h, J (every entry) and c must be finite, and the sum of their absolute
    // values (off the diagonal of J) at most kMaxCoefficientSum.
    void validate_values() const;
    // |J_ij - J_ji| at most kSymmetryTolerance times the largest off-diagonal
    // |J| for every pair i != j; checked after the values, so a NaN or an
    // infinite entry is reported as such.
    void validate_symmetry() const;
    static constexpr double kSymmetryTolerance = 1e-10;

    double energy(const spin_t* spins, std::size_t len) const override;
    double delta_energy(const spin_t* spins, std::size_t len, std::size_t k) const override;
    std::size_t size() const override { return n; }
    std::vector<double> linear_terms() const override;
    void compute_local_fields(const spin_t* spins, std::size_t len, double* fields) const override;
    void update_local_fields_after_flip(double* fields, const spin_t* spins, std::size_t len, std::size_t k,
                                        spin_t old_spin) const override;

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
        return flip_cost_from_field(spins[k], local_field(spins, k));
    }
    // Fields after spin k, which was old_spin, flipped: only its couplings move.
    // (Out of line, in vector clones: see dense_add_flip_to_fields.)
    void add_flip_to_fields(double* fields, std::size_t k, spin_t old_spin) const;
    // True when J is symmetric and every local field is a sum that never
    // rounds (see detail::ExactFieldCheck), so fields updated after flips equal
    // summed ones bit for bit.
    bool has_exact_fields() const { return exact_fields_; }
    // J_ij == J_ji for every pair, so that a flip of spin k moves every other
    // field by its entry in row k.
    bool is_symmetric() const { return symmetric_; }

    // flip_cost of spins k .. k+W-1 of one configuration (k + W <= n), each
    // as if none of the others had flipped. The spins are given as +-1.0. Each
    // row sum runs in exactly the order of flip_cost, so the bits agree; the W
    // rows advance together as independent chains of additions.
    template <std::size_t W>
    void flip_costs_ahead(const double* spins, std::size_t k, double* out) const {
        double x[W];
        local_fields_ahead<W>(spins, k, x);
        for (std::size_t l = 0; l < W; ++l) out[l] = (-2.0 * spins[k + l]) * x[l];
    }

    // local_field of spins k .. k+W-1 (k + W <= n) into x, the spins given as
    // +-1.0: the same sums in the same order, W of them advancing together.
    template <std::size_t W>
    void local_fields_ahead(const double* spins, std::size_t k, double* x) const {
        const double* rows[W];
        for (std::size_t l = 0; l < W; ++l) {
            rows[l] = J.data() + (k + l) * n;
            x[l] = h[k + l];
        }
        for (std::size_t j = 0; j < k; ++j) {
            const double sj = spins[j];
            for (std::size_t l = 0; l < W; ++l) x[l] += sj * rows[l][j];
        }
        // Inside the block each row skips its own diagonal entry.
        for (std::size_t j = k; j < k + W; ++j)
            for (std::size_t l = 0; l < W; ++l)
                if (j != k + l) x[l] += spins[j] * rows[l][j];
        for (std::size_t j = k + W; j < n; ++j) {
            const double sj = spins[j];
            for (std::size_t l = 0; l < W; ++l) x[l] += sj * rows[l][j];
        }
    }

    // flip_cost of spin k in W configurations at once. The configurations are
    // given as spin values in double, interleaved: value of spin j in lane l at
    // spins[j * W + l]. Each lane's sum runs in exactly the order of flip_cost,
    // on the same values, so the bits agree; the W independent chains of
    // additions fill SIMD lanes and hide the latency that bounds a single sum.
    template <std::size_t W>
    void flip_costs(const double* spins, std::size_t k, double* out) const {
        static_assert(W % 4 == 0, "lanes come in groups of four doubles");
        // Element-wise IEEE arithmetic on four doubles: one AVX register, or
        // two SSE2 registers where AVX is not enabled.
        typedef double quad_t __attribute__((vector_size(32)));
        constexpr std::size_t Q = W / 4;
        const double* row = J.data() + k * n;
        quad_t x[Q];
        for (std::size_t q = 0; q < Q; ++q) x[q] = quad_t{h[k], h[k], h[k], h[k]};
        auto add_term = [&](std::size_t j) {
            const double Jkj = row[j];
            const quad_t coupling = {Jkj, Jkj, Jkj, Jkj};
            const double* s = spins + j * W;
            for (std::size_t q = 0; q < Q; ++q) {
                quad_t sq;
                std::memcpy(&sq, s + 4 * q, sizeof sq);
                x[q] += sq * coupling;
            }
        };
        for (std::size_t j = 0; j < k; ++j) add_term(j);
        for (std::size_t j = k + 1; j < n; ++j) add_term(j);
        const double* sk = spins + k * W;
        for (std::size_t q = 0; q < Q; ++q)
            for (std::size_t l = 0; l < 4; ++l) out[4 * q + l] = (-2.0 * sk[4 * q + l]) * x[q][l];
    }

private:
    bool exact_fields_ = false;
    bool symmetric_ = false;
};

// flip_costs for the lockstep widths the annealers use, compiled for AVX-512,
// AVX2 and the baseline and picked by the processor at load time. Both give the
// same bits: the lanes are independent IEEE operations and nothing is fused.
void dense_flip_costs_4(const DenseIsing& model, const double* spins, std::size_t k, double* out);
void dense_flip_costs_8(const DenseIsing& model, const double* spins, std::size_t k, double* out);
void dense_flip_costs_16(const DenseIsing& model, const double* spins, std::size_t k, double* out);
// flip_cost of the kDenseCostBlock spins k, k+1, ... (all below n) in W
// configurations interleaved as for flip_costs, before any of them is decided.
// The row of spin k+i meets spins k .. k+i-1 in the middle of its sum, so it
// is carried on for every outcome of those: its cost for the outcomes v (bit t
// set when spin k+t flips) goes to out[(2^i - 1 + v) * W + l]. The many
// independent chains of additions keep the adders busy where flip_costs has one
// per row, whose latency leaves them waiting. Each sum runs in the order of
// flip_cost, so the bits agree (the clones with fused multiply-adds round as
// the others do: every product is a coupling times +-1).
inline constexpr std::size_t kDenseCostBlock = 3;
void dense_flip_cost_blocks_4(const DenseIsing& model, const double* spins, std::size_t k, double* out);
void dense_flip_cost_blocks_8(const DenseIsing& model, const double* spins, std::size_t k, double* out);
void dense_flip_cost_blocks_16(const DenseIsing& model, const double* spins, std::size_t k, double* out);
// fields[j] += d * J[k][j] for every j != k, in the same clones: each field
// is one product and one sum, so every clone gives the same bits.
void dense_add_flip_to_fields(const double* row, double* fields, std::size_t n, std::size_t k, double d);
// A batch of at most kDenseBatch accepted flips of one sweep, at increasing
// spins pending[0] < pending[1] < ..., spin pending[l] having changed by
// s2[l] / 2 (so its energy change is s2[l] times its field). mirror holds the
// spins as +-1.0 after all of them. Sets out[l] to the exact change of flip l:
// its row summed in the order of local_field over the configuration before
// it, which is mirror with the later flips undone. Also adds the flips, in
// order, to the kept fields (each flip leaving its own field alone), so that
// every row is read once for both. The rows advance through j together, a
// tile at a time, as independent chains of additions (SIMD lanes where the
// processor has them); each chain's operations are those of local_field, so
// the bits agree on every clone.
inline constexpr std::size_t kDenseBatch = 8;
void dense_settle_batch(const DenseIsing& model, const double* mirror, const std::uint32_t* pending, const double* s2,
                        std::size_t count, double* fields, double* out);

}  // namespace dravena
