#pragma once

#include <concepts>
#include <cstddef>

#include "dravena/core/metropolis.hpp"
#include "dravena/core/random.hpp"
#include "dravena/state.hpp"

namespace dravena {

// Where the energy change of a single-spin flip comes from.
//
// A seeded classical run is fixed by its draws and by the energy change of
// every proposal, which must be the model's own delta_energy bit for bit. A
// cost source produces exactly those decisions and values, each in its own
// way: summed through the virtual backend, summed directly over dense rows,
// remembered until a neighbour flips, maintained after every flip where sums
// never round, or kept with a bound where they do. The moves (sweeps.hpp) are
// written once against this interface, the concept ClassicalCostSource:
//
//   struct Memo                      per-chain working memory; belongs to one
//                                    configuration and moves with it
//   start(memo, spins, minus_beta)   before a chain's sweeps at one beta
//   accept(memo, spins, k, minus_beta, rng, exp_of, d)
//                                    the Metropolis decision for spin k, with
//                                    exactly the draws of metropolis_accept on
//                                    the exact change; when accepted, d is set
//                                    to that exact change for the bookkeeping
//   flipped(memo, spins, k, old)     after spin k, which was old, flipped
//
// The acceptance decision is kept apart from the change used for the
// bookkeeping: it may be reached from other values than the exact change (a
// threshold per uphill step, a kept field and its error bound) as long as it
// is the decision the exact change would give. A source that declares
// settles_in_batches leaves d unset on acceptance and hands the exact changes
// of its accepted flips over later, in flip order (settle).
template <class Source>
concept ClassicalCostSource = requires(const Source& source, typename Source::Memo& memo, spin_t* spins, std::size_t k,
                                       double minus_beta, BlockRng& rng, ExpCache& exp_of, double& d, spin_t old) {
    { source.accept(memo, spins, k, minus_beta, rng, exp_of, d) } -> std::same_as<bool>;
    source.flipped(memo, spins, k, old);
    requires requires { source.start(memo, spins, minus_beta); } ||
                 requires { source.start(memo, spins, minus_beta, exp_of); };
};

// What a source may add to the interface, each used where it is declared:
//
// start(memo, spins, minus_beta, exp_of): the start that finds what the chain
// will need at this beta with the thread's exp() cache at hand.
template <class Source>
concept StartsWithExpCache =
    requires(const Source& source, typename Source::Memo& memo, spin_t* spins, double minus_beta, ExpCache& exp_of) {
        source.start(memo, spins, minus_beta, exp_of);
    };
// memo(n): a memo that needs more than the number of spins to be made.
template <class Source>
concept MakesItsMemo = requires(const Source& source, std::size_t n) {
    { source.memo(n) } -> std::same_as<typename Source::Memo>;
};
// lockstep_widths: chains of one model advance in lockstep groups of these
// widths (metropolis_sweeps_lockstep), with costs(W, ...) or, where declared,
// cost_blocks(W, ...) over a block of cost_block spins or run_costs(W, ...)
// over runs of at most longest_run spins.
template <class Source>
concept LockstepSource = ClassicalCostSource<Source> && requires { Source::lockstep_widths; };
template <class Source>
concept CostsByBlocks = requires { Source::cost_block; };
template <class Source>
concept CostsByRuns = requires { Source::longest_run; };
// lockstep_pays(width): whether a group of that width beats as many chains
// alone on this model (without it: always).
template <class Source>
concept JudgesLockstep = requires(const Source& source, std::size_t width) {
    { source.lockstep_pays(width) } -> std::same_as<bool>;
};

}  // namespace dravena
