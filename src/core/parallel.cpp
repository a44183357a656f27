#include "dravena/core/parallel.hpp"

#include <omp.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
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

void longest_first_lanes(const double* costs, std::size_t count, std::size_t lanes, std::uint32_t* order,
                         std::uint32_t* lane_start) {
    if (count > kMaxCostedItems || lanes > kMaxCostedItems || lanes == 0) {
        static_lanes(count, lanes, order, lane_start);
        return;
    }
    // Few items: an insertion sort, and the loads on the stack.
    std::array<std::uint32_t, kMaxCostedItems> sorted{}, lane_of{};
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = i;
        for (; at > 0 && costs[sorted[at - 1]] < costs[i]; --at) sorted[at] = sorted[at - 1];
        sorted[at] = static_cast<std::uint32_t>(i);
    }
    std::array<double, kMaxCostedItems> load{};
    std::array<std::uint32_t, kMaxCostedItems + 1> filled{};
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t item = sorted[k];
        const std::size_t lane =
            static_cast<std::size_t>(std::min_element(load.begin(), load.begin() + lanes) - load.begin());
        load[lane] += costs[item];
        lane_of[item] = static_cast<std::uint32_t>(lane);
        ++filled[lane + 1];
    }
    for (std::size_t l = 0; l < lanes; ++l) filled[l + 1] += filled[l];
    for (std::size_t l = 0; l <= lanes; ++l) lane_start[l] = filled[l];
    for (std::size_t k = 0; k < count; ++k) order[filled[lane_of[sorted[k]]]++] = sorted[k];
}

void static_lanes(std::size_t count, std::size_t lanes, std::uint32_t* order, std::uint32_t* lane_start) {
    for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
    for (std::size_t l = 0; l < lanes; ++l)
        lane_start[l] = static_cast<std::uint32_t>(static_block(count, lanes, l).begin);
    lane_start[lanes] = static_cast<std::uint32_t>(count);
}

double lanes_makespan(const double* costs, std::size_t lanes, const std::uint32_t* order,
                      const std::uint32_t* lane_start) {
    double longest = 0.0;
    for (std::size_t l = 0; l < lanes; ++l) {
        double sum = 0.0;
        for (std::uint32_t k = lane_start[l]; k < lane_start[l + 1]; ++k) sum += costs[order[k]];
        longest = std::max(longest, sum);
    }
    return longest;
}

namespace {

// The lanes change only for a split this much shorter under the estimates,
// and then stay for kLanesKeptFor jobs: an item moved to another thread
// refills that core's cache with its state (a ladder's rung ran a third to a
// half slower in the step after), and estimates that differ by noise alone,
// or by such a refill, must not move items back and forth.
constexpr double kBetterSplit = 0.9;
constexpr std::size_t kLanesKeptFor = 16;

// Items whose estimates differ by less than this factor keep their lanes:
// replicas of one schedule (SQAAnnealer's, the catalyst annealer's) cost the
// same, and what their times differ by is the cores they ran on.
constexpr double kUnequalItems = 1.5;

// Smoothing of the item times: a quarter of each new one, clipped at four
// times the estimate, so that an item preempted by the scheduler (a tick of
// milliseconds) skews the split of a few jobs, not of the run.
constexpr double kCostWeight = 0.25;
constexpr double kCostClip = 4.0;

}  // namespace

void RunTeam::start(std::size_t size, std::size_t items, double step_work) noexcept {
    size_ = size;
    claims_ = std::make_unique<std::atomic<std::uint32_t>[]>(items);
    order_ = std::make_unique<std::atomic<std::uint32_t>[]>(items);
    lane_start_ = std::make_unique<std::atomic<std::uint32_t>[]>(size + 1);
    took_ns_ = std::make_unique<double[]>(items);
    capacity_ = items;
    if (items > 0) item_ns_ = step_work * kFloorUpdateNs / static_cast<double>(items);
}

RunTeam::ItemCosts& RunTeam::costs_of(Call call, std::size_t count) {
    for (ItemCosts& c : item_costs_)
        if (c.call == call && c.count() == count) return c;
    ItemCosts& c = item_costs_[next_costs_];
    next_costs_ = (next_costs_ + 1) % item_costs_.size();
    c.call = call;
    c.timed = false;
    c.warm = false;
    c.kept_for = 0;
    c.ns.assign(count, 0.0);
    c.order.resize(count);
    c.lane_start.resize(size_ + 1);
    static_lanes(count, size_, c.order.data(), c.lane_start.data());
    return c;
}

