#include "dravena/dense_ising.hpp"

#include "core/simd_clones.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace dravena {

using simd::oct_t;
using simd::pair_t;
using simd::quad_t;

DenseIsing::DenseIsing(std::vector<double> h_, std::vector<double> J_, std::size_t n_, double c_)
    : h(std::move(h_)), J(std::move(J_)), n(n_), c(c_) {
    validate_sizes();
    validate_values();
    validate_symmetry();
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

void DenseIsing::validate_symmetry() const {
    // energy reads the upper triangle and the flips read whole rows, so an
    // asymmetric J makes the model disagree with itself: an annealer would
    // report energies that no state has. Only rounding is forgiven: two sums
    // of k products that are equal in exact arithmetic, evaluated in different
    // orders, differ by at most about k * 2^-53 of their magnitudes, so a
    // relative 1e-10 of the largest off-diagonal coupling leaves room for
    // matrices computed as sums of up to a million terms, and an asymmetry
    // below it moves no energy by more than a fraction n * 1e-10 of its scale.
    // Runs after the finiteness check, so every comparison here is between
    // numbers.
    // One pass over the pairs, a tile of the upper triangle against its
    // mirror at a time (the mirror's columns stay in cache for large n),
    // keeping the largest coupling and the largest difference in four
    // independent lanes each.
    constexpr std::size_t kTile = 32;
    double largest[4] = {0.0, 0.0, 0.0, 0.0};
    double difference[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i0 = 0; i0 < n; i0 += kTile)
        for (std::size_t j0 = i0; j0 < n; j0 += kTile) {
            const std::size_t i1 = std::min(n, i0 + kTile);
            const std::size_t j1 = std::min(n, j0 + kTile);
            for (std::size_t i = i0; i < i1; ++i)
                for (std::size_t j = std::max(j0, i + 1); j < j1; ++j) {
                    const double upper = J[i * n + j];
                    const double lower = J[j * n + i];
                    const std::size_t l = j % 4;
                    largest[l] = std::max(largest[l], std::max(std::fabs(upper), std::fabs(lower)));
                    difference[l] = std::max(difference[l], std::fabs(upper - lower));
                }
        }
    const double scale = std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3]));
    const double worst = std::max(std::max(difference[0], difference[1]), std::max(difference[2], difference[3]));
    const bool symmetric = worst <= kSymmetryTolerance * scale;
    if (!symmetric)
        throw std::invalid_argument(
            "DenseIsing J must be symmetric: J[i][j] and J[j][i] differ by more than 1e-10 of the largest "
            "off-diagonal |J| for some i != j.");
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

DRAVENA_SIMD_CLONES void dense_flip_costs_4(const DenseIsing& model, const double* spins, std::size_t k, double* out) {
    model.flip_costs<4>(spins, k, out);
}

DRAVENA_SIMD_CLONES void dense_flip_costs_8(const DenseIsing& model, const double* spins, std::size_t k, double* out) {
    model.flip_costs<8>(spins, k, out);
}

DRAVENA_SIMD_CLONES void dense_flip_costs_16(const DenseIsing& model, const double* spins, std::size_t k, double* out) {
    model.flip_costs<16>(spins, k, out);
}

