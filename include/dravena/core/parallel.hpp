#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "dravena/core/interrupt.hpp"

namespace dravena {

// Collects the error of the lowest-numbered failing replica inside a parallel
// region, so that it can be rethrown on the calling thread: exceptions must not
// cross an OpenMP region, and the lowest index keeps the report deterministic.
class ReplicaErrors {
public:
    void record(std::size_t replica) noexcept;  // call from a catch block
    void rethrow_if_any() const;

private:
    std::exception_ptr error_;
    std::size_t replica_ = SIZE_MAX;
};

// Lowers `value` to `candidate` when that is smaller, from any thread (the
// steps that every thread of a run finished early completed).
inline void store_min(std::atomic<std::size_t>& value, std::size_t candidate) noexcept {
    std::size_t seen = value.load(std::memory_order_relaxed);
    while (candidate < seen && !value.compare_exchange_weak(seen, candidate, std::memory_order_relaxed)) {
    }
}

// The OpenMP team as seen from inside a parallel region.
std::size_t current_team_size();
std::size_t current_thread();

// False in a child process forked after this process used OpenMP: the
// runtime's thread pool does not survive fork, and a region would wait for
// ever on threads that no longer exist, so regions there run on the calling
// thread alone. Results do not depend on the number of threads anyway. Every
// parallel region of the library carries `if (parallel_regions_usable())`.
bool parallel_regions_usable() noexcept;

// The contiguous block of replicas that thread `thread` of `threads` owns
// under the default static partition: contiguous blocks, the first
// count mod threads threads taking one replica more.
struct ReplicaBlock {
    std::size_t begin;
    std::size_t end;
};
ReplicaBlock static_block(std::size_t count, std::size_t threads, std::size_t thread);

namespace detail {

// Above this many items per job (or threads) the lanes stay the static
// blocks: stealing single items evens out fine-grained jobs, and the split
// would cost thread 0 a sort per job.
inline constexpr std::size_t kMaxCostedItems = 64;

// Longest processing time first: the items, costliest first (ties in index
// order), each to the lane of least load so far (ties to the lowest lane).
// Lane l gets order[lane_start[l] .. lane_start[l + 1]), costliest first;
// `order` holds count entries, `lane_start` lanes + 1. For four items on two
// lanes this is the best split there is; for more it is within a third of it,
// and stealing evens out the rest. More than kMaxCostedItems items or lanes
// get the static lanes.
void longest_first_lanes(const double* costs, std::size_t count, std::size_t lanes, std::uint32_t* order,
                         std::uint32_t* lane_start);

// The static blocks as lanes: lane l takes the items of static_block(count,
// lanes, l), in order.
void static_lanes(std::size_t count, std::size_t lanes, std::uint32_t* order, std::uint32_t* lane_start);

// The time the slowest lane takes when each item costs costs[i].
double lanes_makespan(const double* costs, std::size_t lanes, const std::uint32_t* order,
                      const std::uint32_t* lane_start);

// The threads of one run, kept together in a single OpenMP region for the
// whole run while its driver walks the schedule on thread 0 and hands each
// step's replica blocks to them (RunTeam::dispatch).
//
// A region per step would be simpler, but every region ends in the OpenMP
// runtime's barrier, whose waiting threads spin for milliseconds before they
// sleep. On a machine where another process holds a core, the thread that a
// barrier waits for is often the one descheduled, and the spinning thread
// burns the time slice that it needs: runs of many short steps slowed down by
// a factor of ten to a hundred. Here a waiting thread spins only briefly,
// then yields its core while it polls, then sleeps on the atomic.
class RunTeam {
public:
    RunTeam() = default;
    RunTeam(const RunTeam&) = delete;
    RunTeam& operator=(const RunTeam&) = delete;

    // On thread 0: body(i, i + 1) for every item i < count, each thread
    // taking the items of its lane and then what others have not started, or
    // body(0, count) on thread 0 alone when the items are too cheap to share
    // (the split never changes a result). The lanes are the static blocks
    // until the items of the same body have been timed, then split by those
    // times (longest_first_lanes). Errors are rethrown here, the lowest item
    // first.
    template <class Body>
    void dispatch(std::size_t count, Body& body) {
        run_job(count, &call_body<Body>, &body);
    }

