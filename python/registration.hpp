#pragma once

// One registration unit per subsystem. The module body calls them in the fixed
// registration order, so a class is always registered before any signature
// that names it.

#include <pybind11/pybind11.h>

namespace dravena::python {

namespace py = pybind11;

// Problem models: State, Hamiltonian, DenseIsing, SparseEdge, SparseIsing, QUBO.
void register_models(py::module_& m);
// magnetization and overlap, registered last.
void register_spin_functions(py::module_& m);

void register_anneal_schedule(py::module_& m);
void register_sqa_schedule(py::module_& m);

// Observers, results and the three classical annealers.
void register_classical(py::module_& m);

// Simulated quantum annealing. Its parallel tempering is registered before the
// quantum schedule, the rest (observers, phases, SQAAnnealer) after it.
void register_sqa_parallel_tempering(py::module_& m);
void register_sqa(py::module_& m);

// Catalyst annealers, and the CATALYST_TYPES attribute registered after the
// continuous-time annealer.
void register_catalyst(py::module_& m);
void register_catalyst_types(py::module_& m);

// Continuous-time path-integral annealer.
void register_ctpimc(py::module_& m);

// Multi-spin-coded annealing, registered after the continuous-time annealer.
void register_multispin(py::module_& m);

// Polynomial and discrete (one-hot) models with their annealers.
void register_poly(py::module_& m);

// Spin-glass samplers (cluster moves, population annealing), registered after
// the multi-spin annealer.
void register_glass(py::module_& m);

}  // namespace dravena::python
