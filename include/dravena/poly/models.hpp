#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dravena/state.hpp"

namespace dravena {

// One term of a polynomial as it is handed in: the variables it multiplies and
// its coefficient. Repeated variables are allowed and reduced (s*s = 1 for
// spins, x*x = x for binary variables); an empty term is a constant.
struct PolyTerm {
    std::vector<std::uint32_t> variables;
    double coefficient = 0.0;
};

// A polynomial of any order over spins: E(s) = offset + sum_t c_t prod_{i in t} s_i.
//
// A single flip of spin i changes the sign of every term that holds i and of
// no other, so the change it makes is -2 times the sum of the current signed
// values of those terms. Chains therefore keep w_t = c_t prod_{i in t} s_i per
// term, and the model stores for each variable the list of its terms: a
// proposal reads deg(i) values and an accepted flip negates them, whatever the
// order of the terms, with no drift (each w_t is +-c_t exactly).
class PolyIsing {
public:
    // Terms over spins 0..n-1, merged: variables sorted, pairs of a repeated
    // spin dropped, equal variable sets summed in the order given, exact zeros
    // removed, constants moved to the offset.
    PolyIsing(std::size_t n, const std::vector<PolyTerm>& terms, double offset = 0.0);

    // The same polynomial written over binary variables x_i = (1 + s_i) / 2,
    // converted exactly: a product of k variables becomes 2^k spin terms of
    // coefficient c / 2^k (a power of two, so every one is exact before the
    // merge sums equal sets). Degrees above kMaxBinaryDegree are refused, as
    // they would expand into more than a million terms.
    static PolyIsing from_binary(std::size_t n, const std::vector<PolyTerm>& terms, double offset = 0.0);
    static constexpr std::size_t kMaxBinaryDegree = 20;

    std::size_t size() const { return n_; }
    std::size_t term_count() const { return coefficients_.size(); }
    std::size_t max_degree() const { return max_degree_; }
    double offset() const { return offset_; }

    // Exact energy, summed in term order.
    double energy(const spin_t* spins, std::size_t n) const;
    // The change of a flip of spin i, from the spins alone.
    double delta_energy(const spin_t* spins, std::size_t n, std::size_t i) const;

    // Terms in merged order: term t holds term_variables[term_start[t] .. term_start[t+1]).
    const std::vector<std::uint32_t>& term_start() const { return term_start_; }
    const std::vector<std::uint32_t>& term_variables() const { return term_variables_; }
    const std::vector<double>& coefficients() const { return coefficients_; }
    // Variable i is in terms variable_terms[variable_start[i] .. variable_start[i+1]).
    const std::vector<std::uint32_t>& variable_start() const { return variable_start_; }
    const std::vector<std::uint32_t>& variable_terms() const { return variable_terms_; }

    // Per variable, twice the sum of |c_t| over its terms: the largest change a
    // flip of it can make.
    std::vector<double> flip_bounds() const;

    // The signed values w_t of every term in this configuration.
    void term_values(const spin_t* spins, double* w) const;

private:
    PolyIsing() = default;
    void build(std::size_t n, std::vector<std::pair<std::vector<std::uint32_t>, double>> merged, double offset);

    std::size_t n_ = 0;
    std::size_t max_degree_ = 0;
    double offset_ = 0.0;
    std::vector<std::uint32_t> term_start_{0};
    std::vector<std::uint32_t> term_variables_;
    std::vector<double> coefficients_;
    std::vector<std::uint32_t> variable_start_;
    std::vector<std::uint32_t> variable_terms_;
};

// A quadratic model over discrete variables, each taking one of its cases:
// E = offset + sum_v a_{v, c_v} + sum_{u<v} b_{(u, c_u), (v, c_v)}. Read as a
// model over one-hot groups of binary indicators (one indicator per case),
// every state in which each group has exactly one hot case is a state here,
// and no other is: moves change the hot case of one group, so no chain ever
// leaves the feasible set.
//
// Products of two cases of one group vanish on every such state and are
// dropped; a product of a case with itself is its linear bias.
class DiscreteModel {
public:
    // group_sizes[v] cases for variable v (at least one each); cases numbered
    // consecutively over the variables; linear[c] per case; quadratic entries
    // (case a, case b, bias), repeated pairs summed.
    DiscreteModel(std::vector<std::uint32_t> group_sizes, std::vector<double> linear,
                  const std::vector<std::uint32_t>& rows, const std::vector<std::uint32_t>& cols,
                  const std::vector<double>& biases, double offset = 0.0);

    std::size_t size() const { return group_sizes_.size(); }  // variables
    std::size_t case_count() const { return linear_.size(); }
    double offset() const { return offset_; }
    const std::vector<std::uint32_t>& group_sizes() const { return group_sizes_; }
    const std::vector<std::uint32_t>& group_start() const { return group_start_; }
    const std::vector<double>& linear() const { return linear_; }
    const std::vector<std::uint32_t>& neighbor_start() const { return neighbor_start_; }
    const std::vector<std::uint32_t>& neighbor_case() const { return neighbor_case_; }
    const std::vector<double>& neighbor_bias() const { return neighbor_bias_; }

    // Exact energy of one case per variable (each in range), summed in a fixed
    // order: linear biases by variable, then each pair once from its lower case.
    double energy(const std::int32_t* cases, std::size_t n) const;
    // Throws unless there is one case per variable, each within its group.
    void check_cases(const std::int32_t* cases, std::size_t n) const;
    // Per case, the linear bias plus the biases to the hot cases of the other
    // groups: a move of a group from case a to case b changes the energy by
    // fields[b] - fields[a].
    void case_fields(const std::int32_t* cases, double* fields) const;

    // The quadratic bias between cases a and b (0 when they do not interact),
    // by bisection in a's neighbour list (kept sorted).
    double bias(std::uint32_t a, std::uint32_t b) const;

    // The largest change any move can make, and the smallest nonzero
    // coefficient (a scale for the smallest change).
    double largest_change() const;
    double smallest_coefficient() const;

private:
    std::vector<std::uint32_t> group_sizes_;
    std::vector<std::uint32_t> group_start_;
    std::vector<std::uint32_t> case_group_;
    std::vector<double> linear_;
    double offset_ = 0.0;
    std::vector<std::uint32_t> neighbor_start_;
    std::vector<std::uint32_t> neighbor_case_;
    std::vector<double> neighbor_bias_;
};

}  // namespace dravena
