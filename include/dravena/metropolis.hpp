#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "dravena/backend.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/interrupt.hpp"
#include "dravena/random.hpp"
#include "dravena/sparse_ising.hpp"
#include "dravena/state.hpp"

namespace dravena {

// Sources of single-flip energy changes for the classical chains. The backend
// source is the general one; the model sources call the same unchecked kernels
// that the models' own delta_energy uses, so every source gives the same bits
// for the same model. They exist so that the hot loop carries no virtual call,
// and each names the per-chain working memory (Memo) that its sweeps keep.
struct BackendFlipCost {
    const Backend* backend;
    std::size_t n;
    double operator()(const spin_t* spins, std::size_t k) const { return backend->delta_energy(spins, n, k); }
    struct Memo {
        explicit Memo(std::size_t) {}
    };
};

struct DenseFlipCost {
    const DenseIsing* model;
    double operator()(const spin_t* spins, std::size_t k) const { return model->flip_cost(spins, k); }
    // A chain's spins as +-1.0 for the look-ahead kernel, refreshed whenever
    // sweeps start.
    struct Memo {
        std::vector<double> mirror;
        explicit Memo(std::size_t n) : mirror(n) {}
    };
    // One chain looks this many proposals ahead (see metropolis_sweep_ahead).
    static constexpr std::size_t lookahead = 4;
    // Several independent chains advance in lockstep (see
    // metropolis_sweeps_lockstep), in groups of these widths, widest first.
    static constexpr std::size_t lockstep_widths[] = {16, 8, 4};
    template <std::size_t W>
    void costs(const double* interleaved_spins, std::size_t k, double* out) const {
        if constexpr (W == 16) dense_flip_costs_16(*model, interleaved_spins, k, out);
        else if constexpr (W == 8) dense_flip_costs_8(*model, interleaved_spins, k, out);
        else dense_flip_costs_4(*model, interleaved_spins, k, out);
    }
};

struct SparseFlipCost {
    const SparseIsing* model;
    double operator()(const spin_t* spins, std::size_t k) const { return model->flip_cost(spins, k); }
    // Local fields remembered between proposals. A field depends only on the
    // spins of the neighbours, so it stays exact until one of them flips; it
    // is then recomputed by the same kernel in the same order. A memo belongs
    // to one configuration and moves with it.
    struct Memo {
        std::vector<double> field;
        std::vector<std::uint8_t> stale;
        explicit Memo(std::size_t n) : field(n), stale(n, 1) {}
    };
};

// For a model whose fields never round (has_exact_fields): every order of
// summation gives the same bits, so each chain keeps its fields and updates
// them after an accepted flip. A proposal costs O(1), a flip O(couplings).
template <class Model>
struct MaintainedFieldCost {
    const Model* model;
    // The fields of one configuration; they move with it.
    struct Memo {
        std::vector<double> field;
        bool current = false;
        explicit Memo(std::size_t n) : field(n) {}
    };
};

template <class FlipCost>
inline constexpr bool maintains_fields = false;
template <class Model>
inline constexpr bool maintains_fields<MaintainedFieldCost<Model>> = true;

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
    if (known.dense != nullptr) {
        if (known.dense->has_exact_fields()) return f(MaintainedFieldCost<DenseIsing>{known.dense});
        return f(DenseFlipCost{known.dense});
    }
    if (known.sparse != nullptr) {
        if (known.sparse->has_exact_fields()) return f(MaintainedFieldCost<SparseIsing>{known.sparse});
        return f(SparseFlipCost{known.sparse});
    }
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

// Applies an accepted flip of spin k with energy change d to a chain whose
// current energy is e.
template <class Best>
inline void apply_flip(spin_t* spins, std::size_t n, std::size_t k, double d, double& e, Best& best) {
    const double next = d + e;
    best.before_move(spins, n, next);
    spins[k] = static_cast<spin_t>(-spins[k]);
    e = next;
}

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
        if (metropolis_accept(d, minus_beta, rng, exp_of)) apply_flip(spins, n, k, d, e, best);
    }
    energy = e;
}

// One sweep of a dense chain that evaluates the proposals of W consecutive
// spins together, as if none of them flips. Proposals are then decided in
// order, each with exactly the draws of metropolis_sweep; at the first
// accepted flip the remaining look-ahead values are stale and are discarded,
// and the next block starts after the flipped spin. Results equal those of
// metropolis_sweep; the gain is largest where flips are rare (cold chains).
// `mirror` holds the chain's spins as +-1.0 and is kept in step.
template <class Best>
inline void metropolis_sweep_ahead(const DenseFlipCost& flip_cost, spin_t* spins, double* mirror, std::size_t n,
                                   double beta, Rng& rng, ExpCache& exp_of, double& energy, Best& best) {
    constexpr std::size_t W = DenseFlipCost::lookahead;
    const double minus_beta = -beta;
    double e = energy;
    double d[W];
    std::size_t k = 0;
    while (k < n) {
        std::size_t block;
        if (k + W <= n) {
            flip_cost.model->flip_costs_ahead<W>(mirror, k, d);
            block = W;
        } else {
            d[0] = flip_cost(spins, k);
            block = 1;
        }
        std::size_t l = 0;
        while (l < block) {
            const std::size_t i = k + l++;
            if (metropolis_accept(d[i - k], minus_beta, rng, exp_of)) {
                apply_flip(spins, n, i, d[i - k], e, best);
                mirror[i] = -mirror[i];
                break;
            }
        }
        k += l;
    }
    energy = e;
}

