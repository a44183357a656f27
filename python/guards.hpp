#pragma once

// What keeps the Python surface safe to use from several threads and to
// interrupt: runs without the interpreter lock that take turns per annealer
// and stop on Ctrl-C, observer traces copied under their lock, and instances
// whose __init__ never ran refused wherever they are passed.

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dravena/core/interrupt.hpp"
#include "dravena/core/tie_rule.hpp"

namespace dravena::python {

namespace py = pybind11;

// What a Python RunControl shares with the runs it governs, on whatever
// thread they run: a stop (the runs raise KeyboardInterrupt), a finish (they
// return what they have within a sweep), and an optional
// deadline that finishes them by itself.
class RunControl {
public:
    using Clock = std::chrono::steady_clock;
    explicit RunControl(std::optional<double> time_limit);

    void stop() noexcept { stop_.store(true, std::memory_order_relaxed); }
    void finish() noexcept { finish_.store(true, std::memory_order_relaxed); }
    bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }
    bool finished() const noexcept {
        return finish_.load(std::memory_order_relaxed) || (deadline_ && Clock::now() >= *deadline_);
    }
    std::optional<double> remaining() const;  // seconds to the deadline, if any

    // The control that runs started on this thread obey (the innermost
    // `with` block), or null.
    static std::shared_ptr<RunControl> bound();
    static void bind(std::shared_ptr<RunControl> control);
    static void unbind(const RunControl& control);

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> finish_{false};
    std::optional<Clock::time_point> deadline_;
};

// The stop token of one run called from Python. Only the main thread receives
// signals, so a run called there checks for them: its own thread takes the
// interpreter lock back for a moment about every 50 ms (at the run's poll
// points, between sweeps) and lets Python run its signal handlers. A handler
// that raises (SIGINT's default raises KeyboardInterrupt) stops the run and
// its exception is kept to be raised afterwards. A run called on another
// thread leaves signals to the main thread. A run started inside a
// RunControl's `with` block also obeys that control, on any thread.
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
    bool should_stop();    // the token's check, on the run's thread
    bool signal_raised();  // on the run's thread, without the interpreter lock

    bool watching_;
    std::shared_ptr<RunControl> control_;
    std::chrono::steady_clock::time_point last_signal_check_{};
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

// The tie_rule property of an annealer class: "always" or "coin".
template <class Annealer>
void def_tie_rule(py::module_& m, const char* name) {
    py::reinterpret_borrow<py::classh<Annealer>>(m.attr(name))
        .def_property(
            "tie_rule",
            [](const Annealer& self) { return std::string(self.tie_rule == TieRule::Coin ? "coin" : "always"); },
            [](Annealer& self, const std::string& name) {
                if (name != "always" && name != "coin")
                    throw pybind11::value_error("tie_rule must be 'always' or 'coin'.");
                const TieRule rule = name == "coin" ? TieRule::Coin : TieRule::Always;
                with_turn(self.run_mutex, [&] { self.tie_rule = rule; });
            },
            "How a flip of exactly zero energy change is decided: 'always' (the default: taken, as the Metropolis rule "
            "says; seeded results as in earlier versions) or 'coin' (taken with probability 1/2 on one more draw). "
            "With a fixed visiting order, 'always' lets domain walls ride along with the sweep without ever meeting, "
            "so "
            "rings and periodic chains keep them; 'coin' lets them wander and annihilate.");
}

// A property getter returning a copy of one observer trace, taken under the
// observer's mutex so that a run appending meanwhile is never seen half-way.
template <class Observer, class T>
auto locked_copy(T Observer::* member) {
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
auto member_view(T Record::* member) {
    return [member](const Record& record) -> const T& { return record.*member; };
}

// Makes every class of the module refuse to make an instance by __new__
// alone (TypeError), so that no Python object reaches C++ without its C++
// value, and any such instance that exists anyway (an unpickling class's)
// raise TypeError wherever it is passed, `self` included. Called once, after
// every class is registered.
void refuse_uninitialised_instances(py::module_& m);

// RunControl, registered after every annealer.
void register_run_control(py::module_& m);

// The TypeError of an instance whose __init__ never ran, for the paths that
// receive one without allocating its value (a shared pointer to a model made
// by __new__ arrives empty).
[[noreturn]] void raise_uninitialised();

}  // namespace dravena::python
