/*
 * Exposes the two catalyst annealers, their result records and the catalyst names to Python. A
 * constructor turns the model and the backend name into an evaluator, parses the catalyst name and
 * builds the annealer from both; run then hands back a result record by value, whose states Python
 * sees as views and whose number traces it sees as lists. The set_seed and run of an annealer
 * share its run_mutex, because run gives up the interpreter lock and other Python threads can
 * reach the same object meanwhile.
 */
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "dravena/catalyst.hpp"
#include "dravena/catalyst_results.hpp"
#include "dravena/schedule.hpp"
#include "dravena/sqa_catalyst_annealer.hpp"
#include "dravena/sqa_pt_catalyst_annealer.hpp"
#include "guards.hpp"
#include "initial_states.hpp"
#include "pickling.hpp"
#include "registration.hpp"

namespace dravena::python {

// Must run once per interpreter: pybind11 refuses to register the same C++ type a second time.
void register_catalyst(py::module_& m) {
    // The two vectors of numbers have different lengths: a schedule of 100 points with
    // opt_iterations = 8 gives 8 entries in energy_trace and 100 in catalyst. reference_internal
    // keeps the result alive for as long as Python holds best_state, which points into it.
    py::classh<SQACatalystResult>(m, "SQACatalystResult", "Outcome of SQACatalystAnnealer.run.")
        .def_property_readonly("best_state", member_view(&SQACatalystResult::best_state),
                               py::return_value_policy::reference_internal,
                               "The lowest-energy slice seen in any sampling pass.")
        .def_readonly("best_energy", &SQACatalystResult::best_energy, "Its problem energy.")
        .def_readonly("energy_trace", &SQACatalystResult::energy_trace,
                      "Lowest sampled slice energy of each optimisation iteration.")
        .def_readonly("catalyst", &SQACatalystResult::catalyst,
                      "Learned catalyst strength of each schedule point (the first and the last are 0).")
        .def(record_pickle<SQACatalystResult>(
                 [](auto& r) { return std::tie(r.best_state, r.best_energy, r.energy_trace, r.catalyst); }),
             pickled_doc);

    // The class object is kept in a variable because def_initial_states adds to it below. In
    // keep_alive<1, 2>, 1 is the new annealer and 2 its first argument, so the Python model object
    // lives at least as long as the annealer. The schedule has no such tie and depends on being
    // copied. none(false) turns None away before the lambda runs.
    auto catalyst_annealer =
        py::classh<SQACatalystAnnealer>(
            m, "SQACatalystAnnealer",
            "Simulated quantum annealing with a catalyst term lambda_t * U added to every Trotter slice, its "
            "strength at each schedule point learned over opt_iterations complete anneals from the sampled "
            "covariance of U and the energy. catalyst_type: none, linear, staggered, product or mean_field.")
            .def(py::init([](std::shared_ptr<const Hamiltonian> hamiltonian, const SQASchedule& schedule,
                             std::size_t trotter_slices, std::size_t replicas, const std::string& backend,
                             const std::string& catalyst_type) {
                     // A statement of its own, so the backend is resolved before the catalyst name
                     // is parsed: if both are wrong, the error from backend_for is the one raised.
                     auto evaluator = backend_for(backend, std::move(hamiltonian));
                     return std::make_shared<SQACatalystAnnealer>(std::move(evaluator), schedule, trotter_slices,
                                                                  replicas, parse_catalyst_type(catalyst_type));
                 }),
                 py::arg("hamiltonian").none(false), py::arg("schedule").none(false), py::arg("trotter_slices"),
                 py::arg("replicas") = 1, py::arg("backend") = "cpu", py::arg("catalyst_type") = "linear",
                 py::keep_alive<1, 2>(), "The schedule is copied; the model is shared with the annealer.")
            .def(
                "set_seed",
                [](SQACatalystAnnealer& self, std::uint64_t seed) {
                    // Takes the same mutex as run, so a reseed from another Python thread does not
                    // change the generator in the middle of a run.
                    with_turn(self.run_mutex, [&] { self.set_seed(seed); });
                },
                "Reseed the master generator: the next run repeats exactly.")
            .def(
                "run",
                [](SQACatalystAnnealer& self, std::size_t sweeps_per_beta, std::size_t worldline_sweeps,
                   std::size_t cluster_sweeps, std::size_t opt_iterations, std::size_t samples_per_step,
                   double learning_rate, std::size_t continuous_time_slices) {
                    // By now the arguments are plain C++ numbers, so the call needs nothing from
                    // the interpreter while its lock is released. The lambda captures them by
                    // reference, so it must finish before run_released returns.
                    return run_released(self.run_mutex, [&] {
                        // Six of the seven arguments are std::size_t, so two of them swapped would
                        // still compile; keep this order, the lambda's parameters and the py::arg
                        // list in step. With trotter_slices = 32, continuous_time_slices = 64 runs
                        // 64 slices, while 16 or the default 0 leaves 32.
                        return self.run(sweeps_per_beta, worldline_sweeps, cluster_sweeps, opt_iterations,
                                        samples_per_step, learning_rate, continuous_time_slices);
                    });
                },
                py::arg("sweeps_per_beta"), py::arg("worldline_sweeps"), py::arg("cluster_sweeps") = 0,
                py::arg("opt_iterations") = 8, py::arg("samples_per_step") = 16, py::arg("learning_rate") = 0.1,
                py::arg("continuous_time_slices") = 0,
                "Run opt_iterations anneals, learning the strengths (without the interpreter lock; Ctrl-C stops it). "
                "continuous_time_slices above trotter_slices raises the slice count for this run. learning_rate must "
                "be finite, and a learned strength beyond 1e150 in magnitude (or not finite) stops the run with "
                "ValueError.");
    def_initial_states<SQACatalystAnnealer>(
        catalyst_annealer, "replica",
        "Every Trotter slice of a replica starts from a copy of its State, in every optimisation iteration.");

    // The getter of final_states takes the Python object, not a C++ reference, because the views
    // it returns point into that object and need it as their owner.
    py::classh<SQAPTCatalystResult>(m, "SQAPTCatalystResult", "Outcome of SQAPTCatalystAnnealer.run.")
        .def_property_readonly(
            "final_states",
            [](const py::object& self) { return element_views(self, &SQAPTCatalystResult::final_states); },
            "Lowest-energy slice of each slot's configuration at the end (a new list of views into this result).")
        .def_readonly("final_energies", &SQAPTCatalystResult::final_energies, "Their energies.")
        .def_property_readonly("best_state", member_view(&SQAPTCatalystResult::best_state),
                               py::return_value_policy::reference_internal, "The lowest-energy slice seen.")
        .def_readonly("best_energy", &SQAPTCatalystResult::best_energy, "Its energy.")
        .def_readonly("average_energy_trace", &SQAPTCatalystResult::average_energy_trace,
                      "Mean over slots of each configuration's lowest slice energy, per step.")
        .def_readonly("swap_acceptance_trace", &SQAPTCatalystResult::swap_acceptance_trace,
                      "Accepted / attempted exchanges in each step (0 in steps without exchanges).")
        .def_readonly("catalyst", &SQAPTCatalystResult::catalyst,
                      "Learned catalyst strength of each slot (the first and the last are 0).")
        .def(record_pickle<SQAPTCatalystResult>([](auto& r) {
                 // With auto& the same lambda can bind a const record to be saved or a mutable one
                 // to be filled. A field added to the result belongs in this tie too, or it would
                 // be lost in a pickle round trip.
                 return std::tie(r.final_states, r.final_energies, r.best_state, r.best_energy, r.average_energy_trace,
                                 r.swap_acceptance_trace, r.catalyst);
             }),
             pickled_doc);

    auto tempering =
        py::classh<SQAPTCatalystAnnealer>(
            m, "SQAPTCatalystAnnealer",
            "Replica-exchange simulated quantum annealing over a ladder of (beta, gamma) slots with a catalyst term "
            "lambda_r * U in every slice; each inner slot learns its strength every opt_interval steps, and "
            "exchanges test the full path action, catalyst included. catalyst_type: none, linear, staggered, "
            "product or mean_field.")
            .def(py::init([](std::shared_ptr<const Hamiltonian> hamiltonian, std::vector<double> betas,
                             std::vector<double> gammas, std::size_t trotter_slices, const std::string& backend,
                             const std::string& catalyst_type) {
                     auto evaluator = backend_for(backend, std::move(hamiltonian));
                     // betas and gammas were taken by value, already converted from the Python
                     // sequences, so they can be moved on; later changes to the caller's lists do
                     // not reach the annealer.
                     return std::make_shared<SQAPTCatalystAnnealer>(std::move(evaluator), std::move(betas),
                                                                    std::move(gammas), trotter_slices,
                                                                    parse_catalyst_type(catalyst_type));
                 }),
                 py::arg("hamiltonian").none(false), py::arg("betas"), py::arg("gammas"), py::arg("trotter_slices"),
                 py::arg("backend") = "cpu", py::arg("catalyst_type") = "linear", py::keep_alive<1, 2>(),
                 "betas and gammas are copied; the model is shared with the annealer.")
            .def(
                "set_seed",
                [](SQAPTCatalystAnnealer& self, std::uint64_t seed) {
                    with_turn(self.run_mutex, [&] { self.set_seed(seed); });
                },
                "Reseed the master generator: the next run repeats exactly.")
            .def(
                "run",
                [](SQAPTCatalystAnnealer& self, std::size_t sweeps_per_step, std::size_t worldline_sweeps,
                   std::size_t steps, std::size_t swap_interval, std::size_t cluster_sweeps, std::size_t opt_interval,
                   double learning_rate, std::size_t continuous_time_slices) {
                    return run_released(self.run_mutex, [&] {
                        // The first six arguments share one type, and steps stands third here,
                        // after both sweep counts, so check the order against the lambda's
                        // parameters when adding one.
                        return self.run(sweeps_per_step, worldline_sweeps, steps, swap_interval, cluster_sweeps,
                                        opt_interval, learning_rate, continuous_time_slices);
                    });
                },
                py::arg("sweeps_per_step"), py::arg("worldline_sweeps"), py::arg("steps"), py::arg("swap_interval") = 1,
                py::arg("cluster_sweeps") = 0, py::arg("opt_interval") = 4, py::arg("learning_rate") = 0.1,
                py::arg("continuous_time_slices") = 0,
                "Run steps rounds of sweeps, samples, strength updates every opt_interval steps and exchanges every "
                "swap_interval steps (without the interpreter lock; Ctrl-C stops it). learning_rate must be finite, "
                "and a learned strength beyond 1e150 in magnitude (or not finite) stops the run with ValueError.");
    // A ladder of 4 slots takes either 1 state, used by every slot, or 4, one per slot; see
    // check_start_states.
    def_initial_states<SQAPTCatalystAnnealer>(
        tempering, "slot",
        "Every Trotter slice of a slot starts from a copy of its State, counted in the best as a random start is.");
}

// The names come straight from the C++ table, so a type added there shows up in Python without a
// change here.
void register_catalyst_types(py::module_& m) {
    // A tuple created with a size has empty entries until they are set, so the loop must fill each
    // index before Python code can see it.
    py::tuple names(CATALYST_TYPES.size());
    for (std::size_t v = 0; v < CATALYST_TYPES.size(); ++v) names[v] = py::str(std::string(CATALYST_TYPES[v]));
    // Published last: CPython refuses to set an item of a tuple that has more than one reference.
    m.attr("CATALYST_TYPES") = names;
}

}  // namespace dravena::python