namespace {

// The costs of spins k .. k+B-1 in W chains, each for every outcome of the
// spins before it in the block: spin k+i's row meets spins k .. k+i-1 in the
// middle of its sum, so it is carried on in 2^i variants, variant v being the
// sum for the outcomes whose bit t is set when spin k+t flipped. Costs go to
// out[(2^i - 1 + v) * W + l].
template <std::size_t W, std::size_t B>
DRAVENA_FUSED_SIGN_INLINE void flip_cost_block(const DenseIsing& model, const double* spins, std::size_t k,
                                               double* out) {
    using V = std::conditional_t<W % 8 == 0, oct_t, quad_t>;
    constexpr std::size_t L = sizeof(V) / sizeof(double);
    constexpr std::size_t Q = W / L;
    constexpr std::size_t kVariants = (std::size_t{1} << B) - 1;  // over all rows
    const std::size_t n = model.n;
    const double* rows[B];
    for (std::size_t i = 0; i < B; ++i) rows[i] = model.J.data() + (k + i) * n;
    // Lane group q of spin j's values in the W chains.
    auto load = [&](V& v, std::size_t j, std::size_t q) { std::memcpy(&v, spins + j * W + q * L, sizeof v); };
    V acc[kVariants][Q];  // row i, variant v at (2^i - 1 + v)
    for (std::size_t i = 0; i < B; ++i)
        for (std::size_t q = 0; q < Q; ++q) acc[(std::size_t{1} << i) - 1][q] = V{} + model.h[k + i];
    for (std::size_t j = 0; j < k; ++j) {
        double r[B];
        for (std::size_t i = 0; i < B; ++i) r[i] = rows[i][j];
        for (std::size_t q = 0; q < Q; ++q) {
            V s;
            load(s, j, q);
            for (std::size_t i = 0; i < B; ++i) acc[(std::size_t{1} << i) - 1][q] += s * r[i];
        }
    }
    for (std::size_t t = 0; t < B; ++t) {
        // Spin k+t: its own row skips it; rows before it see it as it is (it
        // is decided after them); rows after it split on its outcome.
        for (std::size_t q = 0; q < Q; ++q) {
            V s;
            load(s, k + t, q);
            for (std::size_t i = 0; i < t; ++i)
                for (std::size_t v = 0; v < (std::size_t{1} << i); ++v)
                    acc[(std::size_t{1} << i) - 1 + v][q] += s * rows[i][k + t];
            for (std::size_t i = t + 1; i < B; ++i)
                for (std::size_t v = 0; v < (std::size_t{1} << t); ++v) {
                    V& kept = acc[(std::size_t{1} << i) - 1 + v][q];
                    acc[(std::size_t{1} << i) - 1 + v + (std::size_t{1} << t)][q] = kept - s * rows[i][k + t];
                    kept += s * rows[i][k + t];
                }
        }
    }
    for (std::size_t j = k + B; j < n; ++j) {
        double r[B];
        for (std::size_t i = 0; i < B; ++i) r[i] = rows[i][j];
        for (std::size_t q = 0; q < Q; ++q) {
            V s;
            load(s, j, q);
            for (std::size_t i = 0; i < B; ++i)
                for (std::size_t v = 0; v < (std::size_t{1} << i); ++v)
                    acc[(std::size_t{1} << i) - 1 + v][q] += s * r[i];
        }
    }
    for (std::size_t i = 0; i < B; ++i)
        for (std::size_t v = 0; v < (std::size_t{1} << i); ++v)
            for (std::size_t q = 0; q < Q; ++q)
                for (std::size_t x = 0; x < L; ++x) {
                    const std::size_t l = q * L + x;
                    out[((std::size_t{1} << i) - 1 + v) * W + l] =
                        (-2.0 * spins[(k + i) * W + l]) * acc[(std::size_t{1} << i) - 1 + v][q][x];
                }
}

}  // namespace

DRAVENA_FUSED_SIGN_CLONES void dense_flip_cost_blocks_4(const DenseIsing& model, const double* spins, std::size_t k,
                                                        double* out) {
    flip_cost_block<4, kDenseCostBlock>(model, spins, k, out);
}

DRAVENA_FUSED_SIGN_CLONES void dense_flip_cost_blocks_8(const DenseIsing& model, const double* spins, std::size_t k,
                                                        double* out) {
    flip_cost_block<8, kDenseCostBlock>(model, spins, k, out);
}

DRAVENA_FUSED_SIGN_CLONES void dense_flip_cost_blocks_16(const DenseIsing& model, const double* spins, std::size_t k,
                                                         double* out) {
    flip_cost_block<16, kDenseCostBlock>(model, spins, k, out);
}

DRAVENA_SIMD_CLONES void dense_add_flip_to_fields(const double* __restrict row, double* __restrict fields,
                                                  std::size_t n, std::size_t k, double d) {
    for (std::size_t j = 0; j < k; ++j) fields[j] += d * row[j];
    for (std::size_t j = k + 1; j < n; ++j) fields[j] += d * row[j];
}

