/*
 * Binds the continuous-time path-integral annealer and its result to Python. Its constructors
 * select the mode: a dense or a sparse model with a schedule gives the general mode, and plain
 * numbers give the triangular lattice. Seeding, setting a start state and running all pass through
 * the annealer's run_mutex, since run works without the interpreter lock. The result comes back by
 * value, can be pickled and shows its best state as a view.
 */
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "convert.hpp"
#include "dravena/ctpimc_annealer.hpp"
#include "dravena/ctpimc_results.hpp"
#include "guards.hpp"
#include "pickling.hpp"
#include "registration.hpp"

namespace dravena::python {

void register_ctpimc(py::module_& m) {
    // In the lattice mode temperature and field are fixed, so energy_trace has one entry where the
    // general mode has one per schedule step.
    py::classh<CTPIMCResult>(m, "CTPIMCResult", "Outcome of CTPIMCAnnealer.run.")
        .def_property_readonly("best_state", member_view(&CTPIMCResult::best_state),
                               py::return_value_policy::reference_internal,
                               "Imaginary-time-zero configuration of the lowest energy measured over all reads "
                               "and steps (ties: lowest read, earliest step).")
        .def_readonly("best_energy", &CTPIMCResult::best_energy,
                      "Its classical energy (+inf when nothing was measured).")
        .def_readonly("energy_trace", &CTPIMCResult::energy_trace,
                      "Classical energy after each schedule step, averaged over reads (a single entry in the "
                      "lattice mode).")
        .def(record_pickle<CTPIMCResult>([](auto& r) { return std::tie(r.best_state, r.best_energy, r.energy_trace); }),
             pickled_doc);

    // pybind11 tries the three constructors in the order they are defined and takes the first
    // whose arguments convert, so the type of the first argument decides between them. None of
    // them declares keep_alive: the general mode copies its model, so the Python object may go
    // away afterwards.
    py::classh<CTPIMCAnnealer>(
        m, "CTPIMCAnnealer",
        "Continuous-time path-integral Monte Carlo for an Ising model in a transverse field Gamma, "
        "H = E(s) - Gamma sum_i sigma^x_i. Each read runs its own world-line engine; the energy measured is the "
        "classical energy of the imaginary-time-zero configuration. General mode: a DenseIsing or SparseIsing "
        "model annealed through an SQASchedule, reads in parallel. Lattice mode: a periodic triangular lattice "
        "of ferromagnetic chains at fixed inverse temperature and field.")
        .def(py::init([](const DenseIsing& ising, const SQASchedule& schedule, std::size_t qubits_per_update,
                         std::size_t qubits_per_chain) {
                 // The last two arguments have the same type and can be swapped without a compile
                 // error: the first chooses single or block updates, the second gives the block
                 // length.
                 return std::make_shared<CTPIMCAnnealer>(ising, schedule, qubits_per_update, qubits_per_chain);
             }),
             py::arg("ising"), py::arg("schedule"), py::arg("qubits_per_update") = 1, py::arg("qubits_per_chain") = 1,
             "General mode on a dense model (copied). qubits_per_update = 1 updates single qubits; any other value "
             "updates blocks of qubits_per_chain consecutive qubits at once.")
        .def(py::init([](const SparseIsing& ising, const SQASchedule& schedule, std::size_t qubits_per_update,
                         std::size_t qubits_per_chain) {
                 return std::make_shared<CTPIMCAnnealer>(ising, schedule, qubits_per_update, qubits_per_chain);
             }),
             py::arg("ising"), py::arg("schedule"), py::arg("qubits_per_update") = 1, py::arg("qubits_per_chain") = 1,
             "General mode on a sparse model (copied).")
        .def(py::init([](int Lperiodic, double inv_temp_over_J, double gamma_over_J, int initial_condition,
                         std::size_t qubits_per_update, std::size_t qubits_per_chain) {
                 // Lperiodic = 6 gives 6 rows of 3 + 3 = 6 sites, 36 chains, and with
                 // qubits_per_chain = 4 that is 144 qubits. 7 is accepted too (7 rows of 6 sites),
                 // but 8 is not, as it leaves 2 modulo 6.
                 return std::make_shared<CTPIMCAnnealer>(Lperiodic, inv_temp_over_J, gamma_over_J, initial_condition,
                                                         qubits_per_update, qubits_per_chain);
             }),
             py::arg("Lperiodic"), py::arg("inv_temp_over_J"), py::arg("gamma_over_J"),
             py::arg("initial_condition") = 0, py::arg("qubits_per_update") = 1, py::arg("qubits_per_chain") = 1,
             "Lattice mode: Lperiodic periodic rows (at least 6, and 0 or 1 modulo 6) of floor(Lperiodic/2) + 3 "
             "sites, each a chain of qubits_per_chain qubits with coupling -1.8; neighbouring chains coupled with "
             "+1; sampled at inverse temperature inv_temp_over_J and field gamma_over_J (both positive and "
             "finite), started from the three-sublattice pattern selected by initial_condition (0 .. 5).")
        .def(
            "set_seed",
            [](CTPIMCAnnealer& self, std::uint64_t seed) { with_turn(self.run_mutex, [&] { self.set_seed(seed); }); },
            "Reseed the master generator: the next run repeats exactly.")
        .def(
            "set_initial_state",
            [](CTPIMCAnnealer& self, const State& state) {
                // A wrong length is refused here, but a spin other than +1 or -1 only when run is
                // called, since State does not enforce its values on assignment. One state serves
                // all reads; there is no list with one per read.
                with_turn(self.run_mutex, [&] { self.set_initial_state(state); });
            },
            "Start every later read of the general mode from a copy of this state (its length must be the model "
            "size; run refuses spins other than +-1).")
        .def(
            "run",
            [](CTPIMCAnnealer& self, std::size_t sweeps_per_beta, std::size_t reads) {
                // Both counts are plain numbers captured by reference, so nothing in the call
                // touches a Python object while the interpreter lock is released.
                return run_released(self.run_mutex, [&] { return self.run(sweeps_per_beta, reads); });
            },
            py::arg("sweeps_per_beta"), py::arg("reads") = 1,
            "Run reads independent engines for sweeps_per_beta sweeps per schedule step (without the interpreter "
            "lock; Ctrl-C stops it).");
}

}  // namespace dravena::python
