#include "dravena/qubo.hpp"

#include <stdexcept>
#include <utility>

namespace dravena {

QUBO::QUBO(std::vector<double> matrix_, std::size_t n_) : matrix(std::move(matrix_)), n(n_) {
    if (n == 0) throw std::invalid_argument("QUBO size must be > 0.");
    if (matrix.size() != checked_square(n)) throw std::invalid_argument("QUBO matrix size mismatch.");
    require_finite(matrix.data(), matrix.size(), "QUBO matrix must be finite.");
}

QUBO::QUBO(const std::vector<Entry>& entries, std::size_t n_) : n(n_) {
    if (n == 0) throw std::invalid_argument("QUBO size must be > 0.");
    matrix.assign(checked_square(n), 0.0);
    for (const Entry& e : entries) {
        const std::size_t i = e.first.first;
        const std::size_t j = e.first.second;
        if (i >= n || j >= n) throw std::invalid_argument("QUBO entry index out of range.");
        require_finite(&e.second, 1, "QUBO entry values must be finite.");
        matrix[i * n + j] += e.second;
    }
    // Finite entries can still add up to an infinite cell.
    require_finite(matrix.data(), matrix.size(), "QUBO matrix must be finite.");
}

DenseIsing QUBO::to_ising() const {
    // With x = (1 + s) / 2, Q_ij x_i x_j = Q_ij (1 + s_i + s_j + s_i s_j) / 4.
    // S is the symmetric part of Q; the diagonal of S contributes to h and,
    // since s_i s_i = 1, twice to the constant.
    std::vector<double> S(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) S[i * n + j] = (matrix[j * n + i] + matrix[i * n + j]) * 0.5;

    std::vector<double> h(n);
    for (std::size_t i = 0; i < n; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < n; ++j) row += S[i * n + j];
        h[i] = 0.5 * row;
    }

    std::vector<double> J(n * n);
    for (std::size_t k = 0; k < n * n; ++k) J[k] = 0.5 * S[k];

    double c = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        c += 0.25 * S[i * n + i];
        for (std::size_t j = 0; j < n; ++j) c += 0.25 * S[i * n + j];
    }
    return DenseIsing(std::move(h), std::move(J), n, c);
}

}  // namespace dravena
