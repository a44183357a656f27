#include "dravena/dense_ising.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace dravena {

DenseIsing::DenseIsing(std::vector<double> h_, std::vector<double> J_, std::size_t n_, double c_)
    : h(std::move(h_)), J(std::move(J_)), n(n_), c(c_) {
    validate_sizes();
    validate_values();
    detail::ExactFieldCheck check;
    for (std::size_t k = 0; k < n && check.undecided_or_exact(); ++k) {
        check.begin_field(h[k]);
        for (std::size_t j = 0; j < n; ++j)
            if (j != k) check.add_coupling(J[k * n + j]);
    }
    // A flip of spin k moves field j by J_kj while the field itself sums J_jk:
    // updating is only faithful when the two agree.
    bool symmetric = true;
    for (std::size_t i = 0; i < n && symmetric; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (J[i * n + j] != J[j * n + i]) {
                symmetric = false;
                break;
            }
    symmetric_ = symmetric;
    exact_fields_ = check.exact() && symmetric;
}

DenseIsing::~DenseIsing() = default;

void DenseIsing::validate_values() const {
    require_finite(h.data(), h.size(), "DenseIsing h must be finite.");
    require_finite(J.data(), J.size(), "DenseIsing J must be finite.");
    require_finite(&c, 1, "DenseIsing c must be finite.");
    double total = std::fabs(c);
    for (const double v : h) total += std::fabs(v);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (j != i) total += std::fabs(J[i * n + j]);
    if (!(total <= kMaxCoefficientSum)) throw std::invalid_argument("DenseIsing coefficients are too large.");
}

void DenseIsing::validate_sizes() const {
    if (n == 0) throw std::invalid_argument("DenseIsing size must be > 0.");
    if (h.size() != n) throw std::invalid_argument("DenseIsing h size mismatch.");
    if (J.size() / n != n || J.size() % n != 0) throw std::invalid_argument("DenseIsing J size mismatch.");
}

double DenseIsing::energy(const spin_t* s, std::size_t len) const {
    detail::check_state_size(len, n);
    detail::check_spin_values(s, len);
    double e = c;
    for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(s[i]) * h[i];
    for (std::size_t i = 0; i < n; ++i) {
        const double si = static_cast<double>(s[i]);
        const double* row = J.data() + i * n;
        for (std::size_t j = i + 1; j < n; ++j) e += (si * row[j]) * static_cast<double>(s[j]);
    }
    return e;
}

double DenseIsing::delta_energy(const spin_t* s, std::size_t len, std::size_t k) const {
    detail::check_state_size(len, n);
    detail::check_flip_index(k, n);
    return flip_cost(s, k);
}

std::vector<double> DenseIsing::linear_terms() const { return h; }

void DenseIsing::compute_local_fields(const spin_t* s, std::size_t len, double* f) const {
    detail::check_state_size(len, n);
    for (std::size_t i = 0; i < n; ++i) f[i] = local_field(s, i);
}

void DenseIsing::update_local_fields_after_flip(double* f, const spin_t*, std::size_t len, std::size_t k,
                                                spin_t old_spin) const {
    detail::check_state_size(len, n);
    add_flip_to_fields(f, k, old_spin);
}

// AVX-512, AVX2 and baseline clones where the toolchain can dispatch between them at
// load time (x86-64 ELF with ifunc); elsewhere one portable build, which gives
// the same bits.
#if defined(__x86_64__) && defined(__linux__) && defined(__has_attribute) && !defined(DRAVENA_PORTABLE)
#if __has_attribute(target_clones)
#define DRAVENA_SIMD_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
#endif
#ifndef DRAVENA_SIMD_CLONES
#define DRAVENA_SIMD_CLONES
#endif

DRAVENA_SIMD_CLONES void dense_flip_costs_4(const DenseIsing& model, const double* spins, std::size_t k, double* out) {
    model.flip_costs<4>(spins, k, out);
}

DRAVENA_SIMD_CLONES void dense_flip_costs_8(const DenseIsing& model, const double* spins, std::size_t k, double* out) {
    model.flip_costs<8>(spins, k, out);
}

DRAVENA_SIMD_CLONES void dense_flip_costs_16(const DenseIsing& model, const double* spins, std::size_t k,
                                             double* out) {
    model.flip_costs<16>(spins, k, out);
}

DRAVENA_SIMD_CLONES void dense_add_flip_to_fields(const double* __restrict row, double* __restrict fields, std::size_t n,
                                                  std::size_t k,
                                                  double d) {
    for (std::size_t j = 0; j < k; ++j) fields[j] += d * row[j];
    for (std::size_t j = k + 1; j < n; ++j) fields[j] += d * row[j];
}

void DenseIsing::add_flip_to_fields(double* fields, std::size_t k, spin_t old_spin) const {
    dense_add_flip_to_fields(J.data() + k * n, fields, n, k, -2.0 * static_cast<double>(old_spin));
}

}  // namespace dravena
