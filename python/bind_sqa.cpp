/*
 * Exposes the path-integral quantum annealers, their results and their observers to Python. Two
 * functions do the registering, one for parallel tempering and one for the schedule-driven
 * annealers with the observers. Each annealer is built from a model routed through backend_for,
 * takes its seed under run_mutex, and runs through run_released on the same mutex. Observers have
 * a mutex of their own, so their traces can be read while a run fills them. Results hand out
 * states as views and can be pickled field by field.
 */
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "dravena/schedule.hpp"
#include "dravena/sqa_annealer.hpp"
#include "dravena/sqa_lanes_annealer.hpp"
#include "dravena/sqa_observers.hpp"
#include "dravena/sqa_parallel_tempering.hpp"
#include "dravena/sqa_results.hpp"
#include "guards.hpp"
#include "initial_states.hpp"
#include "pickling.hpp"
#include "registration.hpp"

namespace dravena::python {

// The result class comes before the annealer so that the signature of run shows its Python name.
// Shares nothing with register_sqa but the helpers.
void register_sqa_parallel_tempering(py::module_& m) {
    // final_states builds a new list of views each time it is read, so code that loops over rungs
    // should fetch it once. The getter takes the Python object rather than the C++ reference
    // because the views need an owner to keep alive; reference_internal does the same for
    // best_state.
    py::classh<SQAParallelTemperingResult>(m, "SQAParallelTemperingResult",
                                           "Outcome of SQAParallelTemperingAnnealer.run.")
        .def_property_readonly(
            "final_states",
            [](const py::object& self) { return element_views(self, &SQAParallelTemperingResult::final_states); },
            "Lowest-energy slice of each rung's final configuration (a new list of views into this result).")
        .def_readonly("final_energies", &SQAParallelTemperingResult::final_energies, "Their energies.")
        .def_property_readonly("best_state", member_view(&SQAParallelTemperingResult::best_state),
                               py::return_value_policy::reference_internal,
                               "Lowest-energy slice seen at any check, the random start included.")
        .def_readonly("best_energy", &SQAParallelTemperingResult::best_energy, "Its energy.")
        .def_readonly("average_energy_trace", &SQAParallelTemperingResult::average_energy_trace,
                      "Mean over the rungs of each rung's lowest slice energy, after each step.")
        .def_readonly("swap_acceptance_trace", &SQAParallelTemperingResult::swap_acceptance_trace,
                      "Accepted / attempted exchanges in each step (0 in steps without an exchange pass).")
        .def(record_pickle<SQAParallelTemperingResult>([](auto& r) {
                 // Names the fields to pickle, in order. The auto& parameter lets the same lambda
                 // bind to a const result, giving const references, or to a mutable one, giving
                 // references that can be assigned. A new field of the result has to be added here
                 // to survive pickling.
                 return std::tie(r.final_states, r.final_energies, r.best_state, r.best_energy, r.average_energy_trace,
                                 r.swap_acceptance_trace);
             }),
             pickled_doc);

    // The class object is kept in a variable because def_initial_states adds further methods to it
    // below.
    auto tempering =
        py::classh<SQAParallelTemperingAnnealer>(
            m, "SQAParallelTemperingAnnealer",
            "Path-integral Monte Carlo at a fixed ladder of (beta, gamma) rungs, one configuration of trotter_slices "
            "slices per rung, with exchanges of neighbouring rungs by the Metropolis rule on the path-integral "
            "action. A seeded result does not depend on the number of threads.")
            .def(py::init([](std::shared_ptr<const Hamiltonian> hamiltonian, std::vector<double> betas,
                             std::vector<double> gammas, std::size_t trotter_slices, const std::string& backend) {
                     // Rungs pair the two lists by index: betas 0.5, 1.0 and gammas 2.0, 1.0 give
                     // rungs (0.5, 2.0) and (1.0, 1.0). Both lists are the annealer's own from
                     // here on, so later changes to the Python lists have no effect.
                     return std::make_shared<SQAParallelTemperingAnnealer>(backend_for(backend, std::move(hamiltonian)),
                                                                           std::move(betas), std::move(gammas),
                                                                           trotter_slices);
                 }),
                 py::arg("hamiltonian").none(false), py::arg("betas"), py::arg("gammas"), py::arg("trotter_slices"),
                 py::arg("backend") = "cpu", py::keep_alive<1, 2>(),
                 "Rung m runs at (betas[m], gammas[m]); the model is shared with the annealer.")
            .def(
                "set_seed",
                [](SQAParallelTemperingAnnealer& self, std::uint64_t seed) {
                    // Waits for its turn on run_mutex, the mutex that run below is given, so the
                    // generator is not reseeded in the middle of a run.
                    with_turn(self.run_mutex, [&] { self.set_seed(seed); });
                },
                "Reseed the master generator.")
            .def(
                "run",
                [](SQAParallelTemperingAnnealer& self, std::size_t sweeps_per_step, std::size_t worldline_sweeps,
                   std::size_t steps, std::size_t swap_interval, std::size_t cluster_sweeps,
                   std::size_t continuous_time_slices) {
                    // The arguments are captured by reference, which holds because the run is over
                    // before run_released returns its result. The order of the six counts matters:
                    // all are std::size_t, so a swapped pair would still compile.
                    return run_released(self.run_mutex, [&] {
                        return self.run(sweeps_per_step, worldline_sweeps, steps, swap_interval, cluster_sweeps,
                                        continuous_time_slices);
                    });
                },
                py::arg("sweeps_per_step"), py::arg("worldline_sweeps"), py::arg("steps"), py::arg("swap_interval") = 1,
                py::arg("cluster_sweeps") = 0, py::arg("continuous_time_slices") = 0,
                "Run steps rounds of sweeps on every rung, with an exchange pass every swap_interval steps (without "
                "the interpreter lock; Ctrl-C stops it). continuous_time_slices above trotter_slices raises the slice "
                "count of this "
                "run.");
    // The word rung fits this annealer into the shared helper's wording: here the unit that has a
    // start state is a rung, not a replica as in the annealers below.
    def_initial_states<SQAParallelTemperingAnnealer>(
        tempering, "rung",
        "Every Trotter slice of a rung starts from a copy of its State, counted in the best as a random start is.");
}

// Registers in dependency order: the observer base before the classes derived from it, and the
// observers and results before the annealers whose signatures mention them.
void register_sqa(py::module_& m) {
    // No constructor is bound, so Python cannot create a bare SQAObserver; it serves as the common
    // argument type of run. pybind11 refuses to register a derived class whose base is still
    // unknown, hence its place at the top.
    py::classh<SQAObserver>(m, "SQAObserver", "Base of the observers accepted by SQAAnnealer.run.");

    // The variable is named because the docstrings of its properties are filled in afterwards.
    py::enum_<SQASweepPhase> phase(m, "SQASweepPhase", "Kind of sweep reported to a sweep observer.");
    phase.value("SLICE", SQASweepPhase::SLICE, "Single-spin updates inside each slice.")
        .value("WORLDLINE", SQASweepPhase::WORLDLINE, "A spin negated in every slice at once.")
        .value("CLUSTER", SQASweepPhase::CLUSTER, "An imaginary-time cluster of one spin negated.");
    // The enumeration's own properties come without a docstring.
    const py::dict members = phase.attr("__dict__");
    // A class's __dict__ is a read-only proxy, and turning it into a py::dict makes a shallow
    // copy. The copy still holds the class's own property objects, so setting __doc__ on them
    // shows up in the class, whereas replacing an entry of the dict would not.
    members["name"].attr("__doc__") = "The member's name.";
    members["value"].attr("__doc__") = "The member's integer value.";

    // Each getter goes through locked_copy and hands Python a copy, so a trace fetched during a
    // run does not grow afterwards. Two traces read one after the other may differ in length if a
    // point was recorded in between.
    py::classh<SQAMetricsObserver, SQAObserver>(
        m, "SQAMetricsObserver",
        "Records the mean slice energy and the mean spin value of the whole state after every schedule point. "
        "Safe to read from another thread during a run.")
        .def(py::init<>())
        .def_property_readonly("energy_trace", locked_copy(&SQAMetricsObserver::energy_trace),
                               "Mean slice energy after each point.")
        .def_property_readonly("magnetization_trace", locked_copy(&SQAMetricsObserver::magnetization_trace),
                               "Signed mean spin value after each point.")
        .def("clear", &SQAMetricsObserver::clear, "Empty both traces.");

    using Trace = SQAStateTraceObserver;
    // Entry k of the per-record traces describes record k, while state_trace is one flat array.
    // With 2 replicas of 4 slices of 10 spins a record takes 80 entries, so record 1, replica 1,
    // slice 2, spin 3 is at 80 + 40 + 20 + 3 = 143. A small stride on a large model therefore
    // takes much memory.
    py::classh<Trace, SQAObserver>(
        m, "SQAStateTraceObserver",
        "Records position, phase, energies and a full copy of the path-integral state after every stride-th sweep "
        "of each phase. Passing it to SQAAnnealer.run makes the run report every sweep (replica by replica, on the "
        "calling thread). Safe to read from another thread during a run.")
        .def(py::init<>())
        .def_property(
            "stride", locked_copy(&Trace::stride),
            [](Trace& o, std::size_t stride) {
                // This is the observer's own mutex, not an annealer's run_mutex, so the stride can
                // be set while a run is under way. The calling thread waits here with the
                // interpreter lock held, so whoever holds this mutex must not wait for that lock,
                // or both would stall.
                const std::lock_guard<std::mutex> lock(o.mutex);
                // Stored as given, so reading the property returns 0 if 0 was set.
                o.stride = stride;
            },
            "Keep sweeps 0, stride, 2*stride, ... of each phase (0 or 1: every sweep).")
        .def_property_readonly("replicas", locked_copy(&Trace::replicas),
                               "Replica count of the recorded states (0 before the first record).")
        .def_property_readonly("slices", locked_copy(&Trace::slices),
                               "Slice count of the recorded states (0 before the first record).")
        .def_property_readonly("spins", locked_copy(&Trace::spins),
                               "Spin count of the recorded states (0 before the first record).")
        .def_property_readonly("step_trace", locked_copy(&Trace::step_trace), "Schedule point of each record.")
        .def_property_readonly("replica_trace", locked_copy(&Trace::replica_trace), "Replica of each record.")
        .def_property_readonly("sweep_trace", locked_copy(&Trace::sweep_trace),
                               "Sweep index within its phase of each record.")
        .def_property_readonly("phase_trace", locked_copy(&Trace::phase_trace),
                               "Phase of each record as an int: 0 slice, 1 world-line, 2 cluster.")
        .def_property_readonly("beta_trace", locked_copy(&Trace::beta_trace), "Beta of each record.")
        .def_property_readonly("gamma_trace", locked_copy(&Trace::gamma_trace), "Gamma of each record.")
        .def_property_readonly("avg_energy_trace", locked_copy(&Trace::avg_energy_trace),
                               "Mean slice energy over all replicas and slices at each record.")
        .def_property_readonly("replica_energy_trace", locked_copy(&Trace::replica_energy_trace),
                               "Each replica's mean slice energy at each record.")
        .def_property_readonly("state_trace", locked_copy(&Trace::state_trace),
                               "All spins at each record, flat in replica, slice, spin order.")
        .def("clear", &Trace::clear, "Empty every trace and forget the dimensions; stride is kept.");

    // Laid out like the parallel tempering result: states as views that keep the result alive,
    // energies as plain values. final_states and final_energies both have one entry per replica,
    // in the same order.
    py::classh<SQAResult>(m, "SQAResult", "Outcome of SQAAnnealer.run.")
        .def_property_readonly("best_state", member_view(&SQAResult::best_state),
                               py::return_value_policy::reference_internal,
                               "Lowest-energy slice seen at the end of any schedule point.")
        .def_readonly("best_energy", &SQAResult::best_energy, "Its energy.")
        .def_readonly("energy_trace", &SQAResult::energy_trace,
                      "Mean slice energy over all replicas and slices after each schedule point.")
        .def_property_readonly(
            "final_states", [](const py::object& self) { return element_views(self, &SQAResult::final_states); },
            "Lowest-energy slice of each replica's configuration where the run stopped (a new list of views into "
            "this result).")
        .def_readonly("final_energies", &SQAResult::final_energies, "Their energies.")
        .def(record_pickle<SQAResult>([](auto& r) {
                 // The fields come in a different order here than in SQAParallelTemperingResult.
                 // Changing the order changes the pickled layout, so pickles written before such a
                 // change would no longer match.
                 return std::tie(r.best_state, r.best_energy, r.energy_trace, r.final_states, r.final_energies);
             }),
             pickled_doc);

    // The class object is kept for def_initial_states further down.
    auto sqa =
        py::classh<SQAAnnealer>(
            m, "SQAAnnealer",
            "Simulated quantum annealing on the path-integral form of the transverse-field model: replicas of "
            "trotter_slices coupled slices swept through the (beta, gamma) points of an SQASchedule with slice, "
            "cluster and world-line sweeps. A seeded result does not depend on the number of threads.")
            .def(py::init([](std::shared_ptr<const Hamiltonian> hamiltonian, const SQASchedule& schedule,
                             std::size_t trotter_slices, std::size_t replicas, const std::string& backend) {
                     // The model and the schedule cannot be None here, because none(false) refuses
                     // it during argument conversion. The schedule comes in by const reference and
                     // is copied, so the Python object can be changed or dropped afterwards.
                     return std::make_shared<SQAAnnealer>(backend_for(backend, std::move(hamiltonian)), schedule,
                                                          trotter_slices, replicas);
                 }),
                 py::arg("hamiltonian").none(false), py::arg("schedule").none(false), py::arg("trotter_slices"),
                 py::arg("replicas") = 1, py::arg("backend") = "cpu", py::keep_alive<1, 2>(),
                 "The schedule is copied; the model is shared with the annealer.")
            .def(
                "set_seed",
                [](SQAAnnealer& self, std::uint64_t seed) { with_turn(self.run_mutex, [&] { self.set_seed(seed); }); },
                "Reseed the master generator: the next run repeats exactly.")
            .def(
                "run",
                [](SQAAnnealer& self, std::size_t sweeps_per_beta, std::size_t worldline_sweeps,
                   std::size_t cluster_sweeps, std::size_t continuous_time_slices,
                   std::shared_ptr<SQAObserver> observer) {
                    // observer is a shared_ptr parameter, so it holds a share of the observer for
                    // the whole call, even if Python drops its last reference while the
                    // interpreter lock is released.
                    return run_released(self.run_mutex, [&] {
                        // The annealer gets a plain pointer and no ownership; it is null when
                        // observer is left at None. The pointer is good only for this run and must
                        // not be kept after it.
                        return self.run(sweeps_per_beta, worldline_sweeps, cluster_sweeps, continuous_time_slices,
                                        observer.get());
                    });
                },
                py::arg("sweeps_per_beta"), py::arg("worldline_sweeps"), py::arg("cluster_sweeps") = 0,
                py::arg("continuous_time_slices") = 0, py::arg("observer") = py::none(),
                "Anneal once (without the interpreter lock; Ctrl-C stops it): at each point sweeps_per_beta slice "
                "sweeps, then "
                "cluster_sweeps cluster sweeps, then worldline_sweeps world-line sweeps per replica. "
                "continuous_time_slices above trotter_slices raises the slice count of this run. observer: an "
                "SQAMetricsObserver or SQAStateTraceObserver.");
    // The start state is given per replica, and its slices all begin equal; the sweeps then let
    // them drift apart.
    def_initial_states<SQAAnnealer>(sqa, "replica",
                                    "Every Trotter slice of a replica starts from a copy of its State.");

    // Takes the same constructor arguments as SQAAnnealer, but its run has no cluster sweeps, no
    // continuous-time slices and no observer. The two-slice minimum limits the lanes for small
    // rings: 10 slices can fill at most 5 lanes, and 16 are needed before all eight are in use.
    auto lanes =
        py::classh<SQALanesAnnealer>(
            m, "SQALanesAnnealer",
            "Simulated quantum annealing with SQAAnnealer's slice and world-line moves and Trotter action, the slice "
            "sweeps run in eight vector lanes: each replica's ring of trotter_slices slices is cut into up to eight "
            "runs of consecutive slices swept side by side. It draws its own random stream (seeded results differ "
            "from SQAAnnealer's); a seeded result does not depend on the number of threads or on the form that "
            "runs it.")
            .def(py::init([](std::shared_ptr<const Hamiltonian> hamiltonian, const SQASchedule& schedule,
                             std::size_t trotter_slices, std::size_t replicas, const std::string& backend) {
                     // Same hand-over as for SQAAnnealer: the model goes through backend_for under
                     // the chosen backend name, and keep_alive holds the Python model object for
                     // as long as the annealer exists.
                     return std::make_shared<SQALanesAnnealer>(backend_for(backend, std::move(hamiltonian)), schedule,
                                                               trotter_slices, replicas);
                 }),
                 py::arg("hamiltonian").none(false), py::arg("schedule").none(false), py::arg("trotter_slices"),
                 py::arg("replicas") = 1, py::arg("backend") = "cpu", py::keep_alive<1, 2>(),
                 "The schedule is copied; the model (a DenseIsing or SparseIsing) is shared with the annealer.")
            .def(
                "set_seed",
                [](SQALanesAnnealer& self, std::uint64_t seed) {
                    // Reseeding uses run_mutex as in the other annealers. The same seed gives this
                    // annealer and SQAAnnealer different runs, since their random streams differ.
                    with_turn(self.run_mutex, [&] { self.set_seed(seed); });
                },
                "Reseed the master generator: the next run repeats exactly.")
            .def_property(
                "form",
                [](SQALanesAnnealer& self) {
                    // The string is copied out under the mutex into a local and returned after it.
                    // Reading it without the mutex could meet an assignment from another thread
                    // halfway, as a std::string is not replaced in one step.
                    std::string form;
                    with_turn(self.run_mutex, [&] { form = self.form; });
                    return form;
                },
                [](SQALanesAnnealer& self, const std::string& form) {
                    // Takes the same turn as run, so the form does not switch while lanes are
                    // being swept. Switching between runs leaves seeded results unchanged, because
                    // the forms give the same bits.
                    with_turn(self.run_mutex, [&] { self.form = form; });
                },
                "Which compiled form sweeps the lanes: 'auto' (AVX-512 where the processor has it, else portable), "
                "'portable' or 'avx512'. Every form gives the same bits.")
            .def_static("live_lanes", &SQALanesAnnealer::live_lanes, py::arg("slices"),
                        "How many lanes a replica of this many slices fills (at most eight; each lane holds at least "
                        "two consecutive slices unless there is only one lane).")
            .def_static("vector_form_available", &SQALanesAnnealer::vector_form_available,
                        "Whether this build and processor run the AVX-512 form.")
            .def(
                "run",
                [](SQALanesAnnealer& self, std::size_t sweeps_per_beta, std::size_t worldline_sweeps) {
                    // worldline_sweeps defaults to 0 here, while SQAAnnealer.run requires it, so a
                    // call with one argument does slice sweeps alone.
                    return run_released(self.run_mutex, [&] { return self.run(sweeps_per_beta, worldline_sweeps); });
                },
                py::arg("sweeps_per_beta"), py::arg("worldline_sweeps") = 0,
                "Anneal once (without the interpreter lock; Ctrl-C stops it): at each point sweeps_per_beta slice "
                "sweeps, then worldline_sweeps world-line sweeps per replica.");
    // Comes last because it needs the finished class object. The wording matches SQAAnnealer's, as
    // a State is likewise copied into every slice of its replica.
    def_initial_states<SQALanesAnnealer>(lanes, "replica",
                                         "Every Trotter slice of a replica starts from a copy of its State.");
}

}  // namespace dravena::python
