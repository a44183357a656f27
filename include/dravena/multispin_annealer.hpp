#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dravena/backend.hpp"
#include "dravena/core/interrupt.hpp"
#include "dravena/core/tie_rule.hpp"
#include "dravena/core/memory.hpp"
#include "dravena/core/random.hpp"
#include "dravena/schedule.hpp"
#include "dravena/state.hpp"

namespace dravena {

// Outcome of MultiSpinAnnealer::run: one entry per read, kept in flat arrays
// (thousands of reads are the point of the annealer).
struct MultiSpinResult {
    std::size_t reads = 0;
    std::size_t n = 0;
    // Read r's best state at best_states[r * n .. r * n + n). The states are
    // sized without a fill: the run writes every row, from the threads that
    // ran its reads, where a fill would run before them on one thread.
    FilledVector<spin_t> best_states;
    // Its energy, as the model's own energy() gives it for that state.
    std::vector<double> best_energies;
    // Read r's state at the end of the run, laid out as best_states.
    FilledVector<spin_t> final_states;
    // The lowest of best_energies (ties: lowest read) and its state.
    State global_best_state;
    double global_best_energy = 0.0;
    // Energy averaged over reads after each beta.
    std::vector<double> average_energy_trace;
};

// Simulated annealing of many independent reads at once by multi-spin coding:
// bit b of word i holds spin i of read b, so one pass of 64-bit logic over the
// model takes 64 reads through one Metropolis step of spin i.
//
// Supported models: DenseIsing (symmetric) or SparseIsing whose couplings and
// fields are all integer multiples k * unit of one unit > 0 with
// |k| <= kMaxMultiple (the unit is found at construction: the largest value
// that divides every coefficient exactly, tried as the smallest magnitude
// divided by 1, 2, ..., kMaxMultiple), and where no spin carries more than
// kMaxUnitsPerSpin units of coupling and field in all. +-J spin glasses and
// unweighted Max-Cut are the intended class. Anything else is refused.
//
// Dynamics: sequential sweeps over the spins in index order, the Metropolis
// rule at each, exactly as ReplicaAnnealer's chains, from uniformly random
// start states. The energy change of a flip is 2 * unit * (D_i - 2 C_i), where
// D_i counts the units of spin i's couplings and field and C_i those of its
// unsatisfied ones; C_i is counted for 64 reads at once with bit-sliced
// adders. An uphill change of L steps is accepted with probability
// exp(-2 beta unit L). In the level scheme (see Decisions; the other schemes
// draw their Bernoulli bits the same way) that probability is held as a
// 64-bit threshold floor(p * 2^64): each read compares its own uniform 64-bit
// number with its threshold, bit by bit from the top, the bits of all reads drawn together as random words (bit b of
// each word belongs to read b) until every read of the block of four words
// advanced together is decided. A read's uniform is made of its own bits only
// (a decided read ignores the words drawn after its decision), so the reads of
// one word are independent; each word has its own generator (xoshiro256**),
// seeded from the master generator in word order before any parallel work, and
// blocks are fixed by word index, which makes a seeded result independent of
// the thread count. Reads start from the states given by set_initial_states
// instead, where there are any.
//
// Each read's best state is the lowest-energy state among its start state and
// the states it holds after each beta's sweeps (energies counted exactly in
// units); its reported energy is the model's energy() of that state.
class MultiSpinAnnealer {
public:
    static constexpr unsigned kMaxMultiple = 15;
    static constexpr unsigned kMaxUnitsPerSpin = 4095;

    // How the uphill moves of one beta are decided; both are exact (to the
    // 64 bits of a uniform) and give every read its own random bits.
    //   Levels: each read compares its own uniform with the threshold of its
    //     level, bit by bit; a round costs a mask per level, cheap when a spin
    //     has few distinct uphill changes (lattices, sparse graphs).
    //   Geometric: each read draws a geometric variable G, P(G >= m) = q^m
    //     (q = exp(-2 beta unit)), as about log2(levels) + 1 independent
    //     Bernoulli digits, and accepts an uphill change of m steps iff
    //     m <= G: a few draws whatever the number of levels.
    //   Powers: each read accepts iff it passes an independent Bernoulli event
    //     of probability q^(2^k) for each set bit k of its m: the same law
    //     with fewer draws than the geometric digits.
    //   Automatic: per beta, levels or powers, the cheaper by a count of
    //     operations (choose_decisions in the source).
    enum class Decisions { Automatic, Levels, Geometric, Powers };
    Decisions decisions = Decisions::Automatic;
    // How flips of exactly zero change are decided (see TieRule): Always, the
    // default, keeps the seeded results of earlier versions; Coin lets domain
    // walls meet, which rings and periodic chains need.
    TieRule tie_rule = TieRule::Always;

    std::shared_ptr<Backend> backend;
    AnnealSchedule schedule;
    std::size_t reads;
    // Empty: each read starts from random spins, drawn from its word's
    // generator. Else one state for every read or one per read; no start spin
    // is drawn then, so the reads' generators take other numbers for the
    // same seed.
    std::vector<State> initial_states;
    Rng rng;             // master generator
    RunMutex run_mutex;  // held by callers that may run it from several threads

    MultiSpinAnnealer(std::shared_ptr<Backend> backend, AnnealSchedule schedule, std::size_t reads);
    MultiSpinAnnealer(const Hamiltonian& hamiltonian, AnnealSchedule schedule, std::size_t reads);

    void set_seed(std::uint64_t seed);
    void set_initial_states(std::vector<State> states);
    void clear_initial_states();
    MultiSpinResult run(std::size_t sweeps_per_beta);

    // Every coupling and field is an integer multiple of it.
    double unit() const;

    // The model in units, built once at construction.
    struct Bonds;

private:
    void prepare();
    std::shared_ptr<const Bonds> bonds_;
};

}  // namespace dravena
