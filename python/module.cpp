/*
 * Fills the extension module at import: version data, then each registration unit adds to the same
 * module object, which a last pass guards.
 */
#include <pybind11/pybind11.h>

#include "dravena/version.hpp"
#include "guards.hpp"
#include "registration.hpp"

namespace py = pybind11;

// The name here must match the built library's file name, or Python finds no init function.
PYBIND11_MODULE(_dravena, m) {
    m.doc() = "dravena core bindings";

    m.def("version_string", &dravena::version_string, "The library version as \"major.minor.patch\".");
    m.attr("version_major") = dravena::version_major;
    m.attr("version_minor") = dravena::version_minor;
    m.attr("version_patch") = dravena::version_patch;

    dravena::python::register_models(m);
    dravena::python::register_anneal_schedule(m);
    dravena::python::register_classical(m);
    dravena::python::register_sqa_parallel_tempering(m);
    dravena::python::register_sqa_schedule(m);
    dravena::python::register_sqa(m);
    dravena::python::register_catalyst(m);
    dravena::python::register_ctpimc(m);
    dravena::python::register_multispin(m);
    dravena::python::register_poly(m);
    dravena::python::register_glass(m);
    dravena::python::register_catalyst_types(m);
    dravena::python::register_spin_functions(m);
    dravena::python::register_run_control(m);

    // This walks the module's dictionary as it stands now, so a class registered after it would
    // keep pybind11's own allocator.
    dravena::python::refuse_uninitialised_instances(m);
}
