/*
 * Evaluates two energy models: polynomials over ±1 spins, and pairwise models in which each
 * variable takes exactly one case of its group. Construction checks the input, merges duplicate
 * terms or pairs, and flattens the result into arrays where item i owns the slice from start[i] up
 * to start[i + 1]. The polynomial model stores its terms both by term and by variable, so the
 * effect of one flip is summed over that spin's terms alone. The discrete model stores each pair
 * under both of its cases. The const methods walk these slices and rely on the order and
 * distinctness set up at construction.
 */
#include "dravena/poly/models.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace dravena {

namespace {

using Merged = std::vector<std::pair<std::vector<std::uint32_t>, double>>;

// Sums the terms of equal variable sets in the order they come, keeping the
// order of first appearance so that a model built twice from the same terms
// sums the same way.
class TermMerger {
public:
    // Sets are compared as sequences, so callers must pass them sorted: {0, 2} and {2, 0} would
    // stay separate terms.
    void add(std::vector<std::uint32_t> variables, double coefficient) {
        // The key is copied into the map, which leaves the vector free to be moved into terms_
        // below; for a known set the map keeps its first position.
        const auto [it, fresh] = index_.try_emplace(variables, terms_.size());
        if (fresh)
            terms_.emplace_back(std::move(variables), coefficient);
        else
            terms_[it->second].second += coefficient;
    }
    // Empties terms_ but not index_, so add must not be called afterwards: its stored positions
    // would point past the end.
    Merged take() { return std::move(terms_); }

private:
    // Maps each variable set to its position in terms_.
    std::map<std::vector<std::uint32_t>, std::size_t> index_;
    Merged terms_;
};

// The range check is what lets build index its per-variable counts by v + 1 without checking
// again.
void check_term(const PolyTerm& term, std::size_t n) {
    if (!std::isfinite(term.coefficient)) throw std::invalid_argument("Polynomial coefficients must be finite.");
    for (const std::uint32_t v : term.variables)
        if (v >= n) throw std::invalid_argument("Polynomial term variable out of range.");
}

}  // namespace

