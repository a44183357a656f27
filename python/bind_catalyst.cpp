#include "registration.hpp"

namespace dravena::python {

void register_catalyst(py::module_&) {}
void register_catalyst_types(py::module_&) {}

}  // namespace dravena::python
