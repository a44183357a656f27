#include "registration.hpp"

namespace dravena::python {

void register_sqa_parallel_tempering(py::module_&) {}
void register_sqa(py::module_&) {}

}  // namespace dravena::python
