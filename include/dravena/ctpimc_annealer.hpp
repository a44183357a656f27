#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "dravena/ctpimc_results.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/core/interrupt.hpp"
#include "dravena/core/random.hpp"
#include "dravena/schedule.hpp"
#include "dravena/sparse_ising.hpp"
#include "dravena/state.hpp"

namespace dravena {

// Continuous-time path-integral annealing of an Ising model in a transverse
// field, one world-line engine (localPIMC) per read, in one of two modes
// (CTPIMCModelAnnealer, CTPIMCLatticeAnnealer) chosen by the constructor.
// The annealer owns the master generator, which both modes draw their read
// seeds (and the general mode its start spins) from.

// General mode: any dense or sparse model, copied into an edge list at
// construction, driven through a schedule of (beta, Gamma) pairs; reads run in
// parallel with seeds and start spins drawn beforehand, so a seeded result
// does not depend on the thread count.
class CTPIMCModelAnnealer {
public:
    struct Edge {
        std::size_t i;  // i < j
        std::size_t j;
        double value;
    };

    // 1: single-qubit updates; anything else: chain updates over blocks of
    // qubits_per_chain consecutive qubits.
    std::size_t qubits_per_update = 1;
    std::size_t qubits_per_chain = 1;
    std::size_t n = 0;
    std::vector<double> h;
    std::vector<Edge> edge_list;
    double offset = 0.0;
    SQASchedule schedule;
    std::optional<State> initial_state;

    CTPIMCModelAnnealer(const DenseIsing& ising, SQASchedule schedule, std::size_t qubits_per_update,
                        std::size_t qubits_per_chain);
    CTPIMCModelAnnealer(const SparseIsing& ising, SQASchedule schedule, std::size_t qubits_per_update,
                        std::size_t qubits_per_chain);

    // Every later read starts from a copy of this state.
    void set_initial_state(const State& state);
    // offset + sum_i h_i s_i + sum over the edge list of value s_i s_j.
    double energy_of(const std::vector<int>& spins) const;
    // The reads' seeds and start spins are drawn from rng.
    CTPIMCResult run_general(Rng& rng, std::size_t sweeps_per_beta, std::size_t reads) const;

private:
    void init_from_dense(const DenseIsing& ising);
    void init_from_sparse(const SparseIsing& ising);
    void check_general_arguments() const;
};

// Lattice mode: a fixed periodic triangular lattice of ferromagnetic chains
// sampled at one (beta, Gamma), reads run one after another.
class CTPIMCLatticeAnnealer {
public:
    int Lperiodic = 0;
    double inv_temp_over_J = 0.0;
    double gamma_over_J = 0.0;
    int initial_condition = 0;
    // As in the general mode.
    std::size_t qubits_per_update = 1;
    std::size_t qubits_per_chain = 1;

    CTPIMCLatticeAnnealer(int Lperiodic, double inv_temp_over_J, double gamma_over_J, int initial_condition,
                          std::size_t qubits_per_update, std::size_t qubits_per_chain);

    // The reads' seeds are drawn from rng.
    CTPIMCResult run_lattice(Rng& rng, std::size_t sweeps_per_beta, std::size_t reads) const;
};

class CTPIMCAnnealer {
public:
    using Edge = CTPIMCModelAnnealer::Edge;

    Rng rng;  // read seeds and random start spins; seeded before the mode is built
    std::variant<CTPIMCModelAnnealer, CTPIMCLatticeAnnealer> mode;
    RunMutex run_mutex;  // held by callers that may run it from several threads

    CTPIMCAnnealer(const DenseIsing& ising, SQASchedule schedule, std::size_t qubits_per_update,
                   std::size_t qubits_per_chain);
    CTPIMCAnnealer(const SparseIsing& ising, SQASchedule schedule, std::size_t qubits_per_update,
                   std::size_t qubits_per_chain);
    CTPIMCAnnealer(int Lperiodic, double inv_temp_over_J, double gamma_over_J, int initial_condition,
                   std::size_t qubits_per_update, std::size_t qubits_per_chain);

    bool lattice() const { return std::holds_alternative<CTPIMCLatticeAnnealer>(mode); }

    void set_seed(std::uint64_t seed);
    // Every later read of the general mode starts from a copy of this state.
    void set_initial_state(const State& state);
    // offset + sum_i h_i s_i + sum over the edge list of value s_i s_j.
    double energy_of(const std::vector<int>& spins) const;

    CTPIMCResult run(std::size_t sweeps_per_beta, std::size_t reads);
};

}  // namespace dravena
