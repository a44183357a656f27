#pragma once

// Models and backends shared by the core tests.

#include <cmath>
#include <cstddef>
#include <memory>
#include <random>
#include <vector>

#include "dravena/backend.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/hamiltonian.hpp"
#include "dravena/sparse_ising.hpp"

namespace dravena::test {

// Forwards energy, delta_energy and size to another model and nothing else:
// the annealers do not recognise it (so they take the general path), and it
// exposes no linear terms.
class ModelView : public Hamiltonian {
public:
    explicit ModelView(const Hamiltonian& inner) : inner_(inner) {}
    double energy(const spin_t* s, std::size_t n) const override { return inner_.energy(s, n); }
    double delta_energy(const spin_t* s, std::size_t n, std::size_t i) const override {
        return inner_.delta_energy(s, n, i);
    }
    std::size_t size() const override { return inner_.size(); }

private:
    const Hamiltonian& inner_;
};

// A CPU backend the drivers do not recognise, so they take the general path
// through virtual calls on the same model.
class OpaqueBackend : public CPUBackend {
public:
    using CPUBackend::CPUBackend;
};

// A handle that does not own the model (the test keeps it alive).
inline std::shared_ptr<const Hamiltonian> non_owning(const Hamiltonian& h) {
    return std::shared_ptr<const Hamiltonian>(&h, [](const Hamiltonian*) {});
}

// A symmetric J whose lower triangle is moved by one unit in the last place:
// as asymmetric as a model may be (rounding), so that the kernels reading
// rows and those reading the upper triangle can still be told apart.
inline void nudge_lower_triangle(std::vector<double>& J, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) J[i * n + j] = std::nextafter(J[j * n + i], 1e300);
}

// Gaussian fields and a symmetric Gaussian J with a zero diagonal.
inline DenseIsing random_dense(std::size_t n, unsigned seed, double c = 0.0) {
    std::mt19937 g(seed);
    std::normal_distribution<double> normal;
    std::vector<double> h(n), J(n * n);
    for (auto& x : h) x = normal(g);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) J[i * n + j] = J[j * n + i] = normal(g);
    return DenseIsing(h, J, n, c);
}

}  // namespace dravena::test
