/*
 * Supplies the extra energy term, the catalyst, in five kinds. A name is parsed to a type,
 * make_catalyst gathers the per-spin data that type needs, and catalyst_energy and delta_catalyst
 * then evaluate it for a configuration or a single flip. The remaining functions adapt the
 * catalyst's strength from sampled averages and stop a run whose strength diverges.
 */
#include "dravena/catalyst.hpp"

#include <cmath>
#include <stdexcept>

namespace dravena {

CatalystType parse_catalyst_type(const std::string& name) {
    // Exact spellings only, looked up by length first.
    switch (name.size()) {
        case 4:
            if (name == "none" || name == "None") return CatalystType::NONE;
            break;
        case 6:
            if (name == "linear" || name == "Linear") return CatalystType::LINEAR;
            break;
        case 7:
            if (name == "product" || name == "Product") return CatalystType::PRODUCT;
            break;
        case 9:
            if (name == "staggered" || name == "Staggered") return CatalystType::STAGGERED;
            if (name == "meanfield" || name == "MeanField") return CatalystType::MEAN_FIELD;
            break;
        case 10:
            if (name == "mean_field") return CatalystType::MEAN_FIELD;
            break;
        default: break;
    }
    throw std::invalid_argument("Unknown catalyst type: " + name);
}

// Linear terms are stored for every type, but their number is checked only for PRODUCT, whose
// energy indexes them up to n. Other types accept a backend that returns none.
Catalyst make_catalyst(const Backend& backend, CatalystType type) {
    Catalyst catalyst;
    const std::size_t n = backend.size();
    catalyst.h = backend.linear_terms();
    if (type == CatalystType::PRODUCT && catalyst.h.size() != n)
        throw std::invalid_argument(
            "Product catalyst requires the Hamiltonian's linear terms (h); this Hamiltonian does not expose them.");
    if (type == CatalystType::STAGGERED) {
        catalyst.stagger.resize(n);
        for (std::size_t i = 0; i < n; ++i) catalyst.stagger[i] = i % 2 == 0 ? 1.0 : -1.0;
    }
    catalyst.type = type;
    catalyst.n = n;
    return catalyst;
}

// Summed in integers, so the total is exact; spins +1, +1, -1 give 1.
double slice_magnetization(const spin_t* spins, std::size_t n) {
    long long sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += spins[i];
    return static_cast<double>(sum);
}

// The caller supplies what the type reads: magnetization for LINEAR and MEAN_FIELD, fields for
// PRODUCT alone. The fields must include the linear terms, since these are subtracted again.
double catalyst_energy(const Catalyst& catalyst, const spin_t* spins, double magnetization, const double* fields) {
    const std::size_t n = catalyst.n;
    switch (catalyst.type) {
        case CatalystType::LINEAR: return magnetization;
        case CatalystType::STAGGERED: {
            double u = 0.0;
            for (std::size_t i = 0; i < n; ++i) u += static_cast<double>(spins[i]) * catalyst.stagger[i];
            return u;
        }
        case CatalystType::PRODUCT: {
            // Each coupling appears in the fields of both its spins, hence the half.
            double u = 0.0;
            // With two up spins coupled by 0.5, each field less its h is 0.5, so u is 1.0 and the
            // result 0.5, the coupling counted once.
            for (std::size_t i = 0; i < n; ++i) u += static_cast<double>(spins[i]) * (fields[i] - catalyst.h[i]);
            return 0.5 * u;
        }
        case CatalystType::MEAN_FIELD: return magnetization * magnetization / static_cast<double>(n);
        default: return 0.0;
    }
}

// Turns the runtime type into a template argument, so that the formula itself exists only in the
// templated overload.
double delta_catalyst(const Catalyst& catalyst, std::size_t i, spin_t s, double m, double field) {
    return with_catalyst_kind(
        catalyst.type, [&](auto kind) { return delta_catalyst<decltype(kind)::value>(catalyst, i, s, m, field); });
}

// Moves lambda by sigma * learning_rate times the covariance of energy and catalyst. Samples (1,
// 1) and (3, 2) have means 2 and 1.5 and mean product 3.5, so the covariance is 0.5; with sigma 1
// and rate 0.1, lambda 1 becomes 1.05. The count must not be zero.
double learned_strength(double lambda, const CatalystSamples& samples, double sigma, double learning_rate) {
    const double m = static_cast<double>(samples.count);
    const double mean_energy = samples.sum_energy / m;
    const double mean_catalyst = samples.sum_catalyst / m;
    const double mean_product = samples.sum_product / m;
    // The fused form rounds once, which matters when the two products nearly cancel.
    const double covariance = std::fma(-mean_energy, mean_catalyst, mean_product);
    return std::fma(sigma * learning_rate, covariance, lambda);
}

double checked_learned_strength(double lambda, const CatalystSamples& samples, double sigma, double learning_rate) {
    const double next = learned_strength(lambda, samples, sigma, learning_rate);
    // Written as a negated comparison so that NaN, which fails every ordering, is refused too.
    if (!(std::fabs(next) <= kMaxCatalystStrength))
        throw std::invalid_argument(
            "A learned catalyst strength is not finite or exceeds 1e150 in magnitude: learning_rate is too large "
            "for this problem.");
    return next;
}

void check_learning_rate(double learning_rate) {
    if (!std::isfinite(learning_rate)) throw std::invalid_argument("learning_rate must be finite.");
}

}  // namespace dravena
