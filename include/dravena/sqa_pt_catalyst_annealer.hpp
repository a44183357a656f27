#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dravena/backend.hpp"
#include "dravena/catalyst.hpp"
#include "dravena/catalyst_results.hpp"
#include "dravena/core/interrupt.hpp"
#include "dravena/core/random.hpp"
#include "dravena/sqa_state.hpp"

namespace dravena {

// Replica-exchange simulated quantum annealing with a catalyst: one
// path-integral configuration per (beta, Gamma) slot, swept in parallel,
// sampled every step, and exchanged between neighbouring slots by a test on
// the full path action, catalyst included. Each slot learns its own strength
// every opt_interval steps; the strength stays with the slot when
// configurations move. The end slots keep strength 0.
class SQAPTCatalystAnnealer {
public:
    std::shared_ptr<Backend> backend;
    std::vector<double> betas;  // slot r runs at (betas[r], gammas[r])
    std::vector<double> gammas;
    std::size_t trotter_slices;
    CatalystType catalyst_type;
    Rng rng;             // master generator
    RunMutex run_mutex;  // held by callers that may run it from several threads
    // Starting states, used by every later run until cleared: one for every
    // slot or one per slot, each copied into all of its slot's slices.
    // Without them every slice starts from random spins; with them no start
    // spin is drawn, so the master generator's first output seeds slot 0.
    std::vector<State> initial_states;

    SQAPTCatalystAnnealer(std::shared_ptr<Backend> backend, std::vector<double> betas, std::vector<double> gammas,
                          std::size_t trotter_slices, CatalystType catalyst_type);
    // Non-owning: the caller keeps the model alive while the annealer exists.
    SQAPTCatalystAnnealer(const Hamiltonian& hamiltonian, std::vector<double> betas, std::vector<double> gammas,
                          std::size_t trotter_slices, CatalystType catalyst_type);

    void set_seed(std::uint64_t seed);
    void set_initial_states(std::vector<State> states);
    void clear_initial_states();
    double trotter_coupling(double beta, double gamma, std::size_t slices) const;

    SQAPTCatalystResult run(std::size_t sweeps_per_step, std::size_t worldline_sweeps, std::size_t steps,
                            std::size_t swap_interval, std::size_t cluster_sweeps, std::size_t opt_interval,
                            double learning_rate, std::size_t continuous_time_slices);
};

// Path action of replica 0 of x under (beta, gamma, lambda), the weight the
// exchange test compares: sigma * sum_k (E_k + lambda U_k) - J * (bonds around
// the ring), as fma(sigma, fma(sum U, lambda, sum E), -(J * bonds)). The
// catalyst sum is taken only for a nonzero strength (PRODUCT computes each
// slice's fields into `fields`, N doubles); `magnetization` holds the P slice
// magnetisations of x.
double catalyst_path_action(const Backend& backend, const Catalyst& catalyst, const SQAState& x,
                            const double* magnetization, double beta, double gamma, double lambda, double* fields);

}  // namespace dravena
