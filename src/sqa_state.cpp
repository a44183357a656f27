#include "dravena/sqa_state.hpp"

#include <cmath>
#include <numeric>
#include <stdexcept>

namespace dravena {

namespace {

[[noreturn]] void out_of_range() { throw std::invalid_argument("SQAState index out of range."); }

// replicas * slices * spins, refused when it does not fit in a size_t: a
// wrapped product would allocate less than the indexing reaches.
std::size_t checked_volume(std::size_t replicas, std::size_t slices, std::size_t spins) {
    std::size_t volume = 0;
    if (__builtin_mul_overflow(replicas, slices, &volume) || __builtin_mul_overflow(volume, spins, &volume))
        throw std::length_error("SQAState is too large.");
    return volume;
}

}  // namespace

SQAState::SQAState(std::size_t replicas_, std::size_t slices_, std::size_t spins_)
    : replicas(replicas_), slices(slices_), spins(spins_), data(checked_volume(replicas_, slices_, spins_), spin_t{1}) {
    if (replicas == 0 || slices == 0 || spins == 0) throw std::invalid_argument("SQAState dimensions must be > 0.");
}

spin_t& SQAState::at(std::size_t r, std::size_t k, std::size_t i) {
    if (r >= replicas || k >= slices || i >= spins) out_of_range();
    return data[(r * slices + k) * spins + i];
}

const spin_t& SQAState::at(std::size_t r, std::size_t k, std::size_t i) const {
    if (r >= replicas || k >= slices || i >= spins) out_of_range();
    return data[(r * slices + k) * spins + i];
}

spin_t* SQAState::slice_data(std::size_t r, std::size_t k) {
    if (r >= replicas || k >= slices || spins == 0) out_of_range();
    return data.data() + (r * slices + k) * spins;
}

const spin_t* SQAState::slice_data(std::size_t r, std::size_t k) const {
    if (r >= replicas || k >= slices || spins == 0) out_of_range();
    return data.data() + (r * slices + k) * spins;
}

// coth(x) grows without bound as x = beta*Gamma/P falls to 0: at Gamma = 0
// the slices would be bound by an infinite J, with bond costs of inf - inf and
// p_add = 1 exactly. From this x down, J stays at about 13.8: slices bound so
// firmly that a path hardly ever breaks (the classical limit), with every cost
// and probability finite.
constexpr double kSmallestTrotterArgument = 1e-12;

double trotter_coupling(double beta, double gamma, std::size_t slices) {
    double x = beta * gamma / static_cast<double>(slices);
    if (kSmallestTrotterArgument > x) x = kSmallestTrotterArgument;
    return 0.5 * std::log(1.0 / std::tanh(x));
}

double delta_trotter(const SQAState& state, std::size_t replica, std::size_t slice, std::size_t spin, double coupling,
                     std::size_t slices) {
    const std::size_t prev = slice == 0 ? slices - 1 : slice - 1;
    const std::size_t next = (slice + 1) % slices;
    if (replica >= state.replicas || slice >= state.slices || spin >= state.spins || prev >= state.slices ||
        next >= state.slices)
        out_of_range();
    if (slices == 1) return 0.0;
    const double s = state.at(replica, slice, spin);
    const int a = state.at(replica, prev, spin);
    const int b = state.at(replica, next, spin);
    return static_cast<double>(a + b) * ((coupling + coupling) * s);
}

TrotterPoint trotter_point(double beta, double gamma, std::size_t slices) {
    const double J = trotter_coupling(beta, gamma, slices);
    return TrotterPoint{beta, gamma, J, beta / static_cast<double>(slices), 1.0 - std::exp(-2.0 * J)};
}

ReplicaScratch::ReplicaScratch(std::size_t spins, std::size_t slices) : order(spins), visited(slices), stack(slices) {
    std::iota(order.begin(), order.end(), std::size_t{0});
}

}  // namespace dravena
