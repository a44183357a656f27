#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dravena/hamiltonian.hpp"

namespace dravena {

struct SparseEdge {
    std::size_t i = 0;
    std::size_t j = 0;
    double value = 0.0;
};

// Ising model over an edge list. Each listed edge is one term v*s_i*s_j,
// whatever its orientation; duplicates add up. Per-spin neighbour lists, built
// once, make a single-flip energy change cost O(degree).
class SparseIsing : public Hamiltonian {
public:
    struct Neighbor {
        std::size_t index;  // the other spin of the edge
        double value;       // the edge's coupling
    };

    std::vector<double> h;
    std::vector<SparseEdge> edges;
    std::vector<std::vector<Neighbor>> adjacency;  // per spin, in edge order
    std::size_t n;
    double c;

    SparseIsing(std::vector<double> h, std::vector<SparseEdge> edges, std::size_t n, double c);
    ~SparseIsing() override;

    void validate_sizes() const;
    // h, the edge values and c must be finite, and the sum of their absolute
    // values at most kMaxCoefficientSum.
    void validate_values() const;
    void build_adjacency();

    double energy(const spin_t* spins, std::size_t len) const override;
    double delta_energy(const spin_t* spins, std::size_t len, std::size_t k) const override;
    std::size_t size() const override { return n; }
    std::vector<double> linear_terms() const override;
    void compute_local_fields(const spin_t* spins, std::size_t len, double* fields) const override;
    void update_local_fields_after_flip(double* fields, const spin_t* spins, std::size_t len, std::size_t k,
                                        spin_t old_spin) const override;

    // Unchecked kernels shared by the virtual operations and the specialised
    // annealing loops (same arithmetic, same bits).
    double local_field(const spin_t* spins, std::size_t k) const {
        double x = h[k];
        for (const Neighbor& nb : adjacency[k]) x += static_cast<double>(spins[nb.index]) * nb.value;
        return x;
    }
    double flip_cost(const spin_t* spins, std::size_t k) const {
        return flip_cost_from_field(spins[k], local_field(spins, k));
    }
    // Fields after spin k, which was old_spin, flipped: only its neighbours move.
    void add_flip_to_fields(double* fields, std::size_t k, spin_t old_spin) const {
        const double d = -2.0 * static_cast<double>(old_spin);
        for (const Neighbor& nb : adjacency[k]) fields[nb.index] += d * nb.value;
    }
    // True when every local field is a sum that never rounds (see
    // detail::ExactFieldCheck), so updated fields equal summed ones bit for bit.
    bool has_exact_fields() const { return exact_fields_; }

private:
    bool exact_fields_ = false;
};

// flip_cost of a run of `length` spins k, k+1, ... (1 <= length <=
// kSparseCostRun), none of them a neighbour of another, in W configurations
// given as spin values in double, interleaved (spin j of configuration l at
// spins[j * W + l]); spin k+i's field is h[k+i] plus the couplings
// value[begin[k+i] .. begin[k+i+1]) to spins index[...], and its cost goes to
// out[i * W + l]. Each lane adds the same terms in the same order as
// local_field, so the bits agree. The W lanes fill SIMD registers (fused
// multiply-adds where the processor has them: every product is a coupling
// times +-1, which is exact), and the run's lists are walked side by side,
// which keeps several independent chains of additions going where one list
// has one.
inline constexpr std::size_t kSparseCostRun = 6;
void sparse_run_costs_4(std::size_t length, const double* h, const std::uint32_t* begin, const std::uint32_t* index,
                        const double* value, const double* spins, std::size_t k, double* out);
void sparse_run_costs_8(std::size_t length, const double* h, const std::uint32_t* begin, const std::uint32_t* index,
                        const double* value, const double* spins, std::size_t k, double* out);
void sparse_run_costs_16(std::size_t length, const double* h, const std::uint32_t* begin, const std::uint32_t* index,
                         const double* value, const double* spins, std::size_t k, double* out);

}  // namespace dravena
