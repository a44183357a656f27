#pragma once

// What keeps the Python surface safe to use from several threads and to
// interrupt: runs without the interpreter lock that take turns per annealer
// and stop on Ctrl-C, observer traces copied under their lock, and instances
// whose __init__ never ran refused wherever they are passed.

#include <pybind11/pybind11.h>

#include <mutex>
#include <optional>

#include "dravena/interrupt.hpp"

namespace dravena::python {

namespace py = pybind11;

// The stop token of one run called from Python. Only the main thread receives
// signals, so a run called there checks for them: its own thread takes the
// interpreter lock back for a moment about every 50 ms (at the run's poll
// points, between sweeps) and lets Python run its signal handlers. A handler
// that raises (SIGINT's default raises KeyboardInterrupt) stops the run and
// its exception is kept to be raised afterwards. A run called on another
// thread checks nothing: the main thread handles the signal in Python.
class SignalWatch {
public:
    SignalWatch();  // with the interpreter lock held
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    StopToken& token() { return token_; }
    // Without the interpreter lock: waits for the annealer's turn, looking for
    // signals meanwhile as a run does. False when a handler raised first.
    bool take_turn(std::unique_lock<RunMutex>& turn);
    // With the interpreter lock held, after the run stopped: raises the
    // handler's exception, or KeyboardInterrupt when the stop came otherwise.
    [[noreturn]] void raise_interruption();

private:
    bool signal_raised();  // on the run's thread, without the interpreter lock

    bool watching_;
    std::optional<py::error_already_set> pending_;
    StopToken token_;
};

// Calls body() (a core run) without the interpreter lock, as the only run of
// the annealer that owns `turn`, answering Ctrl-C within a fraction of a
// second. The turn is waited for after the interpreter lock is released, so a
// run waiting for another run of the same annealer never blocks Python.
template <class Body>
auto run_released(RunMutex& turn, Body&& body) {
    SignalWatch watch;
    {
        py::gil_scoped_release unlocked;
        std::unique_lock<RunMutex> mine(turn, std::defer_lock);
        if (watch.take_turn(mine)) {
            const StopScope stop(watch.token());
            try {
                return body();
            } catch (const Interrupted&) {
            }
        }
    }
    watch.raise_interruption();
}

// body() while holding the annealer's turn (for set_seed, which must not move
// the generator under a run), waited for as run_released does.
template <class Body>
void with_turn(RunMutex& turn, Body&& body) {
    run_released(turn, [&] { body(); });
}

// A property getter returning a copy of one observer trace, taken under the
// observer's mutex so that a run appending meanwhile is never seen half-way.
template <class Observer, class T>
auto locked_copy(T Observer::*member) {
    return [member](const Observer& observer) {
        const std::lock_guard<std::mutex> lock(observer.mutex);
        return T(observer.*member);
    };
}

// A getter of a record's member as a view into the record (the record kept
// alive by it). Unlike def_readonly on these classes, the getter reads the
// record through a reference, so a record made by __new__ alone raises
// TypeError instead of handing out a view of memory it never had.
template <class Record, class T>
auto member_view(T Record::*member) {
    return [member](const Record& record) -> const T& { return record.*member; };
}

// Makes every class of the module refuse to make an instance by __new__
// alone (TypeError), so that no Python object reaches C++ without its C++
// value, and any such instance that exists anyway (an unpickling class's)
// raise TypeError wherever it is passed, `self` included. Called once, after
// every class is registered.
void refuse_uninitialised_instances(py::module_& m);

// The TypeError of an instance whose __init__ never ran, for the paths that
// receive one without allocating its value (a shared pointer to a model made
// by __new__ arrives empty).
[[noreturn]] void raise_uninitialised();

}  // namespace dravena::python
