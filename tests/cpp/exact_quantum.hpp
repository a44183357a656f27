#pragma once

// Exact reference values for path-integral tests on a few spins: the thermal
// mean of a diagonal observable under H = diag(E) - Gamma sum_i X_i, both in
// the continuum (Jacobi eigen-decomposition of the 2^n x 2^n matrix) and for
// the Trotter-discretised path weight with P slices that the Monte Carlo moves
// sample exactly (transfer matrices). Their gap is the Trotter error.

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "dravena/state.hpp"

namespace exact {

using Matrix = std::vector<std::vector<double>>;

// Spins of basis state b: bit i set means spin i is -1.
inline std::vector<dravena::spin_t> basis_spins(std::size_t b, std::size_t n) {
    std::vector<dravena::spin_t> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = ((b >> i) & 1) ? -1 : 1;
    return s;
}

// Cyclic Jacobi rotations until the off-diagonal part vanishes; returns the
// eigenvalues and fills the eigenvectors as columns of v.
inline std::vector<double> jacobi_eigen(Matrix a, Matrix& v) {
    const std::size_t d = a.size();
    v.assign(d, std::vector<double>(d, 0.0));
    for (std::size_t i = 0; i < d; ++i) v[i][i] = 1.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (std::size_t p = 0; p < d; ++p)
            for (std::size_t q = p + 1; q < d; ++q) off += a[p][q] * a[p][q];
        if (off < 1e-30) break;
        for (std::size_t p = 0; p < d; ++p)
            for (std::size_t q = p + 1; q < d; ++q) {
                if (std::fabs(a[p][q]) < 1e-300) continue;
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (std::size_t k = 0; k < d; ++k) {  // columns p, q
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (std::size_t k = 0; k < d; ++k) {  // rows p, q
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (std::size_t k = 0; k < d; ++k) {
                    const double vkp = v[k][p], vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
    }
    std::vector<double> w(d);
    for (std::size_t i = 0; i < d; ++i) w[i] = a[i][i];
    return w;
}

// <diag(observable)> at inverse temperature beta for H = diag(energy) - gamma sum_i X_i.
inline double continuum_mean(const std::vector<double>& energy, const std::vector<double>& observable, std::size_t n,
                             double beta, double gamma) {
    const std::size_t d = energy.size();
    Matrix H(d, std::vector<double>(d, 0.0));
    for (std::size_t b = 0; b < d; ++b) {
        H[b][b] = energy[b];
        for (std::size_t i = 0; i < n; ++i) H[b][b ^ (std::size_t{1} << i)] = -gamma;
    }
    Matrix v;
    const std::vector<double> w = jacobi_eigen(H, v);
    double lowest = w[0];
    for (double x : w) lowest = std::fmin(lowest, x);
    double z = 0.0, num = 0.0;
    for (std::size_t m = 0; m < d; ++m) {
        const double weight = std::exp(-beta * (w[m] - lowest));
        double expect = 0.0;
        for (std::size_t b = 0; b < d; ++b) expect += v[b][m] * v[b][m] * observable[b];
        z += weight;
        num += weight * expect;
    }
    return num / z;
}

inline Matrix multiply(const Matrix& a, const Matrix& b) {
    const std::size_t d = a.size();
    Matrix c(d, std::vector<double>(d, 0.0));
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t k = 0; k < d; ++k)
            for (std::size_t j = 0; j < d; ++j) c[i][j] += a[i][k] * b[k][j];
    return c;
}

// Mean of the observable on one slice under the weight
// prod_k exp(-sigma energy(x_k) + J x_k . x_(k+1)) of a ring of P slices, with
// sigma = beta / P and J the Trotter coupling: Tr[O (D T)^P] / Tr[(D T)^P].
inline double trotter_mean(const std::vector<double>& energy, const std::vector<double>& observable, std::size_t n,
                           double sigma, double coupling, std::size_t slices) {
    const std::size_t d = energy.size();
    double lowest = energy[0];
    for (double e : energy) lowest = std::fmin(lowest, e);
    Matrix step(d, std::vector<double>(d, 0.0));
    for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b < d; ++b) {
            double bond = 0.0;
            for (std::size_t i = 0; i < n; ++i) bond += (((a >> i) & 1) == ((b >> i) & 1)) ? 1.0 : -1.0;
            step[a][b] = std::exp(-sigma * (energy[a] - lowest) + coupling * (bond - static_cast<double>(n)));
        }
    Matrix power = step;
    for (std::size_t p = 1; p < slices; ++p) {
        power = multiply(power, step);
        double scale = 0.0;
        for (const auto& row : power)
            for (double x : row) scale = std::fmax(scale, x);
        for (auto& row : power)
            for (double& x : row) x /= scale;
    }
    double z = 0.0, num = 0.0;
    for (std::size_t a = 0; a < d; ++a) {
        z += power[a][a];
        num += observable[a] * power[a][a];
    }
    return num / z;
}

}  // namespace exact
