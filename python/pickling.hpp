#pragma once

// Pickled forms of the module's value types (models, schedules, states and
// result records), so that they can cross process boundaries: a task shipped
// to another worker, a result sent back. A pickled value is a tuple of
// numbers, lists and numpy arrays (a model's matrix goes as one array, not as
// a million Python floats); unpickling rebuilds the value through the same
// core constructors, and their checks, as a Python caller's construction.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "dravena/state.hpp"

namespace dravena::python {

namespace py = pybind11;

// The docstring of every class's __getstate__ and __setstate__.
inline constexpr const char* pickled_doc =
    "Pickling: the state is a tuple of the value's fields (numbers, lists and numpy arrays); unpickling rebuilds "
    "the value through the same checks as its construction.";

// One field each way. Spins travel as int8 arrays, doubles as float64 arrays.
inline py::object pack(double value) { return py::float_(value); }
inline py::object pack(std::size_t value) { return py::int_(value); }

inline py::object pack(const std::vector<double>& values) {
    return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
}

inline py::object pack(const State& state) {
    return py::array_t<std::int8_t>(static_cast<py::ssize_t>(state.spins.size()), state.spins.data());
}

inline py::object pack(const std::vector<State>& states) {
    py::list out;
    for (const State& s : states) out.append(pack(s));
    return out;
}

[[noreturn]] inline void bad_pickle() { throw std::invalid_argument("Invalid pickled state."); }

inline void unpack(py::handle item, double& value) { value = item.cast<double>(); }
inline void unpack(py::handle item, std::size_t& value) { value = item.cast<std::size_t>(); }

inline void unpack(py::handle item, std::vector<double>& values) {
    const auto array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(item);
    if (!array || array.ndim() != 1) bad_pickle();
    values.assign(array.data(), array.data() + array.shape(0));
}

inline void unpack(py::handle item, State& state) {
    const auto array = py::array_t<std::int8_t, py::array::c_style>::ensure(item);
    if (!array || array.ndim() != 1) bad_pickle();
    state.spins.assign(array.data(), array.data() + array.shape(0));
}

inline void unpack(py::handle item, std::vector<State>& states) {
    if (!py::isinstance<py::list>(item)) bad_pickle();
    const auto list = py::reinterpret_borrow<py::list>(item);
    states.assign(list.size(), State());
    for (std::size_t k = 0; k < states.size(); ++k) unpack(list[k], states[k]);
}

// A record's fields, in a fixed order, as one tuple and back.
template <class... Fields>
py::tuple pack_fields(const Fields&... fields) {
    return py::make_tuple(pack(fields)...);
}

template <class... Fields>
void unpack_fields(const py::tuple& state, Fields&... fields) {
    if (state.size() != sizeof...(Fields)) bad_pickle();
    std::size_t k = 0;
    (unpack(state[k++], fields), ...);
}

// py::pickle for a record whose fields `fields(record)` ties, in order
// (a generic lambda returning std::tie(record.a, record.b, ...)): getstate
// packs them, setstate fills a new record.
template <class Record, class Fields>
auto record_pickle(Fields fields) {
    return py::pickle(
        [fields](const Record& record) {
            return std::apply([](const auto&... f) { return pack_fields(f...); }, fields(record));
        },
        [fields](const py::tuple& state) {
            Record record;
            std::apply([&state](auto&... f) { unpack_fields(state, f...); }, fields(record));
            return record;
        });
}

}  // namespace dravena::python