// Reduces each term to the sorted variables that occur an odd number of times. For example {2, 0,
// 2, 2} becomes {0, 2}, while {1, 1} becomes the empty set, which build adds to the offset.
PolyIsing::PolyIsing(std::size_t n, const std::vector<PolyTerm>& terms, double offset) {
    if (!std::isfinite(offset)) throw std::invalid_argument("Polynomial coefficients must be finite.");
    if (n > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("Polynomial models hold at most 2^32 - 1 variables.");
    TermMerger merger;
    for (const PolyTerm& term : terms) {
        check_term(term, n);
        std::vector<std::uint32_t> vars = term.variables;
        std::sort(vars.begin(), vars.end());
        // s*s = 1: a spin repeated an even number of times drops out.
        std::vector<std::uint32_t> kept;
        // Sorting has put equal variables side by side, so each pass consumes one whole run, and k
        // jumps to the start of the next.
        for (std::size_t k = 0; k < vars.size();) {
            std::size_t run = k;
            while (run < vars.size() && vars[run] == vars[k]) ++run;
            if ((run - k) % 2 == 1) kept.push_back(vars[k]);
            k = run;
        }
        merger.add(std::move(kept), term.coefficient);
    }
    build(n, merger.take(), offset);
}

// Rewrites 0/1 variables as spins through x = (1 + s) / 2, turning each term into one spin term
// per subset of its variables. For example 3 x0 x1 gives 0.75 to each of {}, {0}, {1} and {0, 1}.
PolyIsing PolyIsing::from_binary(std::size_t n, const std::vector<PolyTerm>& terms, double offset) {
    if (!std::isfinite(offset)) throw std::invalid_argument("Polynomial coefficients must be finite.");
    if (n > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("Polynomial models hold at most 2^32 - 1 variables.");
    TermMerger merger;
    for (const PolyTerm& term : terms) {
        check_term(term, n);
        std::vector<std::uint32_t> vars = term.variables;
        std::sort(vars.begin(), vars.end());
        vars.erase(std::unique(vars.begin(), vars.end()), vars.end());  // x*x = x
        const std::size_t k = vars.size();
        // A term of k distinct variables expands to 2^k subsets, so the cap bounds time and
        // memory. It is tested after repeats are removed, so a high power of one variable counts
        // as degree 1.
        if (k > kMaxBinaryDegree)
            throw std::invalid_argument("Binary polynomial terms of degree above 20 are not supported.");
        // prod_i (1 + s_i) / 2 = 2^-k sum over subsets S of prod_{i in S} s_i.
        const double part = std::ldexp(term.coefficient, -static_cast<int>(k));
        // Mask 0 is the empty subset, the term's constant part. Bits are read upwards over sorted
        // variables, so each subset reaches the merger already sorted.
        for (std::uint32_t mask = 0; mask < (std::uint32_t{1} << k); ++mask) {
            std::vector<std::uint32_t> subset;
            for (std::size_t b = 0; b < k; ++b)
                if (mask & (std::uint32_t{1} << b)) subset.push_back(vars[b]);
            merger.add(std::move(subset), part);
        }
    }
    PolyIsing model;
    model.build(n, merger.take(), offset);
    return model;
}

// Expects each variable set to be distinct and within n. A variable repeated inside a term would
// be listed twice in variable_terms_ and make delta_energy count that term twice.
void PolyIsing::build(std::size_t n, Merged merged, double offset) {
    n_ = n;
    offset_ = offset;
    // The leading 0 gives term_start_ one entry more than there are terms, so the last term's end
    // needs no special case.
    term_start_.assign(1, 0);
    term_variables_.clear();
    coefficients_.clear();
    max_degree_ = 0;
    double magnitude = std::fabs(offset);
    for (auto& [vars, c] : merged) {
        if (vars.empty()) {
            offset_ += c;
            continue;
        }
        // Terms that cancelled while merging, such as +1 and -1 on the same set, are dropped here
        // and do not count towards max_degree_.
        if (c == 0.0) continue;
        magnitude += std::fabs(c);
        term_variables_.insert(term_variables_.end(), vars.begin(), vars.end());
        // The cast can wrap for oversized input; the size check after the loop throws before these
        // offsets are used.
        term_start_.push_back(static_cast<std::uint32_t>(term_variables_.size()));
        coefficients_.push_back(c);
        max_degree_ = std::max(max_degree_, vars.size());
    }
    // Written as a negated <= so that NaN is rejected along with infinity and sums that are too
    // large.
    if (!(magnitude <= kMaxCoefficientSum))
        throw std::invalid_argument("Polynomial coefficients are too large to sum.");
    if (term_variables_.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("Polynomial models hold at most 2^32 - 1 term entries.");
    // Variable -> terms, in term order.
    variable_start_.assign(n + 1, 0);
    // Counts are stored one place to the right so that the running sum turns them into starts.
    // With n = 3 and terms {0, 2} and {2}, the counts 0, 1, 0, 2 become the starts 0, 1, 1, 3.
    for (const std::uint32_t v : term_variables_) ++variable_start_[v + 1];
    for (std::size_t i = 0; i < n; ++i) variable_start_[i + 1] += variable_start_[i];
    variable_terms_.assign(term_variables_.size(), 0);
    // Holds the next free slot of each variable; a copy, because variable_start_ itself must keep
    // the starts.
    std::vector<std::uint32_t> fill(variable_start_.begin(), variable_start_.end() - 1);
    for (std::size_t t = 0; t < coefficients_.size(); ++t)
        for (std::uint32_t k = term_start_[t]; k < term_start_[t + 1]; ++k)
            variable_terms_[fill[term_variables_[k]]++] = static_cast<std::uint32_t>(t);
}

// Spins must be +1 or -1: only the sign of the product is used, so a term contributes plus or
// minus its full coefficient.
double PolyIsing::energy(const spin_t* spins, std::size_t n) const {
    if (n != n_) throw std::invalid_argument("State size does not match the model.");
    double e = offset_;
    for (std::size_t t = 0; t < coefficients_.size(); ++t) {
        int sign = 1;
        for (std::uint32_t k = term_start_[t]; k < term_start_[t + 1]; ++k) sign *= spins[term_variables_[k]];
        e += sign > 0 ? coefficients_[t] : -coefficients_[t];
    }
    return e;
}

// Flipping spin i negates exactly the terms that contain it, so the change is -2 times their
// present sum. A single term now worth 1.5 gives -3. The spins are not modified.
double PolyIsing::delta_energy(const spin_t* spins, std::size_t n, std::size_t i) const {
    if (n != n_) throw std::invalid_argument("State size does not match the model.");
    if (i >= n_) throw std::invalid_argument("Spin index out of range.");
    double sum = 0.0;
    for (std::uint32_t k = variable_start_[i]; k < variable_start_[i + 1]; ++k) {
        const std::uint32_t t = variable_terms_[k];
        int sign = 1;
        for (std::uint32_t q = term_start_[t]; q < term_start_[t + 1]; ++q) sign *= spins[term_variables_[q]];
        sum += sign > 0 ? coefficients_[t] : -coefficients_[t];
    }
    return -2.0 * sum;
}

// Bounds |delta_energy| for each spin over all states, reached when all its terms share a sign:
// coefficients 1 and -2 give 6. A spin in no term gets 0.
std::vector<double> PolyIsing::flip_bounds() const {
    std::vector<double> bounds(n_, 0.0);
    for (std::size_t i = 0; i < n_; ++i)
        for (std::uint32_t k = variable_start_[i]; k < variable_start_[i + 1]; ++k)
            bounds[i] += 2.0 * std::fabs(coefficients_[variable_terms_[k]]);
    return bounds;
}

// Writes each term's signed value, so w needs room for one double per term; these values plus the
// offset add up to energy. Neither pointer is checked.
void PolyIsing::term_values(const spin_t* spins, double* w) const {
    for (std::size_t t = 0; t < coefficients_.size(); ++t) {
        int sign = 1;
        for (std::uint32_t k = term_start_[t]; k < term_start_[t + 1]; ++k) sign *= spins[term_variables_[k]];
        w[t] = sign > 0 ? coefficients_[t] : -coefficients_[t];
    }
}

// Numbers the cases of all variables consecutively. Group sizes {2, 3} give starts 0, 2, 5, so
// case 2 of variable 1 has index 4; rows and cols use these global indices.
DiscreteModel::DiscreteModel(std::vector<std::uint32_t> group_sizes, std::vector<double> linear,
                             const std::vector<std::uint32_t>& rows, const std::vector<std::uint32_t>& cols,
                             const std::vector<double>& biases, double offset)
    : group_sizes_(std::move(group_sizes)), linear_(std::move(linear)), offset_(offset) {
    group_start_.assign(1, 0);
    std::uint64_t total = 0;
    for (const std::uint32_t k : group_sizes_) {
        if (k == 0) throw std::invalid_argument("Every discrete variable needs at least one case.");
        // The sum is 64 bits wide so that passing the 32-bit limit is seen before the cast below.
        total += k;
        if (total > std::numeric_limits<std::uint32_t>::max())
            throw std::invalid_argument("Discrete models hold at most 2^32 - 1 cases.");
        group_start_.push_back(static_cast<std::uint32_t>(total));
    }
    if (linear_.size() != total) throw std::invalid_argument("Linear biases must give one value per case.");
    if (rows.size() != cols.size() || rows.size() != biases.size())
        throw std::invalid_argument("Quadratic rows, columns and biases must have the same length.");
    if (!std::isfinite(offset_)) throw std::invalid_argument("Discrete model biases must be finite.");
    require_finite(linear_.data(), linear_.size(), "Discrete model biases must be finite.");
    require_finite(biases.data(), biases.size(), "Discrete model biases must be finite.");
    case_group_.resize(total);
    for (std::size_t g = 0; g < group_sizes_.size(); ++g)
        for (std::uint32_t c = group_start_[g]; c < group_start_[g + 1]; ++c)
            case_group_[c] = static_cast<std::uint32_t>(g);

    // Adds up repeated pairs, with (a, b) and (b, a) sharing one key. Its sorted iteration also
    // provides the neighbour order that the binary search in bias needs.
    std::map<std::pair<std::uint32_t, std::uint32_t>, double> pairs;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::uint32_t a = rows[k], b = cols[k];
        if (a >= total || b >= total) throw std::invalid_argument("Quadratic case index out of range.");
        if (a == b) {
            linear_[a] += biases[k];  // x*x = x
            continue;
        }
        if (case_group_[a] == case_group_[b]) continue;  // never both hot
        pairs[{std::min(a, b), std::max(a, b)}] += biases[k];
    }
    // Taken after merging, so finite inputs that add up to an infinite bias are caught by the
    // limit check too.
    double magnitude = std::fabs(offset_);
    for (const double a : linear_) magnitude += std::fabs(a);
    neighbor_start_.assign(total + 1, 0);
    for (const auto& [ab, bias] : pairs) {
        magnitude += std::fabs(bias);
        // The filling loop must skip the same pairs as this count, or the slices would have gaps.
        if (bias == 0.0) continue;
        ++neighbor_start_[ab.first + 1];
        ++neighbor_start_[ab.second + 1];
    }
    if (!(magnitude <= kMaxCoefficientSum)) throw std::invalid_argument("Discrete model biases are too large to sum.");
    for (std::size_t c = 0; c < total; ++c) neighbor_start_[c + 1] += neighbor_start_[c];
    neighbor_case_.resize(neighbor_start_.back());
    neighbor_bias_.resize(neighbor_start_.back());
    std::vector<std::uint32_t> fill(neighbor_start_.begin(), neighbor_start_.end() - 1);
    for (const auto& [ab, bias] : pairs) {
        if (bias == 0.0) continue;
        // The slot advances only on the bias write, so case and bias land at the same position.
        neighbor_case_[fill[ab.first]] = ab.second;
        neighbor_bias_[fill[ab.first]++] = bias;
        neighbor_case_[fill[ab.second]] = ab.first;
        neighbor_bias_[fill[ab.second]++] = bias;
    }
}

// Gives 0 for pairs that are not stored, including two cases of one variable. The arguments are
// not range checked.
double DiscreteModel::bias(std::uint32_t a, std::uint32_t b) const {
    // Pairs are filled in increasing (lower, upper) order, so each case's
    // neighbours come in increasing order.
    const auto first = neighbor_case_.begin() + neighbor_start_[a];
    const auto last = neighbor_case_.begin() + neighbor_start_[a + 1];
    const auto it = std::lower_bound(first, last, b);
    return it != last && *it == b ? neighbor_bias_[static_cast<std::size_t>(it - neighbor_case_.begin())] : 0.0;
}

void DiscreteModel::check_cases(const std::int32_t* cases, std::size_t n) const {
    if (n != group_sizes_.size()) throw std::invalid_argument("State size does not match the model.");
    for (std::size_t v = 0; v < n; ++v)
        if (cases[v] < 0 || static_cast<std::uint32_t>(cases[v]) >= group_sizes_[v])
            throw std::invalid_argument("Case out of range for its variable.");
}

// Here cases[v] counts from 0 within variable v and is shifted by group_start_ to the global
// index.
double DiscreteModel::energy(const std::int32_t* cases, std::size_t n) const {
    check_cases(cases, n);
    double e = offset_;
    for (std::size_t v = 0; v < n; ++v) e += linear_[group_start_[v] + cases[v]];
    for (std::size_t v = 0; v < n; ++v) {
        const std::uint32_t a = group_start_[v] + static_cast<std::uint32_t>(cases[v]);
        for (std::uint32_t k = neighbor_start_[a]; k < neighbor_start_[a + 1]; ++k) {
            const std::uint32_t b = neighbor_case_[k];
            // Each pair is stored under both cases, so b > a counts it once; the second test asks
            // whether b is the chosen case of its own variable.
            if (b > a && group_start_[case_group_[b]] + static_cast<std::uint32_t>(cases[case_group_[b]]) == b)
                e += neighbor_bias_[k];
        }
    }
    return e;
}

// Each field is the case's linear bias plus its biases to the chosen cases. Moving one variable
// from case a to b therefore changes the energy by fields[b] - fields[a], since cases of one
// variable share no pair. Expects valid cases and one double per case.
void DiscreteModel::case_fields(const std::int32_t* cases, double* fields) const {
    for (std::size_t c = 0; c < linear_.size(); ++c) fields[c] = linear_[c];
    for (std::size_t v = 0; v < group_sizes_.size(); ++v) {
        const std::uint32_t a = group_start_[v] + static_cast<std::uint32_t>(cases[v]);
        for (std::uint32_t k = neighbor_start_[a]; k < neighbor_start_[a + 1]; ++k)
            fields[neighbor_case_[k]] += neighbor_bias_[k];
    }
}

// Bounds the energy change of moving one variable, by letting each case's field range over linear
// ± the sum of its absolute pair biases. Ranges [-1, 3] and [-0.5, 0.5] give 4; the bound need not
// be attainable.
double DiscreteModel::largest_change() const {
    double largest = 0.0;
    for (std::size_t v = 0; v < group_sizes_.size(); ++v) {
        double hi = -std::numeric_limits<double>::infinity(), lo = std::numeric_limits<double>::infinity();
        for (std::uint32_t c = group_start_[v]; c < group_start_[v + 1]; ++c) {
            double spread = 0.0;
            for (std::uint32_t k = neighbor_start_[c]; k < neighbor_start_[c + 1]; ++k)
                spread += std::fabs(neighbor_bias_[k]);
            hi = std::max(hi, linear_[c] + spread);
            lo = std::min(lo, linear_[c] - spread);
        }
        largest = std::max(largest, hi - lo);
    }
    return largest;
}

double DiscreteModel::smallest_coefficient() const {
    double smallest = std::numeric_limits<double>::infinity();
    for (std::size_t v = 0; v < group_sizes_.size(); ++v)
        for (std::uint32_t a = group_start_[v]; a < group_start_[v + 1]; ++a)
            for (std::uint32_t b = a + 1; b < group_start_[v + 1]; ++b) {
                // One case per variable is always chosen, so linear biases matter only through
                // their differences within a group: 1 and 1.25 contribute 0.25.
                const double d = std::fabs(linear_[a] - linear_[b]);
                if (d > 0.0) smallest = std::min(smallest, d);
            }
    for (const double b : neighbor_bias_)
        if (b != 0.0) smallest = std::min(smallest, std::fabs(b));
    // The value is still infinite when no nonzero difference or pair bias was found; 0 reports
    // that.
    return std::isfinite(smallest) ? smallest : 0.0;
}

}  // namespace dravena
