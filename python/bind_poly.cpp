// Polynomial models over spins, discrete (one-hot) models and their annealers.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravena/poly/annealers.hpp"
#include "dravena/poly/models.hpp"
#include "guards.hpp"
#include "registration.hpp"

namespace dravena::python {

namespace {

using TermList = std::vector<std::pair<std::vector<std::uint32_t>, double>>;

// Turns the (variables, coefficient) pairs that pybind11 makes from Python lists into the model's
// own term type. Order and repeats are kept as given; merging is left to PolyIsing.
std::vector<PolyTerm> to_terms(const TermList& terms) {
    std::vector<PolyTerm> out;
    out.reserve(terms.size());
    for (const auto& [variables, coefficient] : terms) out.push_back({variables, coefficient});
    return out;
}

// A C-contiguous copy of rows of `size` values, shaped (reads, size).
template <class Value>
py::array_t<Value> rows_array(const std::vector<Value>& values, std::size_t reads, std::size_t size) {
    // numpy allocates and owns this memory, so the array stays valid after the result is gone. The
    // caller must pass exactly reads * size values: the copy below takes its length from the
    // vector, not from the shape.
    py::array_t<Value> out({static_cast<py::ssize_t>(reads), static_cast<py::ssize_t>(size)});
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes. Otherwise the rows go over in one block: 4 reads of 10 int32 cases are 40 values, or
    // 160 bytes.
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(Value));
    return out;
}

// One-dimensional counterpart of rows_array, used for energies, traces and flip bounds. An empty
// vector gives an array of length 0, not None.
py::array_t<double> vector_array(const std::vector<double>& values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(double));
    return out;
}

// States handed in as one row or a 2-D array of rows, flattened.
template <class Value>
std::vector<Value> flat_states(const py::array_t<Value, py::array::c_style | py::array::forcecast>& states) {
    // A scalar array has zero dimensions and is refused here along with stacks of three or more.
    if (states.ndim() != 1 && states.ndim() != 2) throw py::value_error("Initial states must be a 1-D or 2-D array.");
    // The c_style flag guarantees contiguous rows, so one pointer range covers the whole array:
    // shape (3, 10) becomes 30 values, row after row. The copy also frees the annealer from the
    // lifetime of the Python array.
    return std::vector<Value>(states.data(), states.data() + states.size());
}

// Registers one result class per state type. Its array properties go through rows_array or
// vector_array and so build a fresh copy at each access: writing to such an array leaves the
// result untouched, and a loop should fetch it once beforehand.
template <class Value>
void register_result(py::module_& m, const char* name, const char* what) {
    using Result = PolyRunResult<Value>;
    py::classh<Result>(m, name, what)
        .def_property_readonly(
            "final_states", [](const Result& r) { return rows_array(r.final_states, r.reads, r.size); },
            "Where each read stopped: an array of shape (reads, variables).")
        .def_property_readonly(
            "final_energies", [](const Result& r) { return vector_array(r.final_energies); },
            "Exact energies of the final states.")
        .def_property_readonly(
            "best_states", [](const Result& r) { return rows_array(r.best_states, r.reads, r.size); },
            "The lowest-energy state each read held at the end of a step.")
        .def_property_readonly(
            "best_energies", [](const Result& r) { return vector_array(r.best_energies); },
            "Exact energies of the best states.")
        .def_property_readonly(
            "average_energy_trace", [](const Result& r) { return vector_array(r.average_energy_trace); },
            "Mean current energy over the reads after each step that every read completed.")
        .def_property_readonly(
            "swap_acceptance", [](const Result& r) { return vector_array(r.swap_acceptance); },
            "Ladders: accepted over attempted exchanges of each neighbouring pair of rungs (empty otherwise).");
}

