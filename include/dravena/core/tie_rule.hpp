#pragma once

#include <cstdint>

namespace dravena {

// How a proposal of exactly zero change is decided. The Metropolis rule
// takes it (Always); with a fixed visiting order that lets a domain wall ride
// along with the sweep: on a ring every wall moves one site per sweep and no
// two ever meet, so no amount of sweeping removes them. Coin takes such a
// proposal with probability 1/2, on the chain's next generator output (its
// top bit clear): walls then wander independently and annihilate. Both rules
// keep the Boltzmann law stationary; Always is the rule of every run that
// does not ask for another.
enum class TieRule : std::uint8_t { Always, Coin };

// Whether the coin refuses a zero-change proposal (one output taken).
template <class G>
inline bool coin_refuses(G& g) {
    return (g() >> 63) != 0;
}

}  // namespace dravena
