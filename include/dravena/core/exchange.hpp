#pragma once

#include <cstddef>

#include "dravena/core/metropolis.hpp"

namespace dravena {

// The replica-exchange pass of every ladder, classical and path-integral:
// neighbouring rungs (0,1), (1,2), ... in turn, each pair tried once with the
// configurations it holds by then, so a configuration just accepted into rung
// c takes part in the test of (c, c+1) and can climb several rungs in one
// pass. cost(a, b) is the pair's dimensionless Metropolis cost, decided by the
// rule with `rng` and `exp_of`; swap(a, b) exchanges the configurations of the
// two rungs and whatever moves with them.
struct ExchangeTally {
    std::size_t attempted = 0;
    std::size_t accepted = 0;
};

// The pass with the verdict of each pair given by accepts(a, b), for ladders
// that decide otherwise than on a cost at hand (on a bracket of it).
template <class Accepts, class Swap>
ExchangeTally exchange_rungs_by(std::size_t rungs, Accepts&& accepts, Swap&& swap) {
    ExchangeTally tally;
    for (std::size_t c = 1; c < rungs; ++c) {
        const std::size_t a = c - 1, b = c;
        ++tally.attempted;
        if (accepts(a, b)) {
            swap(a, b);
            ++tally.accepted;
        }
    }
    return tally;
}

template <class Cost, class Swap, class G, class Exp>
ExchangeTally exchange_rungs(std::size_t rungs, Cost&& cost, Swap&& swap, G& rng, Exp& exp_of) {
    return exchange_rungs_by(
        rungs, [&](std::size_t a, std::size_t b) { return metropolis_accept(cost(a, b), -1.0, rng, exp_of); }, swap);
}

}  // namespace dravena
