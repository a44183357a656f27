#include "guards.hpp"

#include <unistd.h>

#include <cstddef>
#include <utility>

namespace dravena::python {

namespace {

// The main thread's identity, asked of the threading module once per process
// (a child forked from another thread has that thread as its main thread).
bool on_main_thread() {
    if (PyThreadState_Get()->interp != PyInterpreterState_Main()) return false;
    static pid_t known_pid = -1;
    static unsigned long main_ident = 0;
    const pid_t pid = getpid();
    if (pid != known_pid) {
        const py::object main_thread = py::module_::import("threading").attr("main_thread")();
        main_ident = main_thread.attr("ident").cast<unsigned long>();
        known_pid = pid;
    }
    return PyThread_get_thread_ident() == main_ident;
}

// pybind11 allocates the value of an instance whose holder was never built
// (an instance made by __new__ alone, which only a class that unpickles can
// still have) with the class's allocation function, and then passes that raw
// memory on as an object. Every class of the module gets this one instead.
[[noreturn]] void* refuse_allocation(std::size_t) { raise_uninitialised(); }

// The allocator pybind11 gives its classes (the same for all of them).
newfunc pybind11_new = nullptr;

// A class's own allocator, doing exactly what pybind11's does. Having one of
// its own is what matters: CPython's __new__ wrappers refuse to allocate an
// object of a class whose allocator differs from theirs, so X.__new__(X),
// object.__new__(X) and their variants raise TypeError, while calling X(...)
// allocates through here and goes on to __init__.
PyObject* class_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return pybind11_new(type, args, kwargs);
}

}  // namespace

SignalWatch::SignalWatch()
    : watching_(on_main_thread()),
      token_(watching_ ? StopToken::Check([this] { return signal_raised(); }) : StopToken::Check()) {}

bool SignalWatch::take_turn(std::unique_lock<RunMutex>& turn) {
    if (!watching_) {
        turn.lock();
        return true;
    }
    while (!turn.try_lock_for(std::chrono::milliseconds(50)))
        if (signal_raised()) return false;
    return true;
}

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

void raise_uninitialised() { throw py::type_error("Object is not initialised: its __init__ never ran."); }

void refuse_uninitialised_instances(py::module_& m) {
    for (const auto item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        if (!PyType_Check(item.second.ptr())) continue;
        auto* type = reinterpret_cast<PyTypeObject*>(item.second.ptr());
        py::detail::type_info* info = py::detail::get_type_info(type);
        if (info == nullptr || info->type != type) continue;
        // Classes that unpickle (enumerations, models, schedules, states and
        // results) legitimately fill an instance made by __new__ through
        // __setstate__; the rest cannot be made so.
        const bool unpickles = py::hasattr(item.second, "__setstate__");
        if (!unpickles && type->tp_new != nullptr && type->tp_new != &class_new) {
            if (pybind11_new != nullptr && type->tp_new != pybind11_new) continue;  // not pybind11's: leave it
            pybind11_new = type->tp_new;
            type->tp_new = &class_new;
            PyType_Modified(type);
        }
        // Should an instance still come without its __init__ (as an
        // unpickling class's can), using it fails cleanly.
        info->operator_new = &refuse_allocation;
    }
}

}  // namespace dravena::python
