#include <pybind11/stl.h>

#include "convert.hpp"
#include "pickling.hpp"
#include "dravena/schedule.hpp"
#include "registration.hpp"

namespace dravena::python {

void register_anneal_schedule(py::module_& m) {
    py::classh<AnnealSchedule>(m, "AnnealSchedule",
                               "Inverse temperatures (betas) that a classical annealer visits in order. The "
                               "schedule checks nothing itself; annealers refuse an empty one.")
        .def(py::init<>(), "An empty schedule.")
        .def_readwrite("betas", &AnnealSchedule::betas, "The betas as a list of float (a copy).")
        .def_static("linear", &AnnealSchedule::linear, py::arg("beta_start"), py::arg("beta_end"), py::arg("steps"),
                    "steps betas evenly spaced from beta_start to beta_end (a single step gives [beta_end]).")
        .def_static("from_betas", &AnnealSchedule::from_betas, "A schedule of the given betas, in order.")
        .def(record_pickle<AnnealSchedule>([](auto& s) { return std::tie(s.betas); }), pickled_doc);
}

void register_sqa_schedule(py::module_& m) {
    py::classh<SQASchedule>(m, "SQASchedule",
                            "Paired inverse temperatures (betas) and transverse fields (gammas) for the quantum "
                            "annealers. Lengths are checked by the annealer that receives the schedule.")
        .def(py::init<>(), "An empty schedule.")
        .def_readwrite("betas", &SQASchedule::betas, "Inverse temperatures, one per step (a copy).")
        .def_readwrite("gammas", &SQASchedule::gammas, "Transverse fields, one per step (a copy).")
        .def_static("from_vectors", &SQASchedule::from_vectors, py::arg("betas"), py::arg("gammas"),
                    "A schedule from two lists of equal, non-zero length.")
        .def(record_pickle<SQASchedule>([](auto& s) { return std::tie(s.betas, s.gammas); }), pickled_doc);
}

}  // namespace dravena::python