    // Thread 0, before the driver starts: the team's size, and the run's
    // estimate of a step (items and single-spin updates) for the first job,
    // which has no timed predecessor.
    void start(std::size_t size, std::size_t items, double step_work) noexcept;
    // Threads 1.. of the region: run jobs until released.
    void serve(std::size_t thread);
    // On thread 0, once the driver is done (or failed): lets the others go.
    void release();

private:
    using Call = void (*)(void*, std::size_t, std::size_t);
    template <class Body>
    static void call_body(void* body, std::size_t begin, std::size_t end) {
        (*static_cast<Body*>(body))(begin, end);
    }
    void run_job(std::size_t count, Call call, void* body);
    // The items of job `generation` this thread claims: those of its own
    // lane first, in order, then, from the back, those of the others' lanes
    // not yet started, so that neither a descheduled thread nor a lane of
    // costlier items than estimated holds up the rest (who runs an item never
    // changes its result).
    std::size_t run_items(std::size_t thread, std::uint32_t generation) noexcept;  // how many it ran
    bool claim(std::size_t item, std::uint32_t generation) noexcept;
    void run_item(std::size_t item) noexcept;

    // What the team knows of the items of one body (one kind of job of the
    // run, such as a ladder's sweeps or its start): their smoothed times and
    // the lanes the last of those jobs used.
    struct ItemCosts {
        Call call = nullptr;
        bool warm = false;         // a first job ran (its times are not kept)
        bool timed = false;        // the times of a later one are
        std::size_t kept_for = 0;  // jobs before the lanes may change again
        std::vector<double> ns;
        std::vector<std::uint32_t> order, lane_start;
        std::size_t count() const noexcept { return ns.size(); }
    };
    ItemCosts& costs_of(Call call, std::size_t count);
    void choose_lanes(ItemCosts& costs);
    static void learn_costs(ItemCosts& costs, const double* took_ns) noexcept;

