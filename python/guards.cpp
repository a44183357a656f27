#include "guards.hpp"

#include <pybind11/stl.h>
#include <unistd.h>

#include <algorithm>

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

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
PyObject* class_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) { return pybind11_new(type, args, kwargs); }

}  // namespace

namespace {

// The controls bound on this thread, innermost last.
thread_local std::vector<std::shared_ptr<RunControl>> bound_controls;

// Signals are looked for this often; a control's flags and deadline, which
// cost no interpreter lock, ten times as often.
constexpr auto kSignalInterval = std::chrono::milliseconds(50);
constexpr auto kControlInterval = std::chrono::milliseconds(5);

}  // namespace

RunControl::RunControl(std::optional<double> time_limit) {
    if (time_limit) {
        if (!(*time_limit >= 0.0)) throw std::invalid_argument("time_limit must be a non-negative number of seconds.");
        // Beyond about three centuries the clock would overflow: such a limit is none.
        if (*time_limit < 1e10)
            deadline_ =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*time_limit));
    }
}

std::optional<double> RunControl::remaining() const {
    if (!deadline_) return std::nullopt;
    return std::max(0.0, std::chrono::duration<double>(*deadline_ - Clock::now()).count());
}

std::shared_ptr<RunControl> RunControl::bound() { return bound_controls.empty() ? nullptr : bound_controls.back(); }

void RunControl::bind(std::shared_ptr<RunControl> control) { bound_controls.push_back(std::move(control)); }

void RunControl::unbind(const RunControl& control) {
    if (bound_controls.empty() || bound_controls.back().get() != &control)
        throw std::runtime_error("RunControl left on another thread or out of order.");
    bound_controls.pop_back();
}

SignalWatch::SignalWatch()
    : watching_(on_main_thread()),
      control_(RunControl::bound()),
      token_(watching_ || control_ ? StopToken::Check([this] { return should_stop(); }) : StopToken::Check(),
             control_ ? kControlInterval : kSignalInterval) {
    // A control that is already finished (a zero time limit, or finish()
    // before the run) cuts the run after its first step, not after the first
    // check some milliseconds in.
    if (control_ && control_->finished()) token_.request_finish();
}

bool SignalWatch::should_stop() {
    if (control_) {
        if (control_->stopped()) return true;
        if (control_->finished()) token_.request_finish();
    }
    if (!watching_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_signal_check_ < kSignalInterval) return false;
    last_signal_check_ = now;
    return signal_raised();
}

bool SignalWatch::take_turn(std::unique_lock<RunMutex>& turn) {
    if (!watching_ && !control_) {
        turn.lock();
        return true;
    }
    while (!turn.try_lock_for(control_ ? kControlInterval : kSignalInterval))
        if (should_stop()) return false;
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

void register_run_control(py::module_& m) {
    py::classh<RunControl>(
        m, "RunControl",
        "Stops or cuts short runs on any thread. Every annealer run started inside `with control:` on a thread "
        "obeys it: after stop() the run raises KeyboardInterrupt within a few milliseconds (plus the sweep in "
        "progress); after finish(), or once time_limit seconds have passed since the control was made, the run "
        "ends within a sweep, even inside a long step (beta, schedule point or exchange step; the spin-glass "
        "annealers at their next step), and returns what it has so far, its traces holding the steps it reached, "
        "the one in progress recorded where it stopped (the first sweep always completes). A run never asked "
        "returns exactly what it would without a control.")
        .def(py::init<std::optional<double>>(), py::arg("time_limit") = py::none(),
             "time_limit: seconds from now after which the governed runs finish by themselves (None: never).")
        .def_property_readonly("stopped", &RunControl::stopped, "Whether stop() was called.")
        .def_property_readonly("finished", &RunControl::finished,
                               "Whether finish() was called or the time limit has passed.")
        .def_property_readonly("remaining", &RunControl::remaining,
                               "Seconds left before the time limit (0 once passed), or None without one.")
        .def("stop", &RunControl::stop, "Make the governed runs raise KeyboardInterrupt at their next check.")
        .def("finish", &RunControl::finish, "Make the governed runs return their results so far, within a sweep.")
        .def(
            "__enter__",
            [](const std::shared_ptr<RunControl>& self) {
                RunControl::bind(self);
                return self;
            },
            "Govern the runs started on this thread until the block ends.")
        .def(
            "__exit__",
            [](RunControl& self, const py::args&) {
                RunControl::unbind(self);
                return false;
            },
            "Stop governing this thread's runs.");
}

}  // namespace dravena::python
