/*
 * Evaluates an Ising energy stored as an edge list, c + sum h_i s_i + sum J_ij s_i s_j, and prices
 * spin flips in several lanes at once. Construction checks the input, then derives per-spin
 * neighbour lists from the edges and records whether the local fields pass the exactness check.
 * Whole-state sums walk the edges, so each coupling is met once. The flip-cost kernels work
 * instead on flat offset, index and value arrays, with one entry point per lane count leading
 * through a switch on run length to one shared block routine.
 */
#include "dravena/sparse_ising.hpp"

#include "core/simd_clones.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace dravena {

SparseIsing::SparseIsing(std::vector<double> h_, std::vector<SparseEdge> edges_, std::size_t n_, double c_)
    : h(std::move(h_)), edges(std::move(edges_)), n(n_), c(c_) {
    // Sizes come first because build_adjacency indexes by edge endpoints without checking them,
    // and the exactness loop reads h[k] for every k below n.
    validate_sizes();
    validate_values();
    build_adjacency();
    detail::ExactFieldCheck check;
    // Each field is presented as its h followed by its couplings. The loop stops at the first spin
    // after which the check can no longer end as exact.
    for (std::size_t k = 0; k < n && check.undecided_or_exact(); ++k) {
        check.begin_field(h[k]);
        for (const Neighbor& nb : adjacency[k]) check.add_coupling(nb.value);
    }
    exact_fields_ = check.exact();
}

SparseIsing::~SparseIsing() = default;

void SparseIsing::validate_values() const {
    require_finite(h.data(), h.size(), "SparseIsing h must be finite.");
    for (const SparseEdge& e : edges) require_finite(&e.value, 1, "SparseIsing edge values must be finite.");
    require_finite(&c, 1, "SparseIsing c must be finite.");
    // The sum of absolute values bounds the magnitude of the energy of any +1/-1 state. With c =
    // 1, h = {2, -3} and one edge of 0.5, total is 6.5.
    double total = std::fabs(c);
    for (const double v : h) total += std::fabs(v);
    for (const SparseEdge& e : edges) total += std::fabs(e.value);
    // Written as a negated <= so that a NaN total is rejected too, which a plain > would let
    // through.
    if (!(total <= kMaxCoefficientSum)) throw std::invalid_argument("SparseIsing coefficients are too large.");
}

void SparseIsing::validate_sizes() const {
    if (n == 0) throw std::invalid_argument("SparseIsing size must be > 0.");
    if (h.size() != n) throw std::invalid_argument("SparseIsing h size mismatch.");
    // Repeated pairs are accepted and act as their sum: edges (0, 1, 2.0) and (0, 1, 3.0) behave
    // like one coupling of 5.0. A self-edge is refused because s_i * s_i is constant, yet the spin
    // would appear in its own neighbour list.
    for (const SparseEdge& e : edges) {
        if (e.i >= n || e.j >= n) throw std::invalid_argument("SparseIsing edge index out of range.");
        if (e.i == e.j) throw std::invalid_argument("SparseIsing self-edge not allowed.");
    }
}

// Stores every edge twice, once under each endpoint, keeping edge order within a list. Degrees are
// counted first so each list is allocated once: edges (0, 1) and (1, 2) give degrees 1, 2, 1.
void SparseIsing::build_adjacency() {
    std::vector<std::size_t> degree(n, 0);
    for (const SparseEdge& e : edges) {
        ++degree[e.i];
        ++degree[e.j];
    }
    adjacency.assign(n, {});
    for (std::size_t k = 0; k < n; ++k) adjacency[k].reserve(degree[k]);
    for (const SparseEdge& e : edges) {
        adjacency[e.i].push_back({e.j, e.value});
        adjacency[e.j].push_back({e.i, e.value});
    }
}

// Sums over edges rather than adjacency, which would count each coupling twice. With c = 0, h =
// {1, 0}, one edge of 2 and spins +1, -1 the result is 1 - 2 = -1. The order of additions fixes
// the rounding, so reordering can change the last bits.
double SparseIsing::energy(const spin_t* s, std::size_t len) const {
    detail::check_state_size(len, n);
    detail::check_spin_values(s, len);
    double e = c;
    for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(s[i]) * h[i];
    for (const SparseEdge& edge : edges)
        e += (static_cast<double>(s[edge.i]) * edge.value) * static_cast<double>(s[edge.j]);
    return e;
}

// Checks the length and the index, but unlike energy() does not scan the spin values, which would
// cost a pass over the whole state for one flip.
double SparseIsing::delta_energy(const spin_t* s, std::size_t len, std::size_t k) const {
    detail::check_state_size(len, n);
    detail::check_flip_index(k, n);
    return flip_cost(s, k);
}

std::vector<double> SparseIsing::linear_terms() const { return h; }

// Overwrites f, which must have room for n values, with f_i = h_i + sum J_ij s_j. Each edge adds
// to both ends, using the opposite end's spin; flipping spin i then costs -2 * s_i * f_i.
void SparseIsing::compute_local_fields(const spin_t* s, std::size_t len, double* f) const {
    detail::check_state_size(len, n);
    for (std::size_t i = 0; i < n; ++i) f[i] = h[i];
    for (const SparseEdge& e : edges) {
        f[e.i] += static_cast<double>(s[e.j]) * e.value;
        f[e.j] += static_cast<double>(s[e.i]) * e.value;
    }
}