    std::size_t size_ = 1;
    // Per-item cost of the last jobs in nanoseconds, to decide whether the
    // next one is worth waking the team; negative when nothing is known, a
    // lower bound from the run's estimate until the first job is timed.
    double item_ns_ = -1.0;
    bool timed_ = false;
    // When thread 0 waits for the others longer than its own block took, or
    // ran every item itself because no other thread came to take one, the
    // machine has descheduled them (other processes hold the cores): the
    // next jobs then run on thread 0 alone, a number that doubles while the
    // starving lasts, before sharing is tried again.
    std::size_t alone_for_ = 0;
    std::size_t alone_next_ = 4;
    bool shared_before_ = false;
    // The job in flight, written by thread 0 before it publishes a new
    // generation and read by the others after they see it.
    Call call_ = nullptr;
    void* body_ = nullptr;
    StopToken* stop_ = nullptr;
    bool released_ = false;
    ReplicaErrors errors_;
    // Per item, the job that offers it (generation << 1) or claimed it (| 1):
    // thread 0 offers every item of a job before it publishes the job, so a
    // thread still busy with the previous one can claim none of them. A job
    // of more items than the run announced runs on thread 0 alone.
    std::unique_ptr<std::atomic<std::uint32_t>[]> claims_;
    std::size_t capacity_ = 0;
    // The lanes of the job in flight, as in longest_first_lanes; atomic
    // only because a thread late from the previous job may still read them
    // while thread 0 writes the next (it finds nothing to claim).
    std::unique_ptr<std::atomic<std::uint32_t>[]> order_;
    std::unique_ptr<std::atomic<std::uint32_t>[]> lane_start_;
    // Each item's time in the job in flight, written by the thread that ran it.
    std::unique_ptr<double[]> took_ns_;
    // A few bodies per run (a start and a step, or a sweep and a sample job).
    std::array<ItemCosts, 4> item_costs_;
    std::size_t next_costs_ = 0;
    alignas(64) std::atomic<std::uint32_t> generation_{0};
    alignas(64) std::atomic<std::uint32_t> pending_{0};  // items of the job in flight not yet done
};

// The team of the run whose driver runs on this thread, if any.
inline thread_local RunTeam* current_team = nullptr;

// Makes `team` the calling thread's team for the scope's lifetime (null: none,
// so that a body run by a team opens its own regions); scopes nest.
class TeamScope {
public:
    explicit TeamScope(RunTeam* team) noexcept : saved_(current_team) { current_team = team; }
    ~TeamScope() { current_team = saved_; }
    TeamScope(const TeamScope&) = delete;
    TeamScope& operator=(const TeamScope&) = delete;

private:
    RunTeam* saved_;
};

// Estimated work of one step below which a run does not open a team at all:
// about ten microseconds of sweeps, less than waking a sleeping thread costs.
inline constexpr double kMinTeamStepWork = 4096.0;

bool team_wanted(std::size_t items, double step_work) noexcept;
int team_threads(std::size_t items) noexcept;  // at most one thread per item

}  // namespace detail

// Runs driver() on the calling thread with a team of OpenMP threads standing
// by for the whole call: every for_each_replica_block of the driver on this
// thread is shared out to the team without opening a region of its own. A
// run that has at most one item per step, whose estimated work per step
// (`step_work`, in single-spin updates) is too small to share, or that
// already runs inside a parallel region runs the driver on the calling thread
// alone. Results do not depend on which is chosen.
template <class Driver>
void with_run_team(std::size_t items, double step_work, Driver&& driver) {
    if (!detail::team_wanted(items, step_work)) {
        // A team of one: the driver's steps run inline instead of each
        // opening a region of its own.
        detail::RunTeam alone;
        const detail::TeamScope scope(&alone);
        driver();
        return;
    }
    std::exception_ptr error;
    detail::RunTeam team;
#pragma omp parallel num_threads(detail::team_threads(items))
    {
        const std::size_t thread = current_thread();
        if (thread == 0) {
            // The size the runtime granted, published to the others with the
            // first job.
            team.start(current_team_size(), items, step_work);
            try {
                const detail::TeamScope scope(&team);
                driver();
            } catch (...) {
                error = std::current_exception();
            }
            team.release();
        } else {
            team.serve(thread);
        }
    }
    if (error) std::rethrow_exception(error);
}

// One OpenMP region in which each thread receives its whole block of
// replicas, body(begin, end), so that it can advance several of them together.
// A single replica runs without a team. Inside a run (with_run_team) the
// run's team takes the replicas one at a time, body(r, r + 1), or all at
// once on the calling thread (RunTeam::dispatch). Errors thrown by a block are rethrown
// on the calling thread afterwards, the lowest block first. Every thread polls
// the stop token of the calling thread.
template <class Body>
void for_each_replica_block(std::size_t count, Body&& body) {
    if (detail::RunTeam* const team = detail::current_team) {
        team->dispatch(count, body);
        return;
    }
    ReplicaErrors errors;
    StopToken* const stop = current_stop_token();
#pragma omp parallel if (count > 1 && parallel_regions_usable())
    {
        const SharedStopScope shared_stop(stop);
        const ReplicaBlock block = static_block(count, current_team_size(), current_thread());
        try {
            if (block.begin < block.end) body(block.begin, block.end);
        } catch (...) {
            errors.record(block.begin);
        }
    }
    errors.rethrow_if_any();
}

// Runs body(r) for every replica r < count in one OpenMP region, with the
// default static partition (contiguous blocks, the first count mod T threads
// taking one more). A single replica runs without a team. Each replica must
// touch only its own state; the first error, in replica order, is rethrown on
// the calling thread afterwards.
template <class Body>
void for_each_replica(std::size_t count, Body&& body) {
    for_each_replica_block(count, [&body](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) body(r);
    });
}

namespace detail {
// The calling thread of a run, out of items while other threads still work on
// theirs: it goes on polling the stop token until `finished` reaches `count`.
// Only the calling thread runs the token's check (signals, a control's stop
// and time limit); the others read its outcome, so without this a stop or a
// finish asked meanwhile would wait for the longest item.
void poll_until_finished(const std::atomic<std::size_t>& finished, std::size_t count) noexcept;
}  // namespace detail

// Runs body(i) for every i < count, handing indices to the threads one at a
// time as they become free (for items of unequal cost). Errors and the stop
// token are handled as in for_each_replica_block; the first error in index
// order is rethrown.
template <class Body>
void for_each_index_dynamic(std::size_t count, Body&& body) {
    ReplicaErrors errors;
    StopToken* const stop = current_stop_token();
    std::atomic<std::size_t> finished{0};
#pragma omp parallel if (count > 1 && parallel_regions_usable())
    {
        const SharedStopScope shared_stop(stop);
#pragma omp for schedule(dynamic, 1) nowait
        for (std::size_t i = 0; i < count; ++i) {
            try {
                body(i);
            } catch (...) {
                errors.record(i);
            }
            finished.fetch_add(1, std::memory_order_release);
        }
        if (stop != nullptr && current_thread() == 0) detail::poll_until_finished(finished, count);
    }
    errors.rethrow_if_any();
}

