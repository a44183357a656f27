#include "dravena/core/parallel.hpp"

#include <omp.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace dravena {

namespace {

std::atomic<bool> forked_child{false};

void after_fork_in_child() noexcept { forked_child.store(true, std::memory_order_relaxed); }

// Registered when the library is loaded, hence before any region could have
// started the runtime's threads.
const int fork_handler_registered = pthread_atfork(nullptr, nullptr, &after_fork_in_child);

}  // namespace

bool parallel_regions_usable() noexcept {
    (void)fork_handler_registered;
    return !forked_child.load(std::memory_order_relaxed);
}

void ReplicaErrors::record(std::size_t replica) noexcept {
#pragma omp critical(dravena_replica_errors)
    {
        if (replica < replica_) {
            replica_ = replica;
            error_ = std::current_exception();
        }
    }
}

std::size_t current_team_size() { return static_cast<std::size_t>(omp_get_num_threads()); }
std::size_t current_thread() { return static_cast<std::size_t>(omp_get_thread_num()); }

ReplicaBlock static_block(std::size_t count, std::size_t threads, std::size_t thread) {
    const std::size_t base = count / threads;
    const std::size_t extra = count % threads;  // the first `extra` threads take one more
    const std::size_t begin = thread * base + (thread < extra ? thread : extra);
    return {begin, begin + base + (thread < extra ? 1 : 0)};
}

void ReplicaErrors::rethrow_if_any() const {
    if (error_) std::rethrow_exception(error_);
}

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// How long a waiting thread keeps polling before it sleeps on the atomic:
// long enough to catch the next step of a run without a wake-up (tens of
// microseconds apart), short enough that a thread whose partner was
// descheduled gives the core back soon. After the first few polls it yields
// at each one, so that on a busy machine the thread it waits for (or another
// process) gets the core at once.
constexpr auto kPollFor = std::chrono::microseconds(200);
constexpr int kPausePolls = 64;

inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until `ready()` holds, which turns true only after `word` moved on
// from `seen` (or, for a count, reached its goal).
template <class T, class Ready>
void await(const std::atomic<T>& word, Ready ready) {
    for (int i = 0; i < kPausePolls; ++i) {
        if (ready()) return;
        cpu_pause();
    }
    const Clock::time_point until = Clock::now() + kPollFor;
    while (Clock::now() < until) {
        if (ready()) return;
        sched_yield();
    }
    for (;;) {
        const T value = word.load(std::memory_order_acquire);
        if (ready()) return;
        word.wait(value, std::memory_order_acquire);
    }
}

// A job shorter than this per thread runs on thread 0 alone: handing it out
// and waiting for the others would cost about as much as it saves.
constexpr double kMinBlockNs = 20000.0;

// About the cheapest path-integral slice update measured (a +-1 lattice on
// the packed kernel): the first job of a run, which has no timed
// predecessor, is shared when even this rate puts it above kMinBlockNs per
// thread. A wrong guess costs one job; always running it alone cost the
// short runs of many replicas a tenth of their speed-up.
constexpr double kFloorUpdateNs = 4.0;

}  // namespace

bool team_wanted(std::size_t items, double step_work) noexcept {
    return items > 1 && step_work >= kMinTeamStepWork && omp_get_max_threads() > 1 && !omp_in_parallel() &&
           parallel_regions_usable();
}

int team_threads(std::size_t items) noexcept {
    return static_cast<int>(std::min<std::size_t>(items, static_cast<std::size_t>(omp_get_max_threads())));
}

