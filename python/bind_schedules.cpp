/*
 * Exposes the two schedule types: the inverse temperatures of the classical annealers, and the
 * paired temperatures and fields of the quantum ones. Both have fields that Python can read and
 * replace, factories that take either a float64 array or a list, and pickling by their fields.
 */
#include <pybind11/stl.h>

#include "convert.hpp"
#include "pickling.hpp"
#include "dravena/schedule.hpp"
#include "registration.hpp"

namespace dravena::python {

namespace {

// Schedules of millions of points arrive as float64 arrays; such an array is
// copied in one go, where the sequence conversion would box every element.
// Anything else (lists, other dtypes) takes the sequence conversion, which
// refuses strings and None.
using ScheduleArray = py::array_t<double, py::array::c_style>;

}  // namespace

// pybind11 tries overloads in the order they are defined, so the from_betas for arrays must stay
// ahead of the one for sequences. Its noconvert keeps a list from being turned into an array and
// sends it on to the second overload.
void register_anneal_schedule(py::module_& m) {
    // Reading betas gives a new list, so appending to it leaves the schedule unchanged; assign a
    // whole list instead. Assignment bypasses the factories and their refusal of empty input.
    py::classh<AnnealSchedule>(m, "AnnealSchedule",
                               "Inverse temperatures (betas) that a classical annealer visits in order. from_betas "
                               "and linear refuse an empty schedule; each annealer checks the betas it receives.")
        .def(py::init<>(), "An empty schedule.")
        .def_readwrite("betas", &AnnealSchedule::betas, "The betas as a list of float (a copy).")
        .def_static("linear", &AnnealSchedule::linear, py::arg("beta_start"), py::arg("beta_end"), py::arg("steps"),
                    "steps betas evenly spaced from beta_start to beta_end (a single step gives [beta_end]).")
        .def_static(
            "from_betas", [](const ScheduleArray& betas) { return AnnealSchedule::from_betas(to_vector_1d(betas)); },
            py::arg("betas").noconvert(), py::pos_only(),
            "A schedule of the given betas (a one-dimensional float64 array), in order.")
        .def_static("from_betas", &AnnealSchedule::from_betas, py::arg("betas"), py::pos_only(),
                    "A schedule of the given betas, in order.")
        .def(record_pickle<AnnealSchedule>([](auto& s) { return std::tie(s.betas); }), pickled_doc);
}

// Assigning betas or gammas alone can leave them of different lengths until the other is set too.
// A new field also belongs in the tuple given to record_pickle.
void register_sqa_schedule(py::module_& m) {
    py::classh<SQASchedule>(m, "SQASchedule",
                            "Paired inverse temperatures (betas) and transverse fields (gammas) for the quantum "
                            "annealers. Lengths are checked by the annealer that receives the schedule.")
        .def(py::init<>(), "An empty schedule.")
        .def_readwrite("betas", &SQASchedule::betas, "Inverse temperatures, one per step (a copy).")
        .def_readwrite("gammas", &SQASchedule::gammas, "Transverse fields, one per step (a copy).")
        .def_static(
            "from_vectors",
            [](const ScheduleArray& betas, const ScheduleArray& gammas) {
                // Both arguments must be float64 arrays to get here; a pair of one array and one
                // list goes to the sequence overload.
                return SQASchedule::from_vectors(to_vector_1d(betas), to_vector_1d(gammas));
            },
            py::arg("betas").noconvert(), py::arg("gammas").noconvert(),
            "A schedule from two one-dimensional float64 arrays of equal, non-zero length.")
        .def_static("from_vectors", &SQASchedule::from_vectors, py::arg("betas"), py::arg("gammas"),
                    "A schedule from two lists of equal, non-zero length.")
        .def(record_pickle<SQASchedule>([](auto& s) { return std::tie(s.betas, s.gammas); }), pickled_doc);
}

}  // namespace dravena::python
