#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "dravena/dense_ising.hpp"

namespace dravena {

// Quadratic unconstrained binary problem E(x) = sum_ij Q_ij x_i x_j over
// x_i in {0, 1}. Q is kept exactly as given (not symmetrised); the diagonal
// carries the linear terms since x_i x_i = x_i. Solvers work on the Ising form
// returned by to_ising, with x_i = (1 + s_i) / 2.
class QUBO {
public:
    using Entry = std::pair<std::pair<std::size_t, std::size_t>, double>;  // ((i, j), value)

    std::vector<double> matrix;  // n*n, row-major
    std::size_t n;

    QUBO(std::vector<double> matrix, std::size_t n);
    // Starts from zeros and adds every entry in order; repeated cells accumulate.
    QUBO(const std::vector<Entry>& entries, std::size_t n);

    std::size_t size() const { return n; }
    DenseIsing to_ising() const;
};

}  // namespace dravena