void RunTeam::choose_lanes(ItemCosts& costs) {
    if (!costs.timed || costs.count() > kMaxCostedItems || size_ > kMaxCostedItems) return;
    if (costs.kept_for > 0) {
        --costs.kept_for;
        return;
    }
    const auto [cheapest, costliest] = std::minmax_element(costs.ns.begin(), costs.ns.end());
    if (*costliest < kUnequalItems * *cheapest) return;
    std::array<std::uint32_t, kMaxCostedItems> order;
    std::array<std::uint32_t, kMaxCostedItems + 1> lane_start;
    longest_first_lanes(costs.ns.data(), costs.count(), size_, order.data(), lane_start.data());
    const double now = lanes_makespan(costs.ns.data(), size_, costs.order.data(), costs.lane_start.data());
    if (lanes_makespan(costs.ns.data(), size_, order.data(), lane_start.data()) < kBetterSplit * now) {
        std::copy(order.begin(), order.begin() + costs.count(), costs.order.begin());
        costs.kept_for = kLanesKeptFor;
        std::copy(lane_start.begin(), lane_start.begin() + size_ + 1, costs.lane_start.begin());
    }
}

void RunTeam::learn_costs(ItemCosts& costs, const double* took_ns) noexcept {
    // The first job of a body runs on cold caches (and the others may still
    // be arriving): a third to twice the later times, and not the same
    // factor for every item.
    if (!costs.warm) {
        costs.warm = true;
        return;
    }
    for (std::size_t i = 0; i < costs.count(); ++i) {
        double& estimate = costs.ns[i];
        estimate =
            costs.timed ? estimate + kCostWeight * (std::min(took_ns[i], kCostClip * estimate) - estimate) : took_ns[i];
    }
    costs.timed = true;
}

bool RunTeam::claim(std::size_t item, std::uint32_t generation) noexcept {
    std::uint32_t offered = generation << 1;
    return claims_[item].compare_exchange_strong(offered, offered | 1u, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed);
}

std::size_t RunTeam::run_items(std::size_t thread, std::uint32_t generation) noexcept {
    std::size_t ran = 0;
    auto run = [&](std::uint32_t item) {
        if (!claim(item, generation)) return;
        const Clock::time_point started = Clock::now();
        run_item(item);
        took_ns_[item] = std::chrono::duration<double, std::nano>(Clock::now() - started).count();
        ++ran;
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1 && thread != 0) pending_.notify_one();
    };
    auto lane_begin = [&](std::size_t lane) { return lane_start_[lane].load(std::memory_order_relaxed); };
    auto item_at = [&](std::uint32_t k) { return order_[k].load(std::memory_order_relaxed); };
    for (std::uint32_t k = lane_begin(thread), end = lane_begin(thread + 1); k < end; ++k) run(item_at(k));
    for (std::size_t i = 1; i < size_; ++i) {
        const std::size_t lane = (thread + i) % size_;
        for (std::uint32_t k = lane_begin(lane + 1), begin = lane_begin(lane); k > begin; --k) run(item_at(k - 1));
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
        ItemCosts& costs = costs_of(call, count);
        choose_lanes(costs);
        for (std::size_t k = 0; k < count; ++k) order_[k].store(costs.order[k], std::memory_order_relaxed);
        for (std::size_t l = 0; l <= size_; ++l) lane_start_[l].store(costs.lane_start[l], std::memory_order_relaxed);
        call_ = call;
        body_ = body;
        stop_ = current_stop_token();
        errors_ = ReplicaErrors();
        pending_.store(static_cast<std::uint32_t>(count), std::memory_order_relaxed);
        // Only this thread writes the generation.
        const std::uint32_t generation = generation_.load(std::memory_order_relaxed) + 1;
        for (std::size_t i = 0; i < count; ++i) claims_[i].store(generation << 1, std::memory_order_relaxed);
        generation_.store(generation, std::memory_order_release);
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
        // Times of a starving job measure the scheduler, not the items.
        if (!starved) learn_costs(costs, took_ns_.get());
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
