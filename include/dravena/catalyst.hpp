#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dravena/backend.hpp"
#include "dravena/state.hpp"

namespace dravena {

// A catalyst adds lambda * U(slice) to the classical energy of every Trotter
// slice, U being a simple function of the slice's spins. The strength lambda
// is not set by the caller: the catalyst annealers learn it from the sampled
// covariance of U and the problem energy.
enum class CatalystType : std::int32_t {
    NONE = 0,        // U = 0
    LINEAR = 1,      // U = M, the slice magnetisation sum_i s_i
    STAGGERED = 2,   // U = sum_i p_i s_i with p = +1, -1, +1, ...
    PRODUCT = 3,     // U = 1/2 sum_i s_i (f_i - h_i), the coupling part of the energy
    MEAN_FIELD = 4,  // U = M^2 / N
};

// Canonical names, indexed by the kind's value.
inline constexpr std::array<std::string_view, 5> CATALYST_TYPES = {"none", "linear", "staggered", "product",
                                                                   "mean_field"};

// "none"/"None", "linear"/"Linear", "staggered"/"Staggered", "product"/"Product",
// "mean_field"/"meanfield"/"MeanField"; anything else is refused with
// "Unknown catalyst type: " followed by the name as given.
CatalystType parse_catalyst_type(const std::string& name);

// What every slice of a run shares about its catalyst; built once per run and
// read concurrently by all worker threads.
struct Catalyst {
    CatalystType type = CatalystType::NONE;
    std::size_t n = 0;            // spins per slice
    std::vector<double> h;        // the problem's linear terms (may be empty)
    std::vector<double> stagger;  // +1, -1, +1, ... for STAGGERED, else empty
};

// Fetches what the kind needs from the backend. PRODUCT separates the coupling
// part of a local field from h, so it refuses a model that does not expose h.
Catalyst make_catalyst(const Backend& backend, CatalystType type);

// Sum of the spins of one slice, the value every catalyst driver maintains per
// slice (an integer, exact in double).
double slice_magnetization(const spin_t* spins, std::size_t n);

// U of one slice: its spins, its magnetisation and, for PRODUCT, its local
// fields (null is fine for the other kinds). O(N) for STAGGERED and PRODUCT.
double catalyst_energy(const Catalyst& catalyst, const spin_t* spins, double magnetization, const double* fields);

// The change of U when spin i, now s, is negated with the rest of the slice
// fixed; m is the slice magnetisation and field the spin's local field, both
// before the negation. O(1). The kind is a template argument so that a sweep
// compiled for one kind carries no switch.
template <CatalystType Kind>
inline double delta_catalyst(const Catalyst& catalyst, std::size_t i, spin_t s, double m, double field) {
    const double sd = static_cast<double>(s);
    if constexpr (Kind == CatalystType::LINEAR) {
        return -2.0 * sd;
    } else if constexpr (Kind == CatalystType::STAGGERED) {
        return -2.0 * catalyst.stagger[i] * sd;
    } else if constexpr (Kind == CatalystType::PRODUCT) {
        return (field - catalyst.h[i]) * (-2.0 * sd);
    } else if constexpr (Kind == CatalystType::MEAN_FIELD) {
        // ((M - 2s)^2 - M^2) / N = (4 - 4 s M) / N, as s^2 = 1.
        return std::fma(-m, 4.0 * sd, 4.0) / static_cast<double>(catalyst.n);
    } else {
        (void)catalyst, (void)i, (void)m, (void)field, (void)sd;
        return 0.0;
    }
}

// The same with the kind read from the record.
double delta_catalyst(const Catalyst& catalyst, std::size_t i, spin_t s, double m, double field);

template <CatalystType Kind>
using CatalystKind = std::integral_constant<CatalystType, Kind>;

// Calls f(CatalystKind<kind>{}) once, so the sweeps are compiled per kind.
template <class F>
decltype(auto) with_catalyst_kind(CatalystType type, F&& f) {
    switch (type) {
        case CatalystType::LINEAR: return f(CatalystKind<CatalystType::LINEAR>{});
        case CatalystType::STAGGERED: return f(CatalystKind<CatalystType::STAGGERED>{});
        case CatalystType::PRODUCT: return f(CatalystKind<CatalystType::PRODUCT>{});
        case CatalystType::MEAN_FIELD: return f(CatalystKind<CatalystType::MEAN_FIELD>{});
        default: return f(CatalystKind<CatalystType::NONE>{});
    }
}

// Running sums of (catalyst value C, problem energy E) samples behind one
// strength.
struct CatalystSamples {
    double sum_energy = 0.0;
    double sum_catalyst = 0.0;
    double sum_product = 0.0;  // sum of C * E
    std::uint64_t count = 0;

    void add(double catalyst, double energy) {
        sum_energy += energy;
        sum_catalyst += catalyst;
        sum_product = std::fma(catalyst, energy, sum_product);
        ++count;
    }
    void clear() { *this = CatalystSamples{}; }
};

// One gradient step of a strength. Each slice carries the weight
// exp(-sigma (E_k + lambda U_k)), so d<E>/d lambda = -sigma Cov(C, E): adding
// sigma * rate * Cov(C, E) lowers the sampled mean energy for a small rate.
// Needs samples.count > 0.
double learned_strength(double lambda, const CatalystSamples& samples, double sigma, double learning_rate);

// The largest magnitude a learned strength may reach, about the square root
// of the largest double. Far below it a strength already freezes every move
// that changes the catalyst value (sigma * lambda * dU is far beyond the ~700
// at which exp() underflows, at any inverse temperature a schedule would use),
// so refusing more loses nothing; up to it the products of a strength with
// catalyst values and their sums over slices and configurations stay finite
// for models of any ordinary scale.
inline constexpr double kMaxCatalystStrength = 1e150;

// learned_strength, refused with std::invalid_argument when the new strength
// is not finite or beyond kMaxCatalystStrength: a too large learning rate (or
// covariances that overflowed) would otherwise be returned as a result.
double checked_learned_strength(double lambda, const CatalystSamples& samples, double sigma, double learning_rate);

// learning_rate must be finite (std::invalid_argument otherwise).
void check_learning_rate(double learning_rate);

}  // namespace dravena