void poll_until_finished(const std::atomic<std::size_t>& finished, std::size_t count) noexcept {
    while (finished.load(std::memory_order_acquire) < count) {
        try {
            poll_stop();
        } catch (...) {
            // The token now asks every thread to stop: their items end with
            // the error, which they record.
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void RunTeam::start(std::size_t size, std::size_t items, double step_work) noexcept {
    size_ = size;
    claims_ = std::make_unique<std::atomic<std::uint32_t>[]>(items);
    capacity_ = items;
    if (items > 0) item_ns_ = step_work * kFloorUpdateNs / static_cast<double>(items);
}

bool RunTeam::claim(std::size_t item, std::uint32_t generation) noexcept {
    std::atomic<std::uint32_t>& last = claims_[item];
    std::uint32_t seen = last.load(std::memory_order_relaxed);
    // Generations compared as serial numbers: a thread that wakes late holds
    // an older one than the item's, and must not take it.
    while (static_cast<std::int32_t>(generation - seen) > 0)
        if (last.compare_exchange_weak(seen, generation, std::memory_order_acq_rel, std::memory_order_relaxed))
            return true;
    return false;
}

std::size_t RunTeam::run_items(std::size_t thread, std::uint32_t generation) noexcept {
    std::size_t ran = 0;
    auto run = [&](std::size_t item) {
        if (!claim(item, generation)) return;
        run_item(item);
        ++ran;
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1 && thread != 0) pending_.notify_one();
    };
    const ReplicaBlock own = static_block(count_, size_, thread);
    for (std::size_t item = own.begin; item < own.end; ++item) run(item);
    for (std::size_t i = 1; i < size_; ++i) {
        const ReplicaBlock other = static_block(count_, size_, (thread + i) % size_);
        for (std::size_t item = other.end; item > other.begin; --item) run(item - 1);
    }
    return ran;
}

void RunTeam::run_item(std::size_t item) noexcept {
    const SharedStopScope shared_stop(stop_);
    try {
        call_(body_, item, item + 1);
    } catch (...) {
        errors_.record(item);
    }
}

void RunTeam::run_job(std::size_t count, Call call, void* body) {
    // A body that itself shares out work opens its own region, as outside a run.
    const TeamScope outside(nullptr);
    if (size_ <= 1) {  // a team of one: nothing to decide or time
        call(body, 0, count);
        return;
    }

    const Clock::time_point started = Clock::now();
    bool share = size_ > 1 && count > 1 && count <= capacity_ && item_ns_ >= 0.0 &&
                 item_ns_ * static_cast<double>(count) / static_cast<double>(std::min(size_, count)) >= kMinBlockNs;
    if (share && alone_for_ > 0) {
        --alone_for_;
        share = false;
    }
    if (!share) {
        call(body, 0, count);
    } else {
        count_ = count;
        call_ = call;
        body_ = body;
        stop_ = current_stop_token();
        errors_ = ReplicaErrors();
        pending_.store(static_cast<std::uint32_t>(count), std::memory_order_relaxed);
        const std::uint32_t generation = generation_.fetch_add(1, std::memory_order_release) + 1;
        generation_.notify_all();
        const bool first_shared = !shared_before_;
        const bool all_mine = run_items(0, generation) == count;
        const Clock::time_point own_done = Clock::now();
        await(pending_, [this] { return pending_.load(std::memory_order_acquire) == 0; });
        const Clock::time_point all_done = Clock::now();
        // On the first shared job the others are still arriving from the
        // region's start: not finding them there is no sign of starving.
        const bool starved =
            (all_mine && !first_shared) || all_done - own_done > (own_done - started) + std::chrono::microseconds(50);
        shared_before_ = true;
        if (starved) {
            alone_for_ = alone_next_;
            alone_next_ = std::min<std::size_t>(alone_next_ * 2, 1024);
        } else {
            alone_next_ = 4;
        }
        errors_.rethrow_if_any();
    }
    if (count > 0) {
        const double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - started).count();
        // Time on the critical path times the threads that shared it: the
        // serial cost, slightly over-estimated when the blocks were uneven.
        const double per_item =
            elapsed * static_cast<double>(share ? std::min(size_, count) : 1) / static_cast<double>(count);
        item_ns_ = timed_ ? 0.5 * (item_ns_ + per_item) : per_item;
        timed_ = true;
    }
}

void RunTeam::serve(std::size_t thread) {
    std::uint32_t seen = 0;
    for (;;) {
        await(generation_, [&] { return generation_.load(std::memory_order_acquire) != seen; });
        seen = generation_.load(std::memory_order_acquire);
        if (released_) return;
        run_items(thread, seen);
    }
}

void RunTeam::release() {
    released_ = true;
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
}

}  // namespace detail

}  // namespace dravena
