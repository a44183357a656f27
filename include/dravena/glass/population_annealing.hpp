#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "dravena/core/interrupt.hpp"
#include "dravena/core/random.hpp"
#include "dravena/glass/replica.hpp"
#include "dravena/hamiltonian.hpp"
#include "dravena/state.hpp"

namespace dravena {

struct PopulationAnnealingResult {
    std::vector<State> final_states;  // the population at the last beta reached
    std::vector<double> final_energies;
    std::vector<std::size_t> families;  // per final replica: the start replica it descends from
    State best_state;
    double best_energy = std::numeric_limits<double>::infinity();
    // Per beta reached: ln Z(beta) (from ln Z(betas[0]) = n ln 2 - betas[0] c,
    // exact when betas[0] = 0), the population's mean energy (an estimate of
    // the Boltzmann average there), and the family measure rho_t = R sum_f
    // nu_f^2 (nu_f: the fraction of the population in family f; 1 while every
    // replica is its own family, R when one family took over).
    std::vector<double> log_partition;
    std::vector<double> mean_energy;
    std::vector<double> rho_t;
    std::size_t steps_done = 0;  // betas reached
    // The run ends after the step in which the best energy reaches target_energy.
    std::size_t target_step = 0;
};

// Population annealing (Hukushima and Iba 2003; Machta, PRE 82, 026704
// (2010)): a population of R replicas carried through an increasing ladder of
// betas. At each new beta the replicas are reweighted by exp(-(beta' - beta)
// E), the mean weight multiplies the partition function, the population is
// resampled to R by systematic resampling in proportion to the weights, and
// every replica makes sweeps_per_step Metropolis sweeps at the new beta.
// Replicas are spread over the threads, each with a generator seeded from the
// master at every beta; the resampling is drawn on the calling thread, so a
// seeded run does not depend on the number of threads.
class PopulationAnnealer {
public:
    std::shared_ptr<const Hamiltonian> model;
    glass::CouplingGraph graph;
    std::vector<double> betas;  // non-decreasing
    std::size_t population;
    double target_energy = -std::numeric_limits<double>::infinity();
    Rng rng;
    RunMutex run_mutex;

    PopulationAnnealer(std::shared_ptr<const Hamiltonian> model, std::vector<double> betas, std::size_t population);

    void set_seed(std::uint64_t seed);
    PopulationAnnealingResult run(std::size_t sweeps_per_step);
};

}  // namespace dravena