// Adds the methods that the replica and tempering annealers have in common. Value, the element
// type of a state, is taken from the annealer and decides both the dtype of the initial states and
// whether the swap fraction exists. The chain argument is only a word for the docstring and
// changes no behaviour.
template <class Annealer, class Class>
void def_common(Class& cls, const char* chain) {
    using Value = typename Annealer::Value;
    // Built at run time because the chain word varies. The string has to live until the def below
    // has run; pybind11 then keeps its own copy of the text.
    const std::string doc = std::string("Start every later run from these states: one row for every ") + chain +
                            " or one row per " + chain + " (checked here; ValueError otherwise).";
    cls.def(
           "set_seed",
           [](Annealer& self, std::uint64_t seed) { with_turn(self.run_mutex, [&] { self.set_seed(seed); }); },
           py::arg("seed"), "Reseed the master generator: the next run repeats exactly.")
        .def(
            "set_initial_states",
            [](Annealer& self, const py::array_t<Value, py::array::c_style | py::array::forcecast>& states) {
                // Flattening comes before the turn on run_mutex, so an array of the wrong
                // dimension raises ValueError without touching the annealer, and the copy is made
                // while the Python array is certainly alive.
                std::vector<Value> flat = flat_states<Value>(states);
                with_turn(self.run_mutex, [&] { self.set_initial_states(std::move(flat)); });
            },
            py::arg("states"), doc.c_str())
        .def(
            "clear_initial_states",
            [](Annealer& self) { with_turn(self.run_mutex, [&] { self.clear_initial_states(); }); },
            "Go back to starts drawn from the generator.");
    // Inside this template the branch is compiled only for annealers whose states are int32, so
    // spin annealers need no set_swap_fraction member. The test looks at the state type, not at
    // the model: another model with int32 states would get these methods too and would have to
    // support them.
    if constexpr (std::is_same_v<Value, std::int32_t>) {
        cls.def(
               "set_swap_fraction",
               [](Annealer& self, double fraction) {
                   // Takes its turn on run_mutex like the other setters, so the share of exchanges
                   // is not altered in the middle of a run.
                   with_turn(self.run_mutex, [&] { self.set_swap_fraction(fraction); });
               },
               py::arg("fraction"),
               "Share of proposals, in [0, 1], that exchange the cases of the variable in turn and of another drawn "
               "uniformly (refused when either case does not exist for the other) instead of moving one case. "
               "Exchanges keep how often each case is taken: from a permutation, a fraction of 1 visits only "
               "permutations (assignment problems). Default 0: single moves only.")
            .def_property_readonly(
                "swap_fraction", [](const Annealer& self) { return self.swap_fraction; }, "See set_swap_fraction.");
    }
}

// Registers the two annealers of one model type under the given names. The same model object can
// serve several annealers, since each constructor takes a shared pointer to a const model. The
// moves text is appended to both class docstrings, so it must hold for independent chains and for
// ladders.
template <class Model>
void register_annealers(py::module_& m, const char* replica_name, const char* tempering_name, const char* moves) {
    using Replica = PolyReplicaAnnealer<Model>;
    using Tempering = PolyParallelTemperingAnnealer<Model>;
    // The docstring is a temporary whose c_str pointer stays valid until the end of this whole
    // chained statement, which is long enough for the class to be created. The class object is
    // kept in a variable so that def_common can add to it.
    auto replica =
        py::classh<Replica>(m, replica_name,
                            (std::string("Independent annealing chains over one schedule of betas, spread over the "
                                         "threads; a seeded result does not depend on the thread count. ") +
                             moves)
                                .c_str())
            .def(py::init([](std::shared_ptr<const Model> model, std::vector<double> betas, std::size_t replicas) {
                     // none(false) already refuses None during argument conversion; this catches a
                     // pointer that still arrives empty. It has to come before the move on the
                     // next line, which empties model.
                     if (!model) raise_uninitialised();
                     return std::make_shared<Replica>(std::move(model), std::move(betas), replicas);
                 }),
                 py::arg("model").none(false), py::arg("betas"), py::arg("replicas") = 1,
                 "betas: the schedule, one beta per step; the model is shared with the annealer.")
            .def(
                "run",
                [](Replica& self, std::size_t sweeps_per_beta) {
                    // Uses the same run_mutex as the setters in def_common, so a seed or a set of
                    // initial states takes effect between runs and not within one.
                    return run_released(self.run_mutex, [&] { return self.run(sweeps_per_beta); });
                },
                py::arg("sweeps_per_beta") = 1,
                "Anneal every replica once (without the interpreter lock; Ctrl-C stops it, a RunControl finishes "
                "it early).");
    def_common<Replica>(replica, "replica");

    auto tempering =
        py::classh<Tempering>(
            m, tempering_name,
            (std::string("Replica exchange: independent ladders over one fixed set of betas, spread over the "
                         "threads. A read is a ladder; its final state is its coldest rung's. ") +
             moves)
                .c_str())
            .def(py::init([](std::shared_ptr<const Model> model, std::vector<double> betas, std::size_t ladders) {
                     // Same check as for the replica annealer, again ahead of the move.
                     if (!model) raise_uninitialised();
                     return std::make_shared<Tempering>(std::move(model), std::move(betas), ladders);
                 }),
                 py::arg("model").none(false), py::arg("betas"), py::arg("ladders") = 1,
                 "betas: the rungs, neighbours in the given order exchange; the model is shared.")
            .def(
                "run",
                [](Tempering& self, std::size_t sweeps_per_step, std::size_t steps, std::size_t swap_interval) {
                    // The lambda captures the three counts by reference. That is sound because
                    // run_released hands back the run's result, so the call is over before these
                    // parameters go out of scope.
                    return run_released(self.run_mutex,
                                        [&] { return self.run(sweeps_per_step, steps, swap_interval); });
                },
                py::arg("sweeps_per_step"), py::arg("steps"), py::arg("swap_interval") = 1,
                "Run steps rounds of sweeps_per_step sweeps per rung, exchanging every swap_interval steps "
                "(without the interpreter lock; Ctrl-C stops it, a RunControl finishes it early).");
    // Gives the tempering class the same seed and initial-state methods, and for discrete models
    // the swap fraction as well, with the docstring speaking of ladders.
    def_common<Tempering>(tempering, "ladder");
}

}  // namespace

