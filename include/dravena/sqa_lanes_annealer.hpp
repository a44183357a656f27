#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dravena/backend.hpp"
#include "dravena/core/interrupt.hpp"
#include "dravena/core/random.hpp"
#include "dravena/hamiltonian.hpp"
#include "dravena/schedule.hpp"
#include "dravena/sqa_results.hpp"

namespace dravena {

// Simulated quantum annealing with the slice sweeps in vector lanes: the
// moves and the Trotter action of SQAAnnealer (slice and world-line sweeps)
// on R replicas of P slices, each replica's ring cut into up to eight lanes
// of consecutive slices that are swept side by side (eight lanes of two
// slices at P = 16, of four at P = 32; P = 8 fills four lanes). It draws its
// own random stream (a xoshiro256+ generator in each lane), so its seeded
// results differ from SQAAnnealer's, but a seed fixes a run bit for bit
// whatever the thread count and whichever form runs it: `form` "auto" takes
// the AVX-512 form where the processor has it, "portable" the element-wise
// form that gives the same bits everywhere, "avx512" insists on the vector
// form.
//
// Slice energies are kept by the changes of the moves; the best record takes
// the exact energy (the model's own) of the slice that looks lowest, and
// fields and energies are summed afresh every kRefreshPoints points, so that
// their rounding never accumulates.
class SQALanesAnnealer {
public:
    static constexpr std::size_t kRefreshPoints = 64;

    std::shared_ptr<Backend> backend;
    SQASchedule schedule;
    std::size_t trotter_slices;
    std::size_t replicas;
    Rng rng;  // master generator; its stream continues across runs
    RunMutex run_mutex;
    std::vector<State> initial_states;  // as SQAAnnealer's: one for all replicas or one per replica
    std::string form = "auto";

    SQALanesAnnealer(std::shared_ptr<Backend> backend, SQASchedule schedule, std::size_t trotter_slices,
                     std::size_t replicas);
    SQALanesAnnealer(const Hamiltonian& hamiltonian, SQASchedule schedule, std::size_t trotter_slices,
                     std::size_t replicas);

    void set_seed(std::uint64_t seed);
    void set_initial_states(std::vector<State> states);
    void clear_initial_states();

    // The lanes a replica of this many slices fills.
    static std::size_t live_lanes(std::size_t slices);
    // Whether this processor runs the AVX-512 form.
    static bool vector_form_available();

    SQAResult run(std::size_t sweeps_per_beta, std::size_t worldline_sweeps);
};

}  // namespace dravena
