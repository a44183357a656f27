/*
 * Stops long runs at their polling points and refuses a thread that re-enters a run it already
 * holds. The polling code adapts how often it reads the clock, runs the caller's check at
 * intervals and throws once a stop is requested. Scopes swap the token in detail::poll_slot and
 * restore the previous one, so they must nest.
 */
#include "dravena/core/interrupt.hpp"

#include <stdexcept>
#include <utility>

namespace dravena {

const char* Interrupted::what() const noexcept { return "Run interrupted."; }

StopToken::StopToken(Check check, std::chrono::milliseconds interval) : check_(std::move(check)), interval_(interval) {
    last_clock_read_ = last_check_ = Clock::now();
}

void StopToken::installer_poll() {
    using std::chrono::microseconds;
    const Clock::time_point now = Clock::now();
    // Adapt the number of polls between clock reads so that the clock is read
    // about once a millisecond, whether a poll follows a sweep of four spins or
    // of a million.
    const Clock::duration since = now - last_clock_read_;
    constexpr std::uint64_t kMaxStride = std::uint64_t{1} << 24;
    // Doubling from under 500 us lands near 1000 us, inside the dead band, so the stride does not
    // oscillate.
    if (since < microseconds(500) && stride_ < kMaxStride)
        stride_ *= 2;
    else if (since > microseconds(2000) && stride_ > 1)
        stride_ /= 2;
    countdown_ = stride_;
    last_clock_read_ = now;
    if (check_ && now - last_check_ >= interval_) {
        last_check_ = now;
        if (check_()) request_stop();
    }
    if (stop_requested()) throw Interrupted();
}

StopScope::StopScope(StopToken& token) noexcept : saved_(detail::poll_slot) { detail::poll_slot = {&token, true}; }

StopScope::~StopScope() { detail::poll_slot = saved_; }

SharedStopScope::SharedStopScope(StopToken* token) noexcept : saved_(detail::poll_slot) {
    // A token already installed keeps its slot, including a true flag that would otherwise become
    // false.
    if (saved_.token != token) detail::poll_slot = {token, false};
}

SharedStopScope::~SharedStopScope() { detail::poll_slot = saved_; }

void RunMutex::refuse_holder() const {
    // Relaxed order suffices, since only this thread ever stores its own id.
    if (holder_.load(std::memory_order_relaxed) == std::this_thread::get_id())
        throw std::runtime_error("This annealer is already running on this thread.");
}

void RunMutex::lock() {
    refuse_holder();
    mutex_.lock();
    holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool RunMutex::try_lock_for(std::chrono::milliseconds timeout) {
    refuse_holder();
    if (!mutex_.try_lock_for(timeout)) return false;
    holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void RunMutex::unlock() noexcept {
    // Cleared before unlocking; afterwards it could erase the next holder's id.
    holder_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
}

}  // namespace dravena