// The state argument is ignored, so old_spin must be the value spin k had before the flip; it
// alone gives the direction of the change.
void SparseIsing::update_local_fields_after_flip(double* f, const spin_t*, std::size_t len, std::size_t k,
                                                 spin_t old_spin) const {
    detail::check_state_size(len, n);
    add_flip_to_fields(f, k, old_spin);
}

namespace {

// The costs of B spins k .. k+B-1 that are not neighbours of one another, so
// that none of their sums depends on another's outcome: their lists are
// walked side by side, B independent chains of additions per lane group.
template <std::size_t W, std::size_t B>
DRAVENA_FUSED_SIGN_INLINE void sparse_block_costs(const double* h, const std::uint32_t* begin,
                                                  const std::uint32_t* index, const double* value, const double* spins,
                                                  std::size_t k, double* out) {
    using V = std::conditional_t<W % 8 == 0, simd::oct_t, simd::quad_t>;
    constexpr std::size_t L = sizeof(V) / sizeof(double);
    // Q vectors of L lanes cover the W lanes of one spin, so W must be a multiple of L. With
    // eight-lane vectors, W = 16 gives Q = 2.
    constexpr std::size_t Q = W / L;
    V x[B][Q];
    // common starts at the largest value so that the minimum over the block ends as the shortest
    // list length.
    std::uint32_t p[B], end[B], common = ~std::uint32_t{0};
    for (std::size_t i = 0; i < B; ++i) {
        for (std::size_t q = 0; q < Q; ++q) x[i][q] = V{} + h[k + i];
        // Spin j's list occupies [begin[j], begin[j + 1]), so begin needs one entry past the last
        // spin.
        p[i] = begin[k + i];
        end[i] = begin[k + i + 1];
        common = std::min(common, end[i] - p[i]);
    }
    // Adds one neighbour's contribution to all W lanes. The W values of a spin lie next to each
    // other, hence the index times W, widened first so the product is not computed in 32 bits.
    // memcpy loads them without requiring vector alignment.
    auto add_term = [&](std::size_t i, std::uint32_t at) {
        const double v = value[at];
        const double* const s = spins + static_cast<std::size_t>(index[at]) * W;
        for (std::size_t q = 0; q < Q; ++q) {
            V sq;
            std::memcpy(&sq, s + q * L, sizeof sq);
            x[i][q] += sq * v;
        }
    };
    // Lists of lengths 3 and 5 advance together for 3 terms; the loop after this adds the
    // remaining 2 to the second spin. Each spin's terms are still added in list order.
    for (std::uint32_t t = 0; t < common; ++t)
        for (std::size_t i = 0; i < B; ++i) add_term(i, p[i] + t);
    for (std::size_t i = 0; i < B; ++i)
        for (std::uint32_t at = p[i] + common; at < end[i]; ++at) add_term(i, at);
    for (std::size_t i = 0; i < B; ++i)
        for (std::size_t q = 0; q < Q; ++q)
            for (std::size_t c = 0; c < L; ++c)
                out[i * W + q * L + c] = (-2.0 * spins[(k + i) * W + q * L + c]) * x[i][q][c];
}

}  // namespace

namespace {

template <std::size_t W>
DRAVENA_FUSED_SIGN_INLINE void sparse_run_costs(std::size_t length, const double* h, const std::uint32_t* begin,
                                                const std::uint32_t* index, const double* value, const double* spins,
                                                std::size_t k, double* out) {
    // The switch turns the run length into a compile-time block size. Raising kSparseCostRun
    // without adding cases fails here. Lengths must be 1 to 6, as default handles whatever is not
    // listed as 6.
    static_assert(kSparseCostRun == 6, "one case per run length");
    switch (length) {
        case 1: sparse_block_costs<W, 1>(h, begin, index, value, spins, k, out); break;
        case 2: sparse_block_costs<W, 2>(h, begin, index, value, spins, k, out); break;
        case 3: sparse_block_costs<W, 3>(h, begin, index, value, spins, k, out); break;
        case 4: sparse_block_costs<W, 4>(h, begin, index, value, spins, k, out); break;
        case 5: sparse_block_costs<W, 5>(h, begin, index, value, spins, k, out); break;
        default: sparse_block_costs<W, 6>(h, begin, index, value, spins, k, out); break;
    }
}

}  // namespace

// Writes length * 4 costs to out, four lanes per spin starting at spin k; spins uses the same
// layout but is indexed from spin 0.
DRAVENA_FUSED_SIGN_CLONES void sparse_run_costs_4(std::size_t length, const double* h, const std::uint32_t* begin,
                                                  const std::uint32_t* index, const double* value, const double* spins,
                                                  std::size_t k, double* out) {
    sparse_run_costs<4>(length, h, begin, index, value, spins, k, out);
}

DRAVENA_FUSED_SIGN_CLONES void sparse_run_costs_8(std::size_t length, const double* h, const std::uint32_t* begin,
                                                  const std::uint32_t* index, const double* value, const double* spins,
                                                  std::size_t k, double* out) {
    sparse_run_costs<8>(length, h, begin, index, value, spins, k, out);
}

// Lane 5 of spin k + 2 lands in out[2 * 16 + 5] = out[37].
DRAVENA_FUSED_SIGN_CLONES void sparse_run_costs_16(std::size_t length, const double* h, const std::uint32_t* begin,
                                                   const std::uint32_t* index, const double* value, const double* spins,
                                                   std::size_t k, double* out) {
    sparse_run_costs<16>(length, h, begin, index, value, spins, k, out);
}

}  // namespace dravena
