/*
 * Exposes the multi-spin annealer and its result to Python. An annealer is built from a model, a
 * schedule and a read count, and its run hands back a result whose per-read states and energies
 * reach numpy as read-only views into the result's own storage. The run and the setters for the
 * seed and the decision rule are all given the annealer's run_mutex, through run_released and
 * with_turn. The tie rule and the initial states are added by shared helpers, which need the class
 * to be registered first.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "convert.hpp"
#include "dravena/multispin_annealer.hpp"
#include "guards.hpp"
#include "initial_states.hpp"
#include "registration.hpp"

namespace dravena::python {

namespace {

// A read-only numpy view of an array the result owns; the view keeps the
// result alive.
template <class T>
py::array read_only_view(const py::object& self, const T* data, std::vector<py::ssize_t> shape) {
    // Passing self as the base makes pybind11 wrap data in place; without a base it would copy the
    // values. The empty stride list means C order, so data must hold as many contiguous elements
    // as the product of shape.
    py::array view(py::dtype::of<T>(), std::move(shape), {}, data, self);
    // pybind11 marks an array whose base is not itself an array as writeable, so the flag is
    // cleared afterwards; otherwise Python code could change the result through the view.
    py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return view;
}

// A getter of one of the result's (reads, n) arrays of spins, as a read-only
// view that keeps the result alive.
template <class Member>
auto states_view(Member member) {
    return [member](const py::object& self) {
        // The cast gives a reference to the object Python holds. A copy local to this call would
        // leave the view pointing at freed storage.
        const auto& r = self.cast<const MultiSpinResult&>();
        // Row r starts at element r * n: with 64 reads of 100 spins, spin 5 of read 2 is element
        // 205.
        return read_only_view(self, (r.*member).data(),
                              {static_cast<py::ssize_t>(r.reads), static_cast<py::ssize_t>(r.n)});
    };
}

}  // namespace

void register_multispin(py::module_& m) {
    py::classh<MultiSpinResult>(m, "MultiSpinResult", "Outcome of MultiSpinAnnealer.run.")
        .def_property_readonly(
            "best_states", states_view(&MultiSpinResult::best_states),
            "Best state of every read: a read-only int8 array of shape (reads, n) with entries +-1, viewing this "
            "result.")
        .def_property_readonly(
            "best_energies",
            [](const py::object& self) {
                const auto& r = self.cast<const MultiSpinResult&>();
                // The only dimension is reads, and entry r goes with row r of best_states.
                return read_only_view(self, r.best_energies.data(), {static_cast<py::ssize_t>(r.reads)});
            },
            "Energy of every read's best state (the model's energy of it): a read-only float64 array viewing this "
            "result.")
        .def_property_readonly("final_states", states_view(&MultiSpinResult::final_states),
                               "State of every read at the end of the run, laid out as best_states.")
        .def_readonly("global_best_state", &MultiSpinResult::global_best_state,
                      "Lowest-energy best state over all reads (ties: lowest read).")
        .def_readonly("global_best_energy", &MultiSpinResult::global_best_energy, "Its energy.")
        .def_readonly("average_energy_trace", &MultiSpinResult::average_energy_trace,
                      "Energy averaged over reads after each beta.");

    py::classh<MultiSpinAnnealer>(
        m, "MultiSpinAnnealer",
        "Simulated annealing of many independent reads at once by multi-spin coding: bit b of a 64-bit word is "
        "read b's spin, and bit logic takes 64 reads through a Metropolis step together, each read with its own "
        "random bits. For models whose couplings and fields are integer multiples (at most 15) of one unit, with "
        "at most 4095 units per spin (+-J spin glasses, unweighted Max-Cut); others are refused. Sequential "
        "sweeps as ReplicaAnnealer's chains; a read's best state is the lowest among its start state and its "
        "states after each beta. A seeded result does not depend on the number of threads.")
        .def(py::init([](std::shared_ptr<const Hamiltonian> hamiltonian, const AnnealSchedule& schedule,
                         std::size_t reads, const std::string& backend) {
                 // None is turned away by none(false) before this runs, for the model and the
                 // schedule alike. keep_alive also ties the Python model object to the annealer's
                 // lifetime.
                 return std::make_shared<MultiSpinAnnealer>(backend_for(backend, std::move(hamiltonian)), schedule,
                                                            reads);
             }),
             py::arg("hamiltonian").none(false), py::arg("schedule").none(false), py::arg("reads"),
             py::arg("backend") = "cpu", py::keep_alive<1, 2>())
        .def_property(
            "decisions",
            [](const MultiSpinAnnealer& self) {
                // Automatic has no case of its own and comes out of the default as 'auto', so each
                // name read here can be assigned back.
                switch (self.decisions) {
                    case MultiSpinAnnealer::Decisions::Levels: return std::string("levels");
                    case MultiSpinAnnealer::Decisions::Geometric: return std::string("geometric");
                    case MultiSpinAnnealer::Decisions::Powers: return std::string("powers");
                    default: return std::string("auto");
                }
            },
            [](MultiSpinAnnealer& self, const std::string& name) {
                // Stays unset until a name matches. The last branch throws before the mutex is
                // involved, so an unknown name raises ValueError and leaves the setting as it was.
                MultiSpinAnnealer::Decisions value;
                if (name == "auto")
                    value = MultiSpinAnnealer::Decisions::Automatic;
                else if (name == "levels")
                    value = MultiSpinAnnealer::Decisions::Levels;
                else if (name == "geometric")
                    value = MultiSpinAnnealer::Decisions::Geometric;
                else if (name == "powers")
                    value = MultiSpinAnnealer::Decisions::Powers;
                else
                    throw py::value_error("decisions must be 'auto', 'levels', 'geometric' or 'powers'.");
                // Uses the mutex that run is given, so that the rule does not change under a
                // running anneal.
                with_turn(self.run_mutex, [&] { self.decisions = value; });
            },
            "How uphill moves are decided: 'levels' (each read's uniform against its level's threshold), "
            "'geometric' (each read's geometric variable G against its level m: accepted iff m <= G), 'powers' "
            "(accepted iff the read passes one event of probability q^(2^k) per set bit k of m) or 'auto' (the "
            "default: per beta, 'levels' or 'powers', the cheaper for the model). All are exact and give the same "
            "law of reads; their random streams differ.")
        .def_property_readonly("unit", &MultiSpinAnnealer::unit,
                               "The unit of which every coupling and field is an integer multiple.")
        .def(
            "set_seed",
            [](MultiSpinAnnealer& self, std::uint64_t seed) {
                with_turn(self.run_mutex, [&] { self.set_seed(seed); });
            },
            "Reseed the master generator.")
        .def(
            "run",
            [](MultiSpinAnnealer& self, std::size_t sweeps_per_beta) {
                return run_released(self.run_mutex, [&] { return self.run(sweeps_per_beta); });
            },
            py::arg("sweeps_per_beta"), "Anneal every read once (without the interpreter lock; Ctrl-C stops it).");
    def_tie_rule<MultiSpinAnnealer>(m, "MultiSpinAnnealer");
    // The chained definitions above worked on a temporary, so the class is fetched back by its
    // registered name; the two strings must agree. reinterpret_borrow takes a new reference and
    // checks no type.
    auto multispin = py::reinterpret_borrow<py::classh<MultiSpinAnnealer>>(m.attr("MultiSpinAnnealer"));
    def_initial_states<MultiSpinAnnealer>(multispin, "read",
                                          "Each read starts from its State, counted in its best as a random start is.");
}

}  // namespace dravena::python
