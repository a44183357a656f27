#pragma once

#include <algorithm>
#include <cstddef>

#include "dravena/backend.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/random.hpp"
#include "dravena/sparse_ising.hpp"
#include "dravena/state.hpp"

namespace dravena {

// Sources of single-flip energy changes for the classical chains. The backend
// source is the general one; the model sources call the same unchecked kernels
// that the models' own delta_energy uses, so every source gives the same bits
// for the same model. They exist so that the hot loop carries no virtual call.
struct BackendFlipCost {
    const Backend* backend;
    std::size_t n;
    double operator()(const spin_t* spins, std::size_t k) const { return backend->delta_energy(spins, n, k); }
};

struct DenseFlipCost {
    const DenseIsing* model;
    double operator()(const spin_t* spins, std::size_t k) const { return model->flip_cost(spins, k); }
};

struct SparseFlipCost {
    const SparseIsing* model;
    double operator()(const spin_t* spins, std::size_t k) const { return model->flip_cost(spins, k); }
};

// The concrete model behind a CPU backend when it is exactly one of the
// library's Ising models (a subclass might override delta_energy, so it does
// not count); both null otherwise.
struct KnownModel {
    const DenseIsing* dense = nullptr;
    const SparseIsing* sparse = nullptr;
};
KnownModel known_model(const Backend& backend);

// Calls f with the fastest flip-cost source for the backend: chosen once per
// run, then compiled into the loop.
template <class F>
decltype(auto) with_flip_cost(const Backend& backend, F&& f) {
    const KnownModel known = known_model(backend);
    if (known.dense != nullptr) return f(DenseFlipCost{known.dense});
    if (known.sparse != nullptr) return f(SparseFlipCost{known.sparse});
    return f(BackendFlipCost{&backend, backend.size()});
}

// The lowest energy of one chain and its configuration. A new best is only
// marked; the spins are copied when the chain first leaves that configuration
// (or at sync), so a descent through many successive records costs one copy.
class ChainBest {
public:
    ChainBest(State& best_state, double& best_energy) : state_(&best_state), energy_(&best_energy) {}

    // Before spin flips are applied: the chain is about to move to new_energy.
    void before_move(const spin_t* spins, std::size_t n, double new_energy) {
        if (new_energy < *energy_) {
            *energy_ = new_energy;
            pending_ = true;
        } else if (pending_) {
            keep(spins, n);
        }
    }
    // Makes best_state current before anyone reads it.
    void sync(const spin_t* spins, std::size_t n) {
        if (pending_) keep(spins, n);
    }

private:
    void keep(const spin_t* spins, std::size_t n) {
        std::copy(spins, spins + n, state_->spins.begin());
        pending_ = false;
    }
    State* state_;
    double* energy_;
    bool pending_ = false;
};

// For chains whose best is judged elsewhere (parallel tempering).
struct NoBest {
    void before_move(const spin_t*, std::size_t, double) {}
};

// One sequential single-spin-flip Metropolis sweep over spins 0..n-1 at
// inverse temperature beta. energy carries the chain's current energy: the
// accepted changes are added to it, never recomputed.
template <class FlipCost, class Best>
inline void metropolis_sweep(const FlipCost& flip_cost, spin_t* spins, std::size_t n, double beta, Rng& rng,
                             ExpCache& exp_of, double& energy, Best& best) {
    const double minus_beta = -beta;
    // A local copy: spin stores are byte stores, which the compiler must assume
    // could alias a referenced double.
    double e = energy;
    for (std::size_t k = 0; k < n; ++k) {
        const double d = flip_cost(spins, k);
        if (metropolis_accept(d, minus_beta, rng, exp_of)) {
            const double next = d + e;
            best.before_move(spins, n, next);
            spins[k] = static_cast<spin_t>(-spins[k]);
            e = next;
        }
    }
    energy = e;
}

}  // namespace dravena
