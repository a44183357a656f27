#pragma once

// The starting-state methods shared by the annealers that take them.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "dravena/state.hpp"
#include "guards.hpp"

namespace dravena::python {

// set_initial_states and clear_initial_states on `cls`. `chain` names what
// each state starts ("replica", "rung", "slot"); `where` says what the state
// fills and when. Both take the annealer's turn, as set_seed does, so a run in
// progress on another thread keeps the states it started with.
template <class Annealer, class Class>
void def_initial_states(Class& cls, const std::string& chain, const std::string& where) {
    const std::string set_doc =
        "Start every later run from these States until clear_initial_states(): one State for every " + chain +
        " or one per " + chain +
        ", each of the model's size with spins +1 or -1 (checked here; ValueError "
        "otherwise). " +
        where +
        " No start spin is drawn, so a seeded run with starting states takes a stream "
        "of its own: it repeats exactly and does not depend on the number of threads, but it does not match "
        "the same seed's run from random starts.";
    const std::string clear_doc =
        "Go back to random starts: a seeded run then repeats the run of a fresh "
        "annealer with the same seed.";
    cls.def(
           "set_initial_states",
           [](Annealer& self, std::vector<State> states) {
               with_turn(self.run_mutex, [&] { self.set_initial_states(std::move(states)); });
           },
           py::arg("states"), set_doc.c_str())
        .def(
            "clear_initial_states",
            [](Annealer& self) { with_turn(self.run_mutex, [&] { self.clear_initial_states(); }); }, clear_doc.c_str());
}

}  // namespace dravena::python
