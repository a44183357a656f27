/*
 * Binds the classical side to Python: the observers, the single-chain annealer, the parallel
 * replicas, the replica-exchange ladder and their result records. An annealer is built from a
 * shared model and a backend name, and its run works without the interpreter lock under the
 * annealer's run_mutex. Observers have a mutex of their own, since Python may read or change one
 * while a run is feeding it. Results come back by value, give access to their states as views and
 * can be pickled; the multi-replica result needs a hand-written pickle because it holds records
 * inside a record.
 */
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "dravena/annealer.hpp"
#include "dravena/observers.hpp"
#include "dravena/parallel_tempering.hpp"
#include "dravena/replica_annealer.hpp"
#include "dravena/results.hpp"
#include "guards.hpp"
#include "initial_states.hpp"
#include "pickling.hpp"
#include "registration.hpp"

namespace dravena::python {

namespace {

// The fields of a ReplicaResult, pickled alone or inside a MultiAnnealResult.
const auto replica_fields = [](auto& r) {
    // The order of this tie is the layout of a pickled replica: saving expands it into pack_fields
    // and loading into unpack_fields. auto& makes one lambda serve both, giving const references
    // when saving and writable ones when loading. Reordering the fields would make existing
    // pickles load wrongly or fail.
    return std::tie(r.best_state, r.best_energy, r.energy_trace, r.magnetization_trace, r.final_state, r.final_energy);
};

}  // namespace

void register_classical(py::module_& m) {
    // Registered before the classes that derive from it, as pybind11 requires of a base. It has no
    // constructor here, so Python cannot create a plain Observer; it exists so that Annealer.run
    // can accept either derived type.
    py::classh<Observer>(m, "Observer", "Base of the classical observers accepted by Annealer.run.");

    // Each property read copies one trace on its own, so two traces read while a run is still
    // recording may differ in length.
    py::classh<MetricsObserver, Observer>(m, "MetricsObserver",
                                          "Records the energy and the mean spin at the end of every schedule step.")
        .def(py::init<>())
        .def_property_readonly("energy_trace", locked_copy(&MetricsObserver::energy_trace), "Energy after each step.")
        .def_property_readonly("magnetization_trace", locked_copy(&MetricsObserver::magnetization_trace),
                               "Mean spin after each step.")
        .def("clear", &MetricsObserver::clear, "Empty both traces.");

    // With 5 sweeps per step, stride = 2 keeps sweeps 0, 2 and 4 of each step, and a stride of 5
    // or more keeps sweep 0 alone. Each kept sweep stores a whole configuration, one byte per
    // spin, so 10 steps at stride 2 hold 30 copies of the state.
    py::classh<StateTraceObserver, Observer>(
        m, "StateTraceObserver",
        "Records whole configurations after every stride-th sweep of each step (sweep 0 of every step is always "
        "kept; stride 0 or 1 keeps every sweep).")
        .def(py::init<>())
        .def_property(
            "stride", locked_copy(&StateTraceObserver::stride),
            [](StateTraceObserver& o, std::size_t stride) {
                // The interpreter lock does not order this write against a run, which works
                // without it; the observer's own mutex has to.
                const std::lock_guard<std::mutex> lock(o.mutex);
                o.stride = stride;
            },
            "Keep sweeps 0, stride, 2*stride, ... of each step.")
        .def_property_readonly("step_trace", locked_copy(&StateTraceObserver::step_trace), "Step of each kept sweep.")
        .def_property_readonly("sweep_trace", locked_copy(&StateTraceObserver::sweep_trace),
                               "Sweep index (within its step) of each kept sweep.")
        .def_property_readonly("beta_trace", locked_copy(&StateTraceObserver::beta_trace), "Beta of each kept sweep.")
        .def_property_readonly("energy_trace", locked_copy(&StateTraceObserver::energy_trace),
                               "Energy of each kept sweep.")
        .def_property_readonly(
            "state_trace",
            [](const StateTraceObserver& o) {
                // Only C++ copying happens under the lock. pybind11 builds the Python lists from
                // the returned vectors after the guard is gone, so no Python code runs while the
                // mutex is held.
                const std::lock_guard<std::mutex> lock(o.mutex);
                std::vector<std::vector<spin_t>> out;
                out.reserve(o.state_trace.size());
                // Takes the spins out of each State, so that Python receives plain nested lists of
                // int, independent of the observer, and not State objects.
                for (const State& s : o.state_trace) out.push_back(s.spins);
                return out;
            },
            "Spins of each kept sweep, as a list of lists of int.")
        .def("clear", &StateTraceObserver::clear, "Empty every trace; stride is kept.");

    // best_energy can lie below every entry of energy_trace, because the trace holds the current
    // energy at the end of a step and the best may have been met in between.
    py::classh<AnnealResult>(m, "AnnealResult", "Outcome of Annealer.run.")
        .def_property_readonly("best_state", member_view(&AnnealResult::best_state),
                               py::return_value_policy::reference_internal,
                               "A configuration of the lowest energy seen.")
        .def_readonly("best_energy", &AnnealResult::best_energy, "The lowest energy seen.")
        .def_readonly("energy_trace", &AnnealResult::energy_trace, "Current energy at the end of each schedule step.")
        .def(record_pickle<AnnealResult>([](auto& r) { return std::tie(r.best_state, r.best_energy, r.energy_trace); }),
             pickled_doc);

    py::classh<Annealer>(m, "Annealer",
                         "Classical simulated annealing with one chain: a random start, then sweeps_per_beta "
                         "sequential single-spin Metropolis sweeps at every beta of the schedule.")
        .def(py::init([](std::shared_ptr<const Hamiltonian> hamiltonian, const AnnealSchedule& schedule,
                         const std::string& backend) {
                 // The model moves into the evaluator that backend_for returns, and the annealer
                 // holds it through that; the keep_alive below ties the Python model object to the
                 // annealer as well.
                 return std::make_shared<Annealer>(backend_for(backend, std::move(hamiltonian)), schedule);
             }),
             py::arg("hamiltonian").none(false), py::arg("schedule").none(false), py::arg("backend") = "cpu",
             py::keep_alive<1, 2>(), "The schedule is copied; the model is shared with the annealer.")
        .def(
            "set_seed",
            [](Annealer& self, std::uint64_t seed) { with_turn(self.run_mutex, [&] { self.set_seed(seed); }); },
            "Reseed the generator: the next run repeats exactly.")
        .def(
            "run",
            [](Annealer& self, std::size_t sweeps_per_beta, std::shared_ptr<Observer> observer) {
                // observer is a shared_ptr held by the outer lambda, so the raw pointer stays
                // valid for the whole run even if Python drops its own reference meanwhile. The
                // default None arrives as an empty pointer, and run then gets nullptr.
                return run_released(self.run_mutex, [&] { return self.run(sweeps_per_beta, observer.get()); });
            },
            py::arg("sweeps_per_beta"), py::arg("observer") = py::none(),
            "Anneal once (without the interpreter lock; Ctrl-C stops it). observer: a MetricsObserver or "
            "StateTraceObserver.");

    // The two states are views that keep this record alive through reference_internal. Where the
    // record is itself a view into a MultiAnnealResult, its memory belongs to that outer result.
    py::classh<ReplicaResult>(m, "ReplicaResult", "One replica's part of a MultiAnnealResult.")
        .def_property_readonly("best_state", member_view(&ReplicaResult::best_state),
                               py::return_value_policy::reference_internal,
                               "The replica's lowest-energy configuration.")
        .def_readonly("best_energy", &ReplicaResult::best_energy, "The replica's lowest energy.")
        .def_readonly("energy_trace", &ReplicaResult::energy_trace, "Current energy after each beta.")
        .def_readonly("magnetization_trace", &ReplicaResult::magnetization_trace, "Signed mean spin after each beta.")
        .def_property_readonly("final_state", member_view(&ReplicaResult::final_state),
                               py::return_value_policy::reference_internal,
                               "The replica's configuration where the run stopped (the end of the schedule, or the "
                               "step at which a finish request found it).")
        .def_readonly("final_energy", &ReplicaResult::final_energy, "Its energy.")
        .def(record_pickle<ReplicaResult>(replica_fields), pickled_doc);

    py::classh<MultiAnnealResult>(m, "MultiAnnealResult", "Outcome of ReplicaAnnealer.run.")
        .def_property_readonly(
            "replicas", [](const py::object& self) { return element_views(self, &MultiAnnealResult::replicas); },
            "Per-replica results, in replica order (a new list of views into this result).")
        .def_property_readonly("global_best_state", member_view(&MultiAnnealResult::global_best_state),
                               py::return_value_policy::reference_internal,
                               "Lowest-energy configuration over all replicas (ties: lowest replica, earliest step).")
        .def_readonly("global_best_energy", &MultiAnnealResult::global_best_energy, "Its energy.")
        .def_readonly("average_energy_trace", &MultiAnnealResult::average_energy_trace,
                      "Replica-averaged energy after each beta.")
        .def_readonly("average_magnetization_trace", &MultiAnnealResult::average_magnetization_trace,
                      "Replica-averaged signed mean spin after each beta.")
        .def(py::pickle(
                 [](const MultiAnnealResult& self) {
                     // Layout of the pickle: a pair of a list with one tuple per replica and a
                     // tuple of the four global fields. Two replicas give ([r0, r1], (state,
                     // energy, energies, magnetizations)), where r0 and r1 have six entries each
                     // in the order of replica_fields.
                     py::list replicas;
                     for (const ReplicaResult& r : self.replicas)
                         replicas.append(
                             std::apply([](const auto&... f) { return pack_fields(f...); }, replica_fields(r)));
                     return py::make_tuple(replicas,
                                           pack_fields(self.global_best_state, self.global_best_energy,
                                                       self.average_energy_trace, self.average_magnetization_trace));
                 },
                 [](const py::tuple& state) {
                     // The length is tested first, so that || stops before state[0] or state[1] is
                     // read from a shorter tuple. The type tests matter because the
                     // reinterpret_borrow calls below check nothing themselves; the code relies on
                     // bad_pickle not returning.
                     if (state.size() != 2 || !py::isinstance<py::list>(state[0]) ||
                         !py::isinstance<py::tuple>(state[1]))
                         bad_pickle();
                     MultiAnnealResult result;
                     // An empty list is accepted and gives a result without replicas.
                     for (const py::handle item : state[0]) {
                         if (!py::isinstance<py::tuple>(item)) bad_pickle();
                         // r refers into result.replicas and is filled before the next
                         // emplace_back, which may move the elements and leave an older reference
                         // dangling.
                         ReplicaResult& r = result.replicas.emplace_back();
                         // replica_fields(r) yields writable references here, so unpack_fields
                         // stores straight into the new element.
                         std::apply(
                             [&item](auto&... f) { unpack_fields(py::reinterpret_borrow<py::tuple>(item), f...); },
                             replica_fields(r));
                     }
                     // The global best and the averages are restored as they were saved, not
                     // computed again from the replicas.
                     unpack_fields(py::reinterpret_borrow<py::tuple>(state[1]), result.global_best_state,
                                   result.global_best_energy, result.average_energy_trace,
                                   result.average_magnetization_trace);
                     return result;
                 }),
             pickled_doc);

    // Named, unlike the Annealer class above, because def_initial_states needs the class object to
    // extend it.
    auto replica_annealer =
        py::classh<ReplicaAnnealer>(
            m, "ReplicaAnnealer",
            "Independent simulated-annealing replicas run in parallel over one schedule. A seeded result does not "
            "depend on the number of threads.")
            .def(py::init([](std::shared_ptr<const Hamiltonian> hamiltonian, const AnnealSchedule& schedule,
                             std::size_t replicas, const std::string& backend) {
                     return std::make_shared<ReplicaAnnealer>(backend_for(backend, std::move(hamiltonian)), schedule,
                                                              replicas);
                 }),
                 py::arg("hamiltonian").none(false), py::arg("schedule").none(false), py::arg("replicas"),
                 py::arg("backend") = "cpu", py::keep_alive<1, 2>())
            .def(
                "set_seed",
                [](ReplicaAnnealer& self, std::uint64_t seed) {
                    // Shares run_mutex with run, so the master generator is not reseeded while
                    // replicas are running.
                    with_turn(self.run_mutex, [&] { self.set_seed(seed); });
                },
                "Reseed the master generator.")
            .def(
                "run",
                [](ReplicaAnnealer& self, std::size_t sweeps_per_beta) {
                    return run_released(self.run_mutex, [&] { return self.run(sweeps_per_beta); });
                },
                py::arg("sweeps_per_beta"),
                "Anneal every replica once (without the interpreter lock; Ctrl-C stops it).");
    // The tie rule goes to both annealers, but starting states go to ReplicaAnnealer alone: the
    // single-chain Annealer begins from a random start.
    def_tie_rule<Annealer>(m, "Annealer");
    def_tie_rule<ReplicaAnnealer>(m, "ReplicaAnnealer");
    def_initial_states<ReplicaAnnealer>(
        replica_annealer, "replica",
        "Each replica starts from a copy of its State, counted in its best as a random start is.");

    // A 0 in swap_acceptance_trace can mean that no exchange was tried or that all were rejected.
    // With 10 steps, swap_interval = 5 and 0.4 accepted in both passes, the plain mean of the
    // trace is 0.08, so average over the steps with exchanges instead.
    py::classh<ParallelTemperingResult>(m, "ParallelTemperingResult", "Outcome of ParallelTemperingAnnealer.run.")
        .def_property_readonly(
            "final_states",
            [](const py::object& self) { return element_views(self, &ParallelTemperingResult::final_states); },
            "Configuration held by each rung at the end (a new list of views into this result).")
        .def_readonly("final_energies", &ParallelTemperingResult::final_energies, "Their energies.")
        .def_property_readonly("best_state", member_view(&ParallelTemperingResult::best_state),
                               py::return_value_policy::reference_internal, "Configuration of the lowest energy seen.")
        .def_readonly("best_energy", &ParallelTemperingResult::best_energy, "The lowest energy seen.")
        .def_readonly("average_energy_trace", &ParallelTemperingResult::average_energy_trace,
                      "Mean energy over the ladder after each step.")
        .def_readonly("swap_acceptance_trace", &ParallelTemperingResult::swap_acceptance_trace,
                      "Accepted / attempted exchanges in each step (0 in steps without exchanges).")
        .def(record_pickle<ParallelTemperingResult>([](auto& r) {
                 // The order differs from the other records, with the final states before the best
                 // one; loading depends on the same order as saving.
                 return std::tie(r.final_states, r.final_energies, r.best_state, r.best_energy, r.average_energy_trace,
                                 r.swap_acceptance_trace);
             }),
             pickled_doc);

    auto tempering =
        py::classh<ParallelTemperingAnnealer>(
            m, "ParallelTemperingAnnealer",
            "Replica exchange over a fixed ladder of betas: Metropolis sweeps on every rung, then exchanges of "
            "neighbouring rungs every swap_interval steps.")
            .def(py::init([](std::shared_ptr<const Hamiltonian> hamiltonian, std::vector<double> betas,
                             const std::string& backend) {
                     // betas is already a copy made from the Python sequence, so moving it costs
                     // no second copy and leaves the caller's list alone.
                     return std::make_shared<ParallelTemperingAnnealer>(backend_for(backend, std::move(hamiltonian)),
                                                                        std::move(betas));
                 }),
                 py::arg("hamiltonian").none(false), py::arg("betas"), py::arg("backend") = "cpu",
                 py::keep_alive<1, 2>())
            .def(
                "set_seed",
                [](ParallelTemperingAnnealer& self, std::uint64_t seed) {
                    with_turn(self.run_mutex, [&] { self.set_seed(seed); });
                },
                "Reseed the generator.")
            .def(
                "run",
                [](ParallelTemperingAnnealer& self, std::size_t sweeps_per_step, std::size_t steps,
                   std::size_t swap_interval) {
                    // All three arguments are std::size_t, so a change of order would compile
                    // unnoticed. A run makes sweeps_per_step * steps sweeps on each rung: 10
                    // sweeps and 200 steps give 2000.
                    return run_released(self.run_mutex,
                                        [&] { return self.run(sweeps_per_step, steps, swap_interval); });
                },
                py::arg("sweeps_per_step"), py::arg("steps"), py::arg("swap_interval") = 1,
                "Run steps rounds of sweeps_per_step sweeps per rung (without the interpreter lock; Ctrl-C stops "
                "it).");
    def_tie_rule<ParallelTemperingAnnealer>(m, "ParallelTemperingAnnealer");
    // A ladder of 8 betas takes 1 state for all rungs or 8, one per rung; check_start_states
    // refuses any other number.
    def_initial_states<ParallelTemperingAnnealer>(tempering, "rung", "Each rung starts from a copy of its State.");
}

}  // namespace dravena::python
