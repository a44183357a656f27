#pragma once

// Conversions shared by the registration units: Python arguments in, core
// values out. They run with the interpreter lock held.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dravena/backend.hpp"
#include "dravena/state.hpp"

namespace dravena::python {

namespace py = pybind11;

// Any array-like, turned by numpy into a C-contiguous float64 array (copying
// when the input has another type or layout).
using FloatArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

std::vector<double> to_vector_1d(const FloatArray& array);
// Row-major copy of a square matrix and its side.
std::pair<std::vector<double>, std::size_t> to_square_matrix(const FloatArray& array);
// Each element through a 32-bit Python int (floats refused), keeping its low
// byte; no +-1 check here, the core operations check what they need.
std::vector<spin_t> to_spins(const py::sequence& spins);

// The backend an annealer built from Python uses: chosen by name, sharing
// ownership of the model.
std::shared_ptr<Backend> backend_for(const std::string& name, std::shared_ptr<const Hamiltonian> model);

// A list of views of the elements of a vector owned by the result object
// `self`; each view keeps the result alive.
template <class Owner, class T>
py::list element_views(const py::object& self, std::vector<T> Owner::* member) {
    Owner& owner = self.cast<Owner&>();
    py::list out;
    for (T& element : owner.*member) out.append(py::cast(&element, py::return_value_policy::reference_internal, self));
    return out;
}

}  // namespace dravena::python
