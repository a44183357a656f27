#include "guards.hpp"

#include <cstddef>
#include <utility>

namespace dravena::python {

namespace {

bool on_main_thread() {
    if (PyThreadState_Get()->interp != PyInterpreterState_Main()) return false;
    const py::object main_thread = py::module_::import("threading").attr("main_thread")();
    return PyThread_get_thread_ident() == main_thread.attr("ident").cast<unsigned long>();
}

// pybind11 allocates the value of an instance whose holder was never built
// (the case of an instance made by __new__ alone) with the class's allocation
// function, and then passes that raw memory on as an object. Every class of
// the module gets this one instead.
[[noreturn]] void* refuse_allocation(std::size_t) {
    throw py::type_error("Object is not initialised: its __init__ never ran.");
}

}  // namespace

SignalWatch::SignalWatch()
    : token_(on_main_thread() ? StopToken::Check([this] { return signal_raised(); }) : StopToken::Check()) {}

bool SignalWatch::signal_raised() {
    const py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() == 0) return false;
    pending_.emplace();  // takes the exception the handler raised
    return true;
}

void SignalWatch::raise_interruption() {
    if (pending_) {
        py::error_already_set error = std::move(*pending_);
        pending_.reset();
        throw error;
    }
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

void refuse_uninitialised_instances(py::module_& m) {
    for (const auto item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        if (!PyType_Check(item.second.ptr())) continue;
        auto* type = reinterpret_cast<PyTypeObject*>(item.second.ptr());
        py::detail::type_info* info = py::detail::get_type_info(type);
        if (info != nullptr && info->type == type) info->operator_new = &refuse_allocation;
    }
}

}  // namespace dravena::python
