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

}  // namespace dravena::python
