#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace dravena {

// Thrown out of a run that was asked to stop. Drivers let it propagate like
// any error (parallel regions hand it to the calling thread): per-run buffers
// are released on the way out and the annealer stays usable; only its
// generator has moved on.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override;
};

// The stop request of one run. Any thread may ask for the stop; the threads
// of the run notice at their next poll_stop(). A finish request is the gentle
// form: the run is not thrown out of but ends at its next step boundary and
// returns what it has so far (drivers ask finish_requested() there); a run
// that is never asked returns exactly what it would without a token. The thread that installs the
// token (StopScope) may also carry a check that decides whether to stop, for
// instance one that looks for pending signals; its polls run the check at
// most once per `interval`, reading the clock only about once a millisecond
// however cheap a poll is.
class StopToken {
public:
    using Check = std::function<bool()>;  // true: stop the run

    StopToken() = default;
    explicit StopToken(Check check, std::chrono::milliseconds interval = std::chrono::milliseconds(50));
    StopToken(const StopToken&) = delete;
    StopToken& operator=(const StopToken&) = delete;

    void request_stop() noexcept { stop_.store(true, std::memory_order_relaxed); }
    bool stop_requested() const noexcept { return stop_.load(std::memory_order_relaxed); }
    void request_finish() noexcept { finish_.store(true, std::memory_order_relaxed); }
    bool finish_requested() const noexcept { return finish_.load(std::memory_order_relaxed); }

private:
    friend void poll_stop();
    using Clock = std::chrono::steady_clock;
    void installer_poll();  // the slow path of the installing thread

    // Every thread of a run reads the flag at each poll, and the installing
    // thread writes its countdown at each of its polls: on one cache line they
    // would send that line back and forth between the cores after every sweep.
    alignas(64) std::atomic<bool> stop_{false};
    std::atomic<bool> finish_{false};
    // Touched only by the installing thread.
    alignas(64) Check check_;
    Clock::duration interval_{};
    std::uint64_t countdown_ = 1;
    std::uint64_t stride_ = 1;
    Clock::time_point last_clock_read_{};
    Clock::time_point last_check_{};
};

namespace detail {
// What poll_stop() consults on each thread: the token of the run the thread
// works for, and whether this thread installed it (and so runs its check).
struct PollSlot {
    StopToken* token = nullptr;
    bool installer = false;
};
inline thread_local PollSlot poll_slot;
}  // namespace detail

// Called by the drivers between sweeps, on any thread, also inside parallel
// regions. Without a token, or while no stop is asked, it costs a thread-local
// read and a relaxed atomic load; it throws Interrupted once the run's token
// asks for the stop.
inline void poll_stop() {
    detail::PollSlot& slot = detail::poll_slot;
    StopToken* token = slot.token;
    if (token == nullptr) return;
    if (token->stop_requested()) throw Interrupted();
    if (slot.installer && --token->countdown_ == 0) token->installer_poll();
}

// Asked by the drivers at step boundaries, on any thread of a run: whether the
// run should end there and return its result so far. Every driver completes
// its first step regardless, so that a result always holds a measured state.
inline bool finish_requested() noexcept {
    const StopToken* token = detail::poll_slot.token;
    return token != nullptr && token->finish_requested();
}

// Makes `token` the stop token of the calling thread for the scope's lifetime
// (the thread that calls a driver's run). The previous token is restored at
// the end, so scopes nest.
class StopScope {
public:
    explicit StopScope(StopToken& token) noexcept;
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    detail::PollSlot saved_;
};

// The token of the calling thread (null outside a stoppable run), to be handed
// to the threads of a parallel region.
inline StopToken* current_stop_token() noexcept { return detail::poll_slot.token; }

// Inside a parallel region: the thread polls the token of the thread that
// opened the region. The opening thread itself keeps its role.
class SharedStopScope {
public:
    explicit SharedStopScope(StopToken* token) noexcept;
    ~SharedStopScope();
    SharedStopScope(const SharedStopScope&) = delete;
    SharedStopScope& operator=(const SharedStopScope&) = delete;

private:
    detail::PollSlot saved_;
};

// The lock that makes runs of one annealer take turns. It copies as a fresh,
// unlocked mutex (a copied annealer is another annealer). A thread that tries
// to lock it again while holding it (a signal handler that starts a run of the
// same annealer in the middle of one) gets a std::runtime_error instead of a
// deadlock.
class RunMutex {
public:
    RunMutex() = default;
    RunMutex(const RunMutex&) noexcept {}
    RunMutex& operator=(const RunMutex&) noexcept { return *this; }

    void lock();
    // Waits at most `timeout`; false when the mutex stayed taken.
    bool try_lock_for(std::chrono::milliseconds timeout);
    void unlock() noexcept;

private:
    void refuse_holder() const;
    std::timed_mutex mutex_;
    std::atomic<std::thread::id> holder_{};
};

}  // namespace dravena
