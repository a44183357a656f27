/*
 * Population annealing: a set of replicas is cooled together through a non-decreasing list of
 * betas. At each new beta the replicas are reweighted, resampled in proportion to their weights
 * and then swept, in that order, since the weights belong to the energies reached at the previous
 * beta. The same weights build up a running estimate of ln Z, and a family number copied along
 * with each replica tells which start replica it descends from. Random draws on the master
 * generator happen serially; sweeps use one generator per slot.
 */
#include "dravena/glass/population_annealing.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "dravena/core/metropolis.hpp"
#include "dravena/core/parallel.hpp"
#include "dravena/schedule.hpp"

namespace dravena {

PopulationAnnealer::PopulationAnnealer(std::shared_ptr<const Hamiltonian> model_, std::vector<double> betas_,
                                       std::size_t population_)
    : model(std::move(model_)), betas(std::move(betas_)), population(population_) {
    rng.seed(device_seed());
    if (!model) throw std::invalid_argument("PopulationAnnealer requires a model.");
    if (betas.empty()) throw std::invalid_argument("Population annealing requires at least one beta.");
    // Non-decreasing betas keep dbeta >= 0, on which the bound of the resampling weights rests.
    // Repeated values are allowed: dbeta = 0 gives every replica weight 1 and leaves ln Z
    // unchanged.
    for (std::size_t k = 0; k < betas.size(); ++k) {
        if (!std::isfinite(betas[k]) || betas[k] < 0.0)
            throw std::invalid_argument("Population annealing betas must be finite and >= 0.");
        if (k > 0 && betas[k] < betas[k - 1])
            throw std::invalid_argument("Population annealing betas must not decrease.");
    }
    if (population == 0) throw std::invalid_argument("population must be > 0.");
    graph = glass::CouplingGraph::from(*model);
}

void PopulationAnnealer::set_seed(std::uint64_t seed) { rng.seed(seed); }

PopulationAnnealingResult PopulationAnnealer::run(std::size_t sweeps_per_step) {
    const std::size_t n = graph.n;
    const std::size_t R = population;

    std::vector<glass::Replica> reps(R), next(R);
    std::vector<std::size_t> family(R), next_family(R);
    for (std::size_t k = 0; k < R; ++k) {
        reps[k].spins.resize(n);
        for (spin_t& s : reps[k].spins) s = draw_spin(rng);
        reps[k].reset(graph, *model);
        family[k] = k;
    }
    std::vector<FastRng> slot_rng(R);
    ExpCache exp_of;  // for the steps run on the calling thread
    std::vector<double> weights(R);
    std::vector<std::size_t> family_count(R);

    PopulationAnnealingResult result;
    // Random spins are the exact sample at beta = 0, where Z = 2^n e^{-0 c}:
    // ln Z at the first beta is exact only when it is 0; later ones are exact
    // in the limit of a large population.
    const double offset = model->energy(std::vector<spin_t>(n, spin_t{1}).data(), n) - [&] {
        // The offset c alone: the energy of all +1 minus its fields' and couplings' part.
        double e = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            e += graph.h[i];
            // A coupling is stored in the rows of both its spins; taking only index > i counts it
            // once.
            for (std::uint32_t x = graph.begin[i]; x < graph.begin[i + 1]; ++x)
                if (graph.index[x] > i) e += graph.value[x];
        }
        return e;
    }();
    double log_z = static_cast<double>(n) * std::numbers::ln2 - betas[0] * offset;