namespace {

// Entries at, at+1 of row r in the low half of out, of row r2 in the high half.
[[gnu::always_inline]] inline void load_halves(const double* r, const double* r2, std::size_t at, quad_t& out) {
    pair_t first, second;
    std::memcpy(&first, r + at, sizeof first);
    std::memcpy(&second, r2 + at, sizeof second);
    out = __builtin_shufflevector(first, second, 0, 1, 2, 3);
}

// acc[l] += mirror[j] * rows[l][j] for the four rows l of `rows` and
// j = at .. at+3 in order: the block is transposed so that one vector holds
// the four rows' entries at one j, from half-rows loaded into the vector
// halves and one in-lane unpack each (no cross-lane shuffle).
[[gnu::always_inline]] inline void add_four_columns(const double* const* rows, const double* mirror, std::size_t at,
                                                    quad_t& acc) {
    quad_t p, q, p2, q2;
    load_halves(rows[0], rows[2], at, p);
    load_halves(rows[1], rows[3], at, q);
    load_halves(rows[0], rows[2], at + 2, p2);
    load_halves(rows[1], rows[3], at + 2, q2);
    acc += mirror[at] * __builtin_shufflevector(p, q, 0, 4, 2, 6);
    acc += mirror[at + 1] * __builtin_shufflevector(p, q, 1, 5, 3, 7);
    acc += mirror[at + 2] * __builtin_shufflevector(p2, q2, 0, 4, 2, 6);
    acc += mirror[at + 3] * __builtin_shufflevector(p2, q2, 1, 5, 3, 7);
}

// x[l] += mirror[j] * rows[l][j] for every j in [a, b) in order, for W lanes.
// Eight lanes go as two vectors of four, lanes 0-3 and 4-7: two independent
// chains of additions, each of 256-bit adds, whose latency is about half
// that of a 512-bit add, so the two chains finish before one chain of
// 512-bit adds would.
template <std::size_t W>
[[gnu::always_inline]] inline void add_row_terms(const double* const* rows, const double* mirror, std::size_t a,
                                                 std::size_t b, double* x) {
    std::size_t j = a;
    if constexpr (W == 8) {
        quad_t low, high;
        std::memcpy(&low, x, sizeof low);
        std::memcpy(&high, x + 4, sizeof high);
        for (; j + 4 <= b; j += 4) {
            add_four_columns(rows, mirror, j, low);
            add_four_columns(rows + 4, mirror, j, high);
        }
        std::memcpy(x, &low, sizeof low);
        std::memcpy(x + 4, &high, sizeof high);
    }
    for (; j < b; ++j) {
        const double sj = mirror[j];
        for (std::size_t l = 0; l < W; ++l) x[l] += sj * rows[l][j];
    }
}

template <std::size_t W>
[[gnu::always_inline]] inline void settle_batch(const DenseIsing& model, const double* mirror,
                                                const std::uint32_t* pending, const double* s2, double* fields,
                                                double* out) {
    // Eight rows of 1 KB stay in L1 between the sums and the field updates.
    constexpr std::size_t kTile = 128;
    const std::size_t n = model.n;
    const double* rows[W];
    double x[W];
    // The tiles move every field, the flipped spins' own included; those are
    // redone apart at the end.
    double own_field[W];
    for (std::size_t l = 0; l < W; ++l) {
        rows[l] = model.J.data() + static_cast<std::size_t>(pending[l]) * n;
        x[l] = model.h[pending[l]];
        own_field[l] = fields[pending[l]];
    }
    std::size_t m = 0;  // the next pending flip along j
    for (std::size_t j0 = 0; j0 < n; j0 += kTile) {
        const std::size_t j1 = std::min(n, j0 + kTile);
        std::size_t j = j0;
        for (; m < W && pending[m] < j1; ++m) {
            const std::size_t p = pending[m];
            add_row_terms<W>(rows, mirror, j, p, x);
            // Spin p is flip m: lane m skips its own diagonal, earlier lanes
            // see it before the flip, later lanes after.
            for (std::size_t l = 0; l < W; ++l)
                if (l != m) x[l] += (m > l ? -mirror[p] : mirror[p]) * rows[l][p];
            j = p + 1;
        }
        add_row_terms<W>(rows, mirror, j, j1, x);
        // fields[j] += s2[l] * rows[l][j], flip after flip, each field loaded
        // and stored once.
        std::size_t i = j0;
        for (; i + 8 <= j1; i += 8) {
            oct_t f;
            std::memcpy(&f, fields + i, sizeof f);
            for (std::size_t l = 0; l < W; ++l) {
                oct_t r;
                std::memcpy(&r, rows[l] + i, sizeof r);
                f += s2[l] * r;
            }
            std::memcpy(fields + i, &f, sizeof f);
        }
        for (; i < j1; ++i) {
            double f = fields[i];
            for (std::size_t l = 0; l < W; ++l) f += s2[l] * rows[l][i];
            fields[i] = f;
        }
    }
    for (std::size_t f = 0; f < W; ++f) {
        const std::size_t p = pending[f];
        double value = own_field[f];
        for (std::size_t l = 0; l < W; ++l)
            if (l != f) value += s2[l] * rows[l][p];
        fields[p] = value;
    }
    for (std::size_t l = 0; l < W; ++l) out[l] = s2[l] * x[l];
}

}  // namespace

DRAVENA_SIMD_CLONES void dense_settle_batch(const DenseIsing& model, const double* mirror, const std::uint32_t* pending,
                                            const double* s2, std::size_t count, double* fields, double* out) {
    switch (count) {
        case 1: settle_batch<1>(model, mirror, pending, s2, fields, out); break;
        case 2: settle_batch<2>(model, mirror, pending, s2, fields, out); break;
        case 3: settle_batch<3>(model, mirror, pending, s2, fields, out); break;
        case 4: settle_batch<4>(model, mirror, pending, s2, fields, out); break;
        case 5: settle_batch<5>(model, mirror, pending, s2, fields, out); break;
        case 6: settle_batch<6>(model, mirror, pending, s2, fields, out); break;
        case 7: settle_batch<7>(model, mirror, pending, s2, fields, out); break;
        default: settle_batch<8>(model, mirror, pending, s2, fields, out); break;
    }
}

void DenseIsing::add_flip_to_fields(double* fields, std::size_t k, spin_t old_spin) const {
    dense_add_flip_to_fields(J.data() + k * n, fields, n, k, -2.0 * static_cast<double>(old_spin));
}

}  // namespace dravena
