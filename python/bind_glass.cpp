/*
 * Exposes two annealers for spin glasses to Python, replica exchange with cluster moves and
 * population annealing, together with their result objects. A model and a ladder of betas go in at
 * construction, options are set as attributes, and run hands back a separate result whose states
 * are read as views. The annealer's run_mutex orders its users: runs pass it to run_released and
 * work without the interpreter lock, while reseeding and option writes pass the same mutex to
 * with_turn. Each result class is registered before its annealer, so that pybind11 can show its
 * Python name in the signature of run.
 */
#include <pybind11/stl.h>

#include <memory>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "dravena/glass/cluster_tempering.hpp"
#include "dravena/glass/population_annealing.hpp"
#include "guards.hpp"
#include "initial_states.hpp"
#include "registration.hpp"

namespace dravena::python {

namespace {

// A read-write option of an annealer, set under its turn so that a run in
// progress keeps the value it started with.
template <class Annealer, class T>
auto turn_setter(T Annealer::* member) {
    // Capturing the pointer to member lets one template serve options of different types. pybind11
    // converts the Python value to T before this body starts, so a value of the wrong type raises
    // TypeError with the option and the mutex untouched.
    return [member](Annealer& self, T value) { with_turn(self.run_mutex, [&] { self.*member = value; }); };
}

// Its getter: runs only read the options, so a plain read is safe.
template <class Annealer, class T>
auto option_getter(T Annealer::* member) {
    // The deduced return type is a plain value, so Python receives a copy of the option and keeps
    // no reference into the annealer.
    return [member](const Annealer& self) { return self.*member; };
}

}  // namespace

// The constructors below take a Hamiltonian, which register_models registers. pybind11 looks that
// type up when it converts an argument, so it must be registered by the time an annealer is
// constructed.
void register_glass(py::module_& m) {
    // final_states takes self as a Python object because element_views builds its views on that
    // object, while best_state relies on reference_internal to keep the result alive as long as
    // the view. Rungs lie one after another in the flat lists: with 2 replicas per rung, replica 1
    // of rung 3 is entry 3 * 2 + 1 = 7. A ladder of 4 betas has 3 neighbouring pairs, hence 3 swap
    // acceptances.
    py::classh<ClusterTemperingResult>(m, "ClusterTemperingResult", "Outcome of ClusterTemperingAnnealer.run.")
        .def_property_readonly(
            "final_states",
            [](const py::object& self) { return element_views(self, &ClusterTemperingResult::final_states); },
            "Configuration of every replica at the end, replica r of rung k at k * replicas_per_rung + r (a new "
            "list of views into this result).")
        .def_readonly("final_energies", &ClusterTemperingResult::final_energies, "Their energies.")
        .def_property_readonly("best_state", member_view(&ClusterTemperingResult::best_state),
                               py::return_value_policy::reference_internal,
                               "Configuration of the lowest energy seen after any step.")
        .def_readonly("best_energy", &ClusterTemperingResult::best_energy, "Its energy.")
        .def_readonly("average_energy_trace", &ClusterTemperingResult::average_energy_trace,
                      "Mean energy over every replica after each step.")
        .def_readonly("swap_acceptance", &ClusterTemperingResult::swap_acceptance,
                      "Per neighbouring pair of rungs (k, k+1), the fraction of accepted exchanges.")
        .def_readonly("cluster_fraction", &ClusterTemperingResult::cluster_fraction,
                      "Per rung, the mean size of its clusters as a fraction of the spins (0 without moves).")
        .def_readonly("steps_done", &ClusterTemperingResult::steps_done, "Steps completed.")
        .def_readonly("target_step", &ClusterTemperingResult::target_step,
                      "The step after which the best energy reached target_energy (0: never).");

    // The class object is kept in a variable because def_initial_states adds further methods to it
    // after this chain. The ladder and the replica count are read-only, as they are fixed at
    // construction; the three options and the seed may change between runs.
    auto tempering =
        py::classh<ClusterTemperingAnnealer>(
            m, "ClusterTemperingAnnealer",
            "Replica exchange with isoenergetic cluster moves for sparse spin glasses: replicas_per_rung "
            "replicas at every beta; each step makes Metropolis sweeps of every replica, then at the rungs with "
            "beta >= cluster_beta cluster moves between pairs of replicas (the connected cluster of sites where "
            "the two differ, grown from a random such site over the couplings, flipped in both: the pair's energy "
            "is unchanged), then exchanges of neighbouring rungs. Rungs are spread over the OpenMP threads; a "
            "seeded result does not depend on their number.")
            .def(py::init([](std::shared_ptr<const Hamiltonian> hamiltonian, std::vector<double> betas,
                             std::size_t replicas_per_rung) {
                     // None is already refused by none(false), so a null pointer here means a
                     // Python object with no constructed model behind it. It has to be stopped
                     // before an annealer is built on it.
                     if (!hamiltonian) raise_uninitialised();
                     // The annealer shares ownership of the C++ model through this pointer.
                     // keep_alive<1, 2> additionally ties the Python object of the model (argument
                     // 2) to the annealer (argument 1), so the model outlives a caller that drops
                     // its own reference.
                     return std::make_shared<ClusterTemperingAnnealer>(std::move(hamiltonian), std::move(betas),
                                                                       replicas_per_rung);
                 }),
                 py::arg("hamiltonian").none(false), py::arg("betas"), py::arg("replicas_per_rung") = 2,
                 py::keep_alive<1, 2>())
            .def_readonly("betas", &ClusterTemperingAnnealer::betas, "The ladder.")
            .def_readonly("replicas_per_rung", &ClusterTemperingAnnealer::replicas_per_rung, "Replicas per rung.")
            .def_property("cluster_beta", option_getter(&ClusterTemperingAnnealer::cluster_beta),
                          turn_setter(&ClusterTemperingAnnealer::cluster_beta),
                          "Rungs with beta >= cluster_beta make cluster moves (default 0: every rung).")
            .def_property("cluster_moves", option_getter(&ClusterTemperingAnnealer::cluster_moves),
                          turn_setter(&ClusterTemperingAnnealer::cluster_moves),
                          "Cluster moves per pair of replicas per step (default 1).")
            .def_property("target_energy", option_getter(&ClusterTemperingAnnealer::target_energy),
                          turn_setter(&ClusterTemperingAnnealer::target_energy),
                          "A run ends after the step in which the best energy reaches this (default -inf).")
            .def(
                "set_seed",
                [](ClusterTemperingAnnealer& self, std::uint64_t seed) {
                    // Reseeding takes its turn like an option write, so the generator does not
                    // change in the middle of a run.
                    with_turn(self.run_mutex, [&] { self.set_seed(seed); });
                },
                "Reseed the master generator.")
            .def(
                "run",
                [](ClusterTemperingAnnealer& self, std::size_t sweeps_per_step, std::size_t steps) {
                    // The result is returned by value and becomes a Python object of its own, so a
                    // later run of the same annealer leaves earlier results as they were.
                    return run_released(self.run_mutex, [&] { return self.run(sweeps_per_step, steps); });
                },
                py::arg("sweeps_per_step"), py::arg("steps"),
                "Run steps rounds of sweeps_per_step sweeps per replica, cluster moves and exchanges (without the "
                "interpreter lock; Ctrl-C stops it).");
    // The last argument completes the documentation with this annealer's state order. With 2
    // replicas per rung, state 5 starts replica 1 of rung 2, the same order in which final_states
    // reports them.
    def_initial_states<ClusterTemperingAnnealer>(tempering, "replica",
                                                 "Replica r of rung k starts from state k * replicas_per_rung + r.");

    // The per-beta lists share one index, the position in the ladder. As an example of rho_t, 4
    // replicas descending from start replicas 0, 0, 0 and 1 have family fractions 0.75 and 0.25,
    // so rho_t = 4 * (0.5625 + 0.0625) = 2.5. For log_partition, 10 spins and betas[0] = 0 start
    // at 10 ln 2, about 6.93.
    py::classh<PopulationAnnealingResult>(m, "PopulationAnnealingResult", "Outcome of PopulationAnnealer.run.")
        .def_property_readonly(
            "final_states",
            [](const py::object& self) { return element_views(self, &PopulationAnnealingResult::final_states); },
            "The population at the last beta reached (a new list of views into this result).")
        .def_readonly("final_energies", &PopulationAnnealingResult::final_energies, "Their energies.")
        .def_readonly("families", &PopulationAnnealingResult::families,
                      "Per final replica, the index of the start replica it descends from.")
        .def_property_readonly("best_state", member_view(&PopulationAnnealingResult::best_state),
                               py::return_value_policy::reference_internal,
                               "Configuration of the lowest energy seen after any beta's sweeps.")
        .def_readonly("best_energy", &PopulationAnnealingResult::best_energy, "Its energy.")
        .def_readonly("log_partition", &PopulationAnnealingResult::log_partition,
                      "ln Z at each beta reached, from n ln 2 - betas[0] c at the first (exact when betas[0] is 0).")
        .def_readonly("mean_energy", &PopulationAnnealingResult::mean_energy,
                      "The population's mean energy at each beta reached.")
        .def_readonly("rho_t", &PopulationAnnealingResult::rho_t,
                      "R times the sum of the squared family fractions at each beta reached (1: every replica its "
                      "own family; R: one family).")
        .def_readonly("steps_done", &PopulationAnnealingResult::steps_done, "Betas reached.")
        .def_readonly("target_step", &PopulationAnnealingResult::target_step,
                      "The beta count after which the best energy reached target_energy (0: never).");

    // The number of steps is the length of the ladder, which is why run takes only the sweeps per
    // beta. target_energy can end a run earlier, and the per-beta lists then cover just the betas
    // reached. Ladder and population size are read-only after construction.
    py::classh<PopulationAnnealer>(
        m, "PopulationAnnealer",
        "Population annealing: a population of replicas carried up a non-decreasing ladder of betas; at each new "
        "beta the replicas are reweighted by their Boltzmann factor, the mean weight multiplies the partition "
        "function, the population is resampled (systematic resampling) and every replica makes Metropolis "
        "sweeps. Replicas are spread over the OpenMP threads; a seeded result does not depend on their number.")
        .def(py::init(
                 [](std::shared_ptr<const Hamiltonian> hamiltonian, std::vector<double> betas, std::size_t population) {
                     // Same guard as in the tempering constructor: none(false) handles None, this
                     // line an object without a model.
                     if (!hamiltonian) raise_uninitialised();
                     return std::make_shared<PopulationAnnealer>(std::move(hamiltonian), std::move(betas), population);
                 }),
             py::arg("hamiltonian").none(false), py::arg("betas"), py::arg("population"), py::keep_alive<1, 2>())
        .def_readonly("betas", &PopulationAnnealer::betas, "The ladder.")
        .def_readonly("population", &PopulationAnnealer::population, "Replicas in the population.")
        .def_property("target_energy", option_getter(&PopulationAnnealer::target_energy),
                      turn_setter(&PopulationAnnealer::target_energy),
                      "A run ends after the beta at which the best energy reaches this (default -inf).")
        .def(
            "set_seed",
            [](PopulationAnnealer& self, std::uint64_t seed) {
                // Waits for its turn on the mutex that run uses, as the option setter does.
                with_turn(self.run_mutex, [&] { self.set_seed(seed); });
            },
            "Reseed the master generator.")
        .def(
            "run",
            [](PopulationAnnealer& self, std::size_t sweeps_per_step) {
                // The closure captures by reference, which holds because run_released has to
                // finish the call before it can return the result.
                return run_released(self.run_mutex, [&] { return self.run(sweeps_per_step); });
            },
            py::arg("sweeps_per_step"),
            "Anneal the population through the ladder with sweeps_per_step sweeps per beta (without the "
            "interpreter lock; Ctrl-C stops it).");
}

}  // namespace dravena::python
