#include "registration.hpp"

namespace dravena::python {

void register_ctpimc(py::module_&) {}

}  // namespace dravena::python