    auto sweep_all = [&](double beta) {
        // Slots are seeded afresh before each round of sweeps. Copies made by resampling start out
        // identical and drift apart only because their slots draw different numbers.
        for (FastRng& g : slot_rng) g = FastRng(rng());
        const double work = static_cast<double>(n) * static_cast<double>(R) * static_cast<double>(sweeps_per_step);
        // Small jobs stay on the calling thread. Both branches give slot k the same generator, so
        // the choice does not change which numbers it draws.
        if (work < glass::kParallelWork) {
            for (std::size_t k = 0; k < R; ++k)
                glass::metropolis_sweeps(graph, reps[k], beta, sweeps_per_step, slot_rng[k], exp_of);
            return;
        }
        for_each_replica_block(R, [&](std::size_t first, std::size_t end) {
            ExpCache block_exp;
            for (std::size_t k = first; k < end; ++k)
                glass::metropolis_sweeps(graph, reps[k], beta, sweeps_per_step, slot_rng[k], block_exp);
        });
    };
    auto record = [&](std::size_t step) {
        double sum = 0.0;
        for (const glass::Replica& r : reps) {
            sum += r.energy;
            if (r.energy < result.best_energy) {
                result.best_energy = r.energy;
                result.best_state.spins = r.spins;
            }
        }
        std::fill(family_count.begin(), family_count.end(), 0);
        for (const std::size_t f : family) ++family_count[f];
        double squares = 0.0;
        for (const std::size_t c : family_count) squares += static_cast<double>(c) * static_cast<double>(c);
        result.log_partition.push_back(log_z);
        result.mean_energy.push_back(sum / static_cast<double>(R));
        // Mean square family size: 1 while every start replica has one descendant, R when a single
        // family is left. With R = 4 and family sizes 2, 1, 1, 0 it is 6 / 4 = 1.5.
        result.rho_t.push_back(squares / static_cast<double>(R));
        result.steps_done = step;
    };

    sweep_all(betas[0]);
    record(1);
    // Step s works at betas[s - 1]. An early stop leaves the recorded series shorter than the list
    // of betas.
    for (std::size_t step = 2; step <= betas.size() && result.best_energy > target_energy; ++step) {
        if (finish_requested()) break;
        const double dbeta = betas[step - 1] - betas[step - 2];
        // Weights relative to the lowest energy, so that none overflows.
        double lowest = reps[0].energy;
        for (const glass::Replica& r : reps) lowest = std::min(lowest, r.energy);
        double total = 0.0;
        // The lowest replica has weight exactly 1 and no other exceeds it, so total is at least 1
        // and can be divided by.
        for (std::size_t k = 0; k < R; ++k) total += weights[k] = std::exp(-dbeta * (reps[k].energy - lowest));
        // The shift by the lowest energy is undone here. For dbeta = 0.5 and energies -4 and -2
        // the weights are 1 and 0.368, and ln(0.684) + 2 = 1.62, the same as ln((e^2 + e^1) / 2).
        log_z += std::log(total / static_cast<double>(R)) - dbeta * lowest;

        // Systematic resampling: R points u/R, (u+1)/R, ... on the cumulative
        // weights; replica k gets as many copies as points fall in its share.
        const double u = draw_uniform(rng);
        double cumulative = 0.0;
        std::size_t placed = 0;
        for (std::size_t k = 0; k < R && placed < R; ++k) {
            // The weights are scaled to sum to R. Shares 2.2, 0.9, 0.6 and 0.3 with u = 0.5 set
            // the points 0.5, 1.5, 2.5 and 3.5 against 2.2, 3.1, 3.7 and 4, which gives 2, 1, 1
            // and 0 copies.
            cumulative += weights[k] * static_cast<double>(R) / total;
            // Rounding can leave the cumulative sum just below R; the last replica reaches R
            // exactly, so no slot of next keeps an old replica.
            const double reach = k + 1 == R ? static_cast<double>(R) : cumulative;
            while (placed < R && static_cast<double>(placed) + u < reach) {
                // This must be a copy, not a move, because the same replica can fill several
                // slots.
                next[placed] = reps[k];
                next_family[placed] = family[k];
                ++placed;
            }
        }
        reps.swap(next);
        family.swap(next_family);
        sweep_all(betas[step - 1]);
        record(step);
    }
    if (result.best_energy <= target_energy) result.target_step = result.steps_done;

    result.best_energy = model->energy(result.best_state.spins.data(), n);
    result.families = family;
    for (glass::Replica& r : reps) {
        result.final_energies.push_back(model->energy(r.spins.data(), n));
        result.final_states.emplace_back();
        result.final_states.back().spins = std::move(r.spins);
    }
    return result;
}

}  // namespace dravena
