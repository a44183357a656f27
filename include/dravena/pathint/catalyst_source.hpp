#pragma once

#include <cmath>
#include <cstddef>

#include "dravena/catalyst.hpp"
#include "dravena/state.hpp"

namespace dravena {

// How the classical cost c and the catalyst change d of one proposal combine
// into c + lambda * d. The annealer with maintained fields rounds lambda * d
// first and adds it to c (which is the exact product -2 s f, so this is
// fma(f, -2 s, lambda d)); the one that calls delta_energy directly fuses the
// product into the sum. Both are fixed so that seeded runs repeat bit for bit.
enum class CatalystBracket { ROUNDED_PRODUCT, FUSED };

// A slice cost source for the path-integral moves that adds the catalyst term
// lambda * U to the classical energy of every slice of one configuration.
// It wraps a plain source (same interface) and keeps the configuration's
// slice magnetisations, one per slice, in step with every negation, so that
// LINEAR and MEAN_FIELD cost O(1) per proposal. A cluster or world-line move
// asks for the costs of all its slices before it negates any, so each d is
// taken on the configuration before the move, as the acceptance test needs.
template <class Inner, CatalystType Kind, CatalystBracket Bracket>
class CatalystSource {
public:
    CatalystSource(Inner& inner, const Catalyst& catalyst, double lambda, double* slice_magnetizations)
        : inner_(&inner), catalyst_(&catalyst), lambda_(lambda), magnetization_(slice_magnetizations) {}

    std::size_t slices() const { return inner_->slices(); }
    std::size_t spins() const { return inner_->spins(); }
    spin_t spin(std::size_t k, std::size_t i) const { return inner_->spin(k, i); }

    double cost(std::size_t k, std::size_t i) const {
        const double c = inner_->cost(k, i);
        const spin_t s = inner_->spin(k, i);
        // c = (-2 s) f exactly (a power-of-two factor), so the local field,
        // needed only by PRODUCT, is recovered without rounding.
        const double field = Kind == CatalystType::PRODUCT ? c * (-0.5) / static_cast<double>(s) : 0.0;
        const double d = delta_catalyst<Kind>(*catalyst_, i, s, magnetization_[k], field);
        if constexpr (Bracket == CatalystBracket::FUSED) {
            return std::fma(d, lambda_, c);
        } else {
            return c + lambda_ * d;
        }
    }

    void negate(std::size_t k, std::size_t i) {
        const spin_t s = inner_->spin(k, i);
        inner_->negate(k, i);
        magnetization_[k] -= 2.0 * static_cast<double>(s);
    }

private:
    Inner* inner_;
    const Catalyst* catalyst_;
    double lambda_;
    double* magnetization_;
};

}  // namespace dravena