// Runs `count` items that each take `steps` steps in order and can be set
// aside between two steps and taken up again on another thread: open(i)
// makes item i's state, advance(item, from, to) runs steps [from, to) and
// returns the step it reached (less than `to` when the item ended early, which
// ends it), close(item, i) finishes it. Handed out whole, few items of equal
// cost (the four blocks of a 1,024-read multi-spin run) leave a thread idle
// for up to a whole item whenever another thread loses its core for a while,
// or when the count does not divide among the threads. So the last two items
// per thread run in turns: a thread takes up the unclaimed item furthest
// behind whenever its own is ahead of it by half the steps its own has left
// (at least `turn` steps, the grain of the hand-overs), and the items end
// close together after about a dozen hand-overs per thread. Items before them
// run whole. What an item computes depends on its own steps only, never on
// the thread or the order. Errors and the stop token as in
// for_each_index_dynamic.
template <class Open, class Advance, class Close>
void for_each_in_turns(std::size_t count, std::size_t steps, std::size_t turn, Open&& open, Advance&& advance,
                       Close&& close) {
    using Item = std::decay_t<decltype(open(std::size_t{0}))>;
    ReplicaErrors errors;
    StopToken* const stop = current_stop_token();
    std::atomic<std::size_t> finished{0};
    const int threads = count > 1 && parallel_regions_usable() ? detail::team_threads(count) : 1;
    const std::size_t most_in_turns = std::min(count, 2 * static_cast<std::size_t>(threads));
    std::vector<std::optional<Item>> held(most_in_turns);
    std::vector<std::size_t> reached(most_in_turns, 0);
    std::vector<char> claimed(most_in_turns, 0);
    std::atomic<std::size_t> next_whole{0};
    std::mutex mutex;
    turn = std::max<std::size_t>(turn, 1);
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        const SharedStopScope shared_stop(stop);
        const std::size_t team = current_team_size();
        const std::size_t in_turns = team > 1 ? std::min(most_in_turns, 2 * team) : 0;
        const std::size_t whole = count - in_turns;
        for (std::size_t i; (i = next_whole.fetch_add(1, std::memory_order_relaxed)) < whole;) {
            try {
                Item item = open(i);
                advance(item, std::size_t{0}, steps);
                close(item, i);
            } catch (...) {
                errors.record(i);
            }
            finished.fetch_add(1, std::memory_order_release);
        }
        constexpr std::size_t kNone = SIZE_MAX;
        std::size_t own = kNone;
        std::unique_lock<std::mutex> guard(mutex);
        for (;;) {
            std::size_t behind = kNone;
            for (std::size_t k = 0; k < in_turns; ++k)
                if (claimed[k] == 0 && reached[k] < steps && (behind == kNone || reached[k] < reached[behind]))
                    behind = k;
            if (own != kNone && behind != kNone &&
                reached[behind] + std::max(turn, (steps - reached[own]) / 2) <= reached[own]) {
                claimed[own] = 0;
                own = kNone;
            }
            if (own == kNone) {
                if (behind == kNone) break;
                own = behind;
                claimed[own] = 1;
            }
            const std::size_t item = whole + own, from = reached[own], to = std::min(steps, from + turn);
            guard.unlock();
            std::size_t got = to;
            bool ended;
            try {
                if (!held[own]) held[own].emplace(open(item));
                got = advance(*held[own], from, to);
                ended = got < to || got >= steps;
                if (ended) close(*held[own], item);
            } catch (...) {
                errors.record(item);
                ended = true;
            }
            if (ended) {
                held[own].reset();
                finished.fetch_add(1, std::memory_order_release);
            }
            guard.lock();
            reached[own] = ended ? steps : got;
            if (ended) own = kNone;
        }
        guard.unlock();
        if (stop != nullptr && current_thread() == 0) detail::poll_until_finished(finished, count);
    }
    errors.rethrow_if_any();
}

}  // namespace dravena
