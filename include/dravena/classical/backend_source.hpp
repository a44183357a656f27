/*
 * Computes the energy change afresh for each proposal, so a chain carries nothing between
 * proposals and an accepted flip needs no follow-up.
 */
#pragma once

#include <cstddef>

#include "dravena/backend.hpp"
#include "dravena/core/metropolis.hpp"
#include "dravena/core/random.hpp"
#include "dravena/state.hpp"

namespace dravena {

// The general source: every change through the backend's virtual operation.
struct BackendSource {
    // Not owned, so the backend must outlive this source.
    const Backend* backend;
    std::size_t n;

    struct Memo {
        explicit Memo(std::size_t) {}
    };
    void start(Memo&, const spin_t*, double) const {}
    bool accept(Memo&, const spin_t* spins, std::size_t k, double minus_beta, BlockRng& rng, ExpCache& exp_of,
                double& d) const {
        // Set even if the proposal is then rejected; the change counts only on acceptance.
        d = backend->delta_energy(spins, n, k);
        return metropolis_accept(d, minus_beta, rng, exp_of);
    }
    void flipped(Memo&, const spin_t*, std::size_t, spin_t) const {}
};

}  // namespace dravena
