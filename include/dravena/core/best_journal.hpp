#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dravena/state.hpp"

namespace dravena {

// The lowest energy a chain has reached and its configuration, kept at O(1)
// amortised cost per accepted flip.
//
// A chain at low temperature leaves and re-enters record configurations all the
// time (zero-energy moves on a lattice, a descent through successive records),
// so copying the n spins at every record costs O(n) per flip. Instead the best
// state holds an older snapshot and a journal lists the spins flipped since; the
// record is the snapshot with the journal's first `mark` flips applied. When the
// journal outgrows a fraction of n, the flips up to the record are applied to
// the snapshot and the rest moves to the front; when even that rest is long, it
// is dropped and the next record copies the spins whole, which the many flips
// since pay for.
class alignas(64) BestJournal {
public:
    BestJournal(State& best_state, double& best_energy)
        : state_(&best_state), energy_(&best_energy), best_(best_energy) {
        const std::size_t n = best_state.spins.size();
        if (n <= UINT32_MAX) {
            limit_ = std::max<std::size_t>(n / 8, 64);
            log_.reserve(limit_ + 1);
        } else {
            overflow_ = true;  // indices would not fit the journal: copy at every record
        }
    }

    // After spin k flipped and the chain moved to `energy`. `spins` may already
    // hold later flips, listed in later[0 .. later_count) (a chain that settles
    // its energy changes in batches); they are not part of this configuration.
    // Inline in every sweep: it runs at every accepted flip. The rare work (a
    // record while the journal is abandoned, a compaction) stays out of line.
    [[gnu::always_inline]] void after_flip(const spin_t* spins, std::size_t k, double energy,
                                           const std::uint32_t* later = nullptr, std::size_t later_count = 0) {
        if (!overflow_) log_.push_back(static_cast<std::uint32_t>(k));
        if (energy < best_) {
            best_ = energy;
            if (overflow_) [[unlikely]]
                copy_record(spins, later, later_count);
            else
                mark_ = log_.size();
        }
        if (log_.size() > limit_) [[unlikely]]
            compact();
    }

    // The lowest energy so far; the caller's copy is brought up to date by sync.
    double best_energy() const { return best_; }
    // Makes the best state and energy current before anyone reads them.
    void sync() {
        *energy_ = best_;
        if (overflow_) return;
        replay_to_mark();
    }

private:
    [[gnu::noinline]] void copy_record(const spin_t* spins, const std::uint32_t* later, std::size_t later_count) {
        std::copy(spins, spins + state_->spins.size(), state_->spins.begin());
        for (std::size_t t = 0; t < later_count; ++t)
            state_->spins[later[t]] = static_cast<spin_t>(-state_->spins[later[t]]);
        overflow_ = limit_ == 0;
    }

    void replay_to_mark() {
        spin_t* best = state_->spins.data();
        for (std::size_t t = 0; t < mark_; ++t) best[log_[t]] = static_cast<spin_t>(-best[log_[t]]);
        log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(mark_));
        mark_ = 0;
    }

    [[gnu::noinline]] void compact() {
        // A long tail would be moved again and again; dropping it costs one
        // full copy at the next record instead.
        if (log_.size() - mark_ > limit_ / 2) {
            spin_t* best = state_->spins.data();
            for (std::size_t t = 0; t < mark_; ++t) best[log_[t]] = static_cast<spin_t>(-best[log_[t]]);
            log_.clear();
            mark_ = 0;
            overflow_ = true;
        } else {
            replay_to_mark();
        }
    }

    State* state_;
    double* energy_;
    // The record energy, compared at every accepted flip, kept on the journal's
    // own cache line: the caller's copy may sit beside data that another
    // thread writes.
    double best_;
    std::vector<std::uint32_t> log_;  // spins flipped since the snapshot, in order
    std::size_t mark_ = 0;            // log_[0 .. mark_) leads from the snapshot to the record
    std::size_t limit_ = 0;
    bool overflow_ = false;  // log_ abandoned: the snapshot is the record
};

}  // namespace dravena