// One sweep of a sparse chain with remembered local fields: a proposal costs
// O(1) while its neighbourhood is unchanged, and an accepted flip marks the
// fields of its neighbours for recomputation. The changes, and so the whole
// run, are those of metropolis_sweep.
template <class Best>
inline void metropolis_sweep_memo(const SparseFlipCost& flip_cost, spin_t* spins, std::size_t n, double beta,
                                  Rng& rng, ExpCache& exp_of, double& energy, Best& best, SparseFlipCost::Memo& memo) {
    const SparseIsing& model = *flip_cost.model;
    double* field = memo.field.data();
    std::uint8_t* stale = memo.stale.data();
    const double minus_beta = -beta;
    double e = energy;
    for (std::size_t k = 0; k < n; ++k) {
        if (stale[k]) {
            field[k] = model.local_field(spins, k);
            stale[k] = 0;
        }
        const double d = flip_cost_from_field(spins[k], field[k]);
        if (metropolis_accept(d, minus_beta, rng, exp_of)) {
            apply_flip(spins, n, k, d, e, best);
            for (const SparseIsing::Neighbor& nb : model.adjacency[k]) stale[nb.index] = 1;
        }
    }
    energy = e;
}

// One sweep of a chain whose fields are maintained (MaintainedFieldCost).
template <class Model, class Best>
inline void metropolis_sweep_fields(const Model& model, spin_t* spins, std::size_t n, double beta, Rng& rng,
                                    ExpCache& exp_of, double& energy, Best& best, double* field) {
    const double minus_beta = -beta;
    double e = energy;
    for (std::size_t k = 0; k < n; ++k) {
        const double d = flip_cost_from_field(spins[k], field[k]);
        if (metropolis_accept(d, minus_beta, rng, exp_of)) {
            const spin_t old = spins[k];
            apply_flip(spins, n, k, d, e, best);
            model.add_flip_to_fields(field, k, old);
        }
    }
    energy = e;
}

// `sweeps` Metropolis sweeps of one chain by the fastest exact procedure for
// the source; `memo` belongs to the chain's configuration. A stop of the run
// is noticed before every sweep, so it never leaves a sweep half done.
template <class FlipCost, class Best>
inline void chain_sweeps(const FlipCost& flip_cost, spin_t* spins, std::size_t n, double beta, std::size_t sweeps,
                         Rng& rng, ExpCache& exp_of, double& energy, Best& best, typename FlipCost::Memo& memo) {
    if constexpr (std::is_same_v<FlipCost, DenseFlipCost>) {
        double* mirror = memo.mirror.data();
        for (std::size_t j = 0; j < n; ++j) mirror[j] = static_cast<double>(spins[j]);
        for (std::size_t t = 0; t < sweeps; ++t) {
            poll_stop();
            metropolis_sweep_ahead(flip_cost, spins, mirror, n, beta, rng, exp_of, energy, best);
        }
    } else if constexpr (maintains_fields<FlipCost>) {
        const auto& model = *flip_cost.model;
        if (!memo.current) {
            for (std::size_t k = 0; k < n; ++k) memo.field[k] = model.local_field(spins, k);
            memo.current = true;
        }
        for (std::size_t t = 0; t < sweeps; ++t) {
            poll_stop();
            metropolis_sweep_fields(model, spins, n, beta, rng, exp_of, energy, best, memo.field.data());
        }
    } else if constexpr (std::is_same_v<FlipCost, SparseFlipCost>) {
        for (std::size_t t = 0; t < sweeps; ++t) {
            poll_stop();
            metropolis_sweep_memo(flip_cost, spins, n, beta, rng, exp_of, energy, best, memo);
        }
    } else {
        (void)memo;
        for (std::size_t t = 0; t < sweeps; ++t) {
            poll_stop();
            metropolis_sweep(flip_cost, spins, n, beta, rng, exp_of, energy, best);
        }
    }
}

// Whether a flip-cost source can advance several chains in lockstep.
template <class FlipCost, class = void>
struct HasLockstep : std::false_type {};
template <class FlipCost>
struct HasLockstep<FlipCost, std::void_t<decltype(FlipCost::lockstep_widths)>> : std::true_type {};

// One independent chain as seen by a lockstep sweep.
struct ChainLane {
    spin_t* spins;
    Rng* rng;
    ExpCache* exp_of;
    double* energy;
    ChainBest* best;
};

// W chains each do exactly the sweeps metropolis_sweep would do, with the
// spin proposals interleaved: the costs of spin k in all W chains are computed
// together, then each chain decides with its own generator. Every chain's
// operations and draws are unchanged, so its result is too. `scratch` holds
// n*W doubles: the chains' spins as +-1.0, interleaved by spin.
template <std::size_t W, class FlipCost>
inline void metropolis_sweeps_lockstep(const FlipCost& flip_cost, const ChainLane* lanes, std::size_t n, double beta,
                                       std::size_t sweeps, double* scratch) {
    const double minus_beta = -beta;
    double e[W];
    for (std::size_t l = 0; l < W; ++l) {
        e[l] = *lanes[l].energy;
        for (std::size_t j = 0; j < n; ++j) scratch[j * W + l] = static_cast<double>(lanes[l].spins[j]);
    }
    double d[W];
    for (std::size_t sweep = 0; sweep < sweeps; ++sweep) {
        poll_stop();
        for (std::size_t k = 0; k < n; ++k) {
            flip_cost.template costs<W>(scratch, k, d);
            for (std::size_t l = 0; l < W; ++l) {
                const ChainLane& lane = lanes[l];
                if (metropolis_accept(d[l], minus_beta, *lane.rng, *lane.exp_of)) {
                    apply_flip(lane.spins, n, k, d[l], e[l], *lane.best);
                    scratch[k * W + l] = -scratch[k * W + l];
                }
            }
        }
    }
    for (std::size_t l = 0; l < W; ++l) *lanes[l].energy = e[l];
}

}  // namespace dravena
