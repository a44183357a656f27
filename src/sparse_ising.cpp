#include "dravena/sparse_ising.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace dravena {

SparseIsing::SparseIsing(std::vector<double> h_, std::vector<SparseEdge> edges_, std::size_t n_, double c_)
    : h(std::move(h_)), edges(std::move(edges_)), n(n_), c(c_) {
    validate_sizes();
    validate_values();
    build_adjacency();
    detail::ExactFieldCheck check;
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
    double total = std::fabs(c);
    for (const double v : h) total += std::fabs(v);
    for (const SparseEdge& e : edges) total += std::fabs(e.value);
    if (!(total <= kMaxCoefficientSum)) throw std::invalid_argument("SparseIsing coefficients are too large.");
}

void SparseIsing::validate_sizes() const {
    if (n == 0) throw std::invalid_argument("SparseIsing size must be > 0.");
    if (h.size() != n) throw std::invalid_argument("SparseIsing h size mismatch.");
    for (const SparseEdge& e : edges) {
        if (e.i >= n || e.j >= n) throw std::invalid_argument("SparseIsing edge index out of range.");
        if (e.i == e.j) throw std::invalid_argument("SparseIsing self-edge not allowed.");
    }
}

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

double SparseIsing::energy(const spin_t* s, std::size_t len) const {
    detail::check_state_size(len, n);
    detail::check_spin_values(s, len);
    double e = c;
    for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(s[i]) * h[i];
    for (const SparseEdge& edge : edges)
        e += (static_cast<double>(s[edge.i]) * edge.value) * static_cast<double>(s[edge.j]);
    return e;
}

double SparseIsing::delta_energy(const spin_t* s, std::size_t len, std::size_t k) const {
    detail::check_state_size(len, n);
    detail::check_flip_index(k, n);
    return flip_cost(s, k);
}

std::vector<double> SparseIsing::linear_terms() const { return h; }

void SparseIsing::compute_local_fields(const spin_t* s, std::size_t len, double* f) const {
    detail::check_state_size(len, n);
    for (std::size_t i = 0; i < n; ++i) f[i] = h[i];
    for (const SparseEdge& e : edges) {
        f[e.i] += static_cast<double>(s[e.j]) * e.value;
        f[e.j] += static_cast<double>(s[e.i]) * e.value;
    }
}

void SparseIsing::update_local_fields_after_flip(double* f, const spin_t*, std::size_t len, std::size_t k,
                                                 spin_t old_spin) const {
    detail::check_state_size(len, n);
    add_flip_to_fields(f, k, old_spin);
}

}  // namespace dravena