// Registers the two model types first, then the result types, then the annealers. pybind11 writes
// signatures when a method is defined, so with this order the annealers' docstrings show Python
// names for models and results instead of C++ ones.
void register_poly(py::module_& m) {
    py::classh<PolyIsing>(m, "PolyIsing",
                          "A polynomial of any order over spins: offset + sum of c * s_i * s_j * ... over its terms. "
                          "Terms are merged (sorted variables, s*s = 1, equal sets summed).")
        .def(py::init([](std::size_t num_variables, const TermList& terms, double offset) {
                 return std::make_shared<PolyIsing>(num_variables, to_terms(terms), offset);
             }),
             py::arg("num_variables"), py::arg("terms"), py::arg("offset") = 0.0,
             "terms: a list of (variable indices, coefficient).")
        .def_static(
            "from_binary",
            [](std::size_t num_variables, const TermList& terms, double offset) {
                // With x = (1 + s) / 2 a product of d binaries spreads over up to 2^d spin
                // products. For example 4 * x0 * x1 becomes 1 + s0 + s1 + s0 * s1, whose 1 belongs
                // to the offset; a term of degree 20 can give 1048576 products.
                return std::make_shared<PolyIsing>(PolyIsing::from_binary(num_variables, to_terms(terms), offset));
            },
            py::arg("num_variables"), py::arg("terms"), py::arg("offset") = 0.0,
            "The same polynomial over binary variables x_i = (1 + s_i) / 2, converted exactly (terms of degree at "
            "most 20).")
        .def_property_readonly("num_variables", &PolyIsing::size, "Number of spins.")
        .def_property_readonly("term_count", &PolyIsing::term_count, "Number of merged non-constant terms.")
        .def_property_readonly("max_degree", &PolyIsing::max_degree, "Largest number of spins in one term.")
        .def_property_readonly("offset", &PolyIsing::offset, "The constant, merged constant terms included.")
        .def_property_readonly(
            "terms",
            [](const PolyIsing& p) {
                // The list is built anew at each access, in the form the constructor accepts as
                // terms. Merged constants are not in it, so rebuilding the model also takes the
                // offset property.
                py::list out;
                for (std::size_t t = 0; t < p.term_count(); ++t) {
                    // Terms lie back to back in one array, and term_start holds one more entry
                    // than there are terms, which is why t + 1 is valid for the last one. For s0 *
                    // s1 and s1 * s2 * s4 the variables are 0 1 1 2 4 and the starts 0 2 5, so t =
                    // 1 takes positions 2 to 4.
                    std::vector<std::uint32_t> vars(p.term_variables().begin() + p.term_start()[t],
                                                    p.term_variables().begin() + p.term_start()[t + 1]);
                    // The inner cast makes a Python list, which is then turned into a tuple.
                    out.append(py::make_tuple(py::tuple(py::cast(vars)), p.coefficients()[t]));
                }
                return out;
            },
            "The merged terms as (variables, coefficient) pairs.")
        .def_property_readonly(
            "flip_bounds", [](const PolyIsing& p) { return vector_array(p.flip_bounds()); },
            "Per spin, the largest energy change a flip of it can make.")
        .def(
            "energy",
            [](const PolyIsing& p, const py::array_t<spin_t, py::array::c_style | py::array::forcecast>& spins) {
                // Only the element count goes along with the pointer, not the shape: an array of
                // shape (2, 5) arrives as 10 spins. c_style makes the data contiguous, copying it
                // first if needed.
                return p.energy(spins.data(), static_cast<std::size_t>(spins.size()));
            },
            py::arg("spins"), "Exact energy of one configuration of +1/-1 spins.");

    // Cases share one numbering across variables: with group_sizes 2 and 3, variable 0 has cases 0
    // and 1 and variable 1 has cases 2, 3 and 4, so linear has five entries. A quadratic entry
    // with row 1 and column 3 links the second case of each variable.
    py::classh<DiscreteModel>(m, "DiscreteModel",
                              "A quadratic model over discrete variables, each in one of its cases (a one-hot group "
                              "of binary indicators): offset + sum of linear[case] over the chosen cases + sum of "
                              "quadratic biases over chosen pairs.")
        .def(py::init([](std::vector<std::uint32_t> group_sizes, std::vector<double> linear,
                         std::vector<std::uint32_t> rows, std::vector<std::uint32_t> cols, std::vector<double> biases,
                         double offset) {
                 // rows, cols and biases are parallel lists: entry k puts biases[k] between cases
                 // rows[k] and cols[k].
                 return std::make_shared<DiscreteModel>(std::move(group_sizes), std::move(linear), rows, cols, biases,
                                                        offset);
             }),
             py::arg("group_sizes"), py::arg("linear"), py::arg("rows"), py::arg("cols"), py::arg("biases"),
             py::arg("offset") = 0.0,
             "Cases are numbered consecutively over the variables; rows, cols, biases: quadratic entries between "
             "cases (repeats summed; two cases of one variable never both chosen, so such entries drop out).")
        .def_property_readonly("num_variables", &DiscreteModel::size, "Number of discrete variables.")
        .def_property_readonly("case_count", &DiscreteModel::case_count, "Number of cases over all variables.")
        .def_property_readonly("offset", &DiscreteModel::offset, "The constant.")
        .def_property_readonly("largest_change", &DiscreteModel::largest_change,
                               "A bound on the energy change of any move.")
        .def_property_readonly("smallest_coefficient", &DiscreteModel::smallest_coefficient,
                               "The smallest nonzero bias or difference of linear biases within a variable.")
        .def(
            "energy",
            [](const DiscreteModel& d,
               const py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>& cases) {
                return d.energy(cases.data(), static_cast<std::size_t>(cases.size()));
            },
            py::arg("cases"), "Exact energy of one case per variable.");

    // One result class serves both annealers of a model, since PolyRunResult depends only on the
    // state type. Registering the same type a second time would make pybind11 throw while the
    // module loads.
    register_result<spin_t>(m, "PolyRunResult", "Outcome of a run on a PolyIsing model (states of +1/-1 spins).");
    register_result<std::int32_t>(m, "DiscreteRunResult",
                                  "Outcome of a run on a DiscreteModel (states of one case index per variable).");
    register_annealers<PolyIsing>(m, "PolyReplicaAnnealer", "PolyParallelTemperingAnnealer",
                                  "Moves: single spin flips in index order, Metropolis rule.");
    register_annealers<DiscreteModel>(
        m, "DiscreteReplicaAnnealer", "DiscreteParallelTemperingAnnealer",
        "Moves: each variable in turn proposes another of its cases, drawn uniformly, Metropolis rule; every state "
        "visited has exactly one case per variable.");
}

}  // namespace dravena::python
