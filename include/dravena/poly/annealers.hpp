#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dravena/core/interrupt.hpp"
#include "dravena/core/random.hpp"
#include "dravena/poly/models.hpp"

namespace dravena {

// What a chain of each model holds per variable: a spin, or the case of a
// discrete variable.
template <class Model>
struct ModelValue;
template <>
struct ModelValue<PolyIsing> {
    using type = spin_t;
};
template <>
struct ModelValue<DiscreteModel> {
    using type = std::int32_t;
};

// The outcome of a run of many chains (replicas, or ladders of rungs), one row
// of `size` values per read, row after row. Energies are exact: recomputed
// from the model on the returned states.
template <class Value>
struct PolyRunResult {
    std::size_t reads = 0;
    std::size_t size = 0;
    std::vector<Value> final_states;  // where each read stopped
    std::vector<double> final_energies;
    std::vector<Value> best_states;  // the lowest energy each read met at a step's end
    std::vector<double> best_energies;
    // Mean over the reads of the current energy after each step (a ladder's
    // coldest rung), for the steps every read completed.
    std::vector<double> average_energy_trace;
    // Ladders only: per neighbouring pair of rungs (k, k + 1), accepted over
    // attempted exchanges, summed over the ladders.
    std::vector<double> swap_acceptance;
};

// Independent annealing chains over one schedule of betas, spread over the
// threads. Start states (drawn from the master generator, or the user's) and
// one seed per chain are fixed before any parallel work, so a seeded run does
// not depend on the thread count. A spin chain proposes single flips in index
// order; a discrete chain proposes, for each variable in turn, a move of its
// hot case to another case drawn uniformly (a symmetric proposal, so the
// Metropolis rule leaves the Boltzmann distribution invariant).
template <class Model>
class PolyReplicaAnnealer {
public:
    using Value = typename ModelValue<Model>::type;

    std::shared_ptr<const Model> model;
    std::vector<double> betas;
    std::size_t replicas;
    // Discrete models: the share of proposals that exchange the cases of two
    // variables (see set_swap_fraction).
    double swap_fraction = 0.0;
    Rng rng;
    RunMutex run_mutex;
    // Empty (random starts), one state for every replica, or one per replica,
    // row after row.
    std::vector<Value> initial_states;

    PolyReplicaAnnealer(std::shared_ptr<const Model> model, std::vector<double> betas, std::size_t replicas);

    void set_seed(std::uint64_t seed);
    void set_initial_states(std::vector<Value> states);
    void clear_initial_states();
    // Discrete models only: each variable's turn, with probability `fraction`,
    // proposes to exchange its case with that of another variable drawn
    // uniformly (refused when either case does not exist for the other),
    // instead of moving its own case. Both proposals are symmetric, so the
    // Boltzmann distribution stays invariant; exchanges keep how often each
    // case is taken, so a permutation stays one (assignment problems, whose
    // columns would otherwise be penalties that single moves must cross).
    void set_swap_fraction(double fraction);
    PolyRunResult<Value> run(std::size_t sweeps_per_beta);
};

// Replica exchange: `ladders` independent ladders over one fixed set of betas
// (any order), spread over the threads; every rung sweeps sweeps_per_step
// times per step, then neighbouring rungs in the given order try to exchange
// their configurations every swap_interval steps. A read is a ladder: its
// final state is the one its coldest rung holds at the end.
template <class Model>
class PolyParallelTemperingAnnealer {
public:
    using Value = typename ModelValue<Model>::type;

    std::shared_ptr<const Model> model;
    std::vector<double> betas;
    std::size_t ladders;
    double swap_fraction = 0.0;  // as PolyReplicaAnnealer's
    Rng rng;
    RunMutex run_mutex;
    // Empty, one state for every rung of every ladder, or one per ladder
    // (every rung of that ladder starts from it).
    std::vector<Value> initial_states;

    PolyParallelTemperingAnnealer(std::shared_ptr<const Model> model, std::vector<double> betas, std::size_t ladders);

    void set_seed(std::uint64_t seed);
    void set_initial_states(std::vector<Value> states);
    void clear_initial_states();
    void set_swap_fraction(double fraction);
    PolyRunResult<Value> run(std::size_t sweeps_per_step, std::size_t steps, std::size_t swap_interval = 1);
};

extern template class PolyReplicaAnnealer<PolyIsing>;
extern template class PolyReplicaAnnealer<DiscreteModel>;
extern template class PolyParallelTemperingAnnealer<PolyIsing>;
extern template class PolyParallelTemperingAnnealer<DiscreteModel>;

}  // namespace dravena
