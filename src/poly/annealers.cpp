/*
 * Metropolis annealing and parallel tempering for polynomials over spins and for discrete models,
 * written once as templates over a walk type that supplies the moves. A run fills the start rows
 * from the master generator, seeds one engine per read or ladder from it, and then works through
 * chunks in parallel. Each chain calls prepare before its first sweep; sweep then keeps the
 * scratch and the running energy in step with the accepted moves. Traces and the choice of best
 * states use the running energies, while the reported final and best energies are computed afresh
 * from the stored states.
 */
#include "dravena/poly/annealers.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "dravena/core/metropolis.hpp"
#include "dravena/core/parallel.hpp"

namespace dravena {

namespace {

// Proposals between two polls of the stop token inside one sweep, so that a
// sweep of a very large model still answers a stop quickly.
constexpr std::size_t kPollMask = (std::size_t{1} << 14) - 1;

// The moves of a chain on a polynomial over spins. Its scratch is the signed
// value of every term (see PolyIsing).
class SpinWalk {
public:
    using Value = spin_t;
    // The fraction is ignored; it is taken so that the annealers can build either walk with the
    // same two arguments. The pointers reach into the model's arrays, so the model must outlive
    // the walk.
    SpinWalk(const PolyIsing& model, double /*swap_fraction*/)
        : model_(model),
          n_(model.size()),
          start_(model.variable_start().data()),
          terms_(model.variable_terms().data()) {}

    std::size_t scratch_size() const { return model_.term_count(); }
    void draw_start(Value* x, BlockRng& g) const {
        for (std::size_t i = 0; i < n_; ++i) x[i] = draw_spin(g);
    }
    void check(const Value* x) const {
        for (std::size_t i = 0; i < n_; ++i)
            if (x[i] != 1 && x[i] != -1) throw std::invalid_argument("Spins must be +1 or -1.");
    }
    void prepare(const Value* x, double* w) const { model_.term_values(x, w); }
    double energy(const Value* x) const { return model_.energy(x, n_); }

    // On entry w and energy must belong to x, as prepare and energy leave them. Both are updated
    // with each accepted flip, so consecutive sweeps need no new preparation.
    void sweep(Value* x, double* w, double beta, BlockRng& g, ExpCache& exp_of, double& energy) const {
        const double minus_beta = -beta;
        for (std::size_t i = 0; i < n_; ++i) {
            // True first at i = 16383 and then every 16384 variables. Smaller models never poll
            // here and rely on the caller's poll before each sweep.
            if ((i & kPollMask) == kPollMask) poll_stop();
            const std::uint32_t begin = start_[i], end = start_[i + 1];
            double sum = 0.0;
            for (std::uint32_t k = begin; k < end; ++k) sum += w[terms_[k]];
            // Every term of i changes sign: E' - E = -2 sum w_t.
            const double delta = -2.0 * sum;
            // With term values 3 and -1 the sum is 2 and delta is -4: after the flip the terms are
            // -3 and 1, a total of -2 instead of 2.
            if (metropolis_accept_exact(delta, minus_beta, g, exp_of)) {
                x[i] = static_cast<spin_t>(-x[i]);
                // Negation is exact, so the term values gather no rounding error however long the
                // run; only the running energy does.
                for (std::uint32_t k = begin; k < end; ++k) w[terms_[k]] = -w[terms_[k]];
                energy += delta;
            }
        }
    }

private:
    const PolyIsing& model_;
    std::size_t n_;
    const std::uint32_t* start_;
    const std::uint32_t* terms_;
};

// The moves of a chain on a discrete model. Its scratch is the field of every
// case (DiscreteModel::case_fields): the energy change of moving a variable's
// hot case from a to b is fields[b] - fields[a], and an accepted move updates
// the fields of the neighbours of a and b only.
class CaseWalk {
public:
    using Value = std::int32_t;
    CaseWalk(const DiscreteModel& model, double swap_fraction)
        : model_(model),
          swap_fraction_(swap_fraction),
          n_(model.size()),
          sizes_(model.group_sizes().data()),
          group_start_(model.group_start().data()),
          nstart_(model.neighbor_start().data()),
          ncase_(model.neighbor_case().data()),
          nbias_(model.neighbor_bias().data()) {}

    std::size_t scratch_size() const { return model_.case_count(); }
    // A uniform case per variable; a variable of one case takes no draw.
    void draw_start(Value* x, BlockRng& g) const {
        for (std::size_t v = 0; v < n_; ++v) x[v] = sizes_[v] > 1 ? static_cast<Value>(draw_index(g, sizes_[v])) : 0;
    }
    void check(const Value* x) const { model_.check_cases(x, n_); }
    void prepare(const Value* x, double* fields) const { model_.case_fields(x, fields); }
    double energy(const Value* x) const { return model_.energy(x, n_); }

    // The same contract as SpinWalk::sweep: fields and energy must match x on entry, and they
    // match it again on return, up to rounding.
    void sweep(Value* x, double* fields, double beta, BlockRng& g, ExpCache& exp_of, double& energy) const {
        const double minus_beta = -beta;
        for (std::size_t v = 0; v < n_; ++v) {
            if ((v & kPollMask) == kPollMask) poll_stop();
            // No draw decides the kind of move when there is only one kind, so
            // runs without exchanges keep their stream.
            if (swap_fraction_ > 0.0 && (swap_fraction_ >= 1.0 || draw_uniform(g) < swap_fraction_)) {
                // The exchange uses up v's turn, whether it is accepted, rejected or impossible. A
                // fraction of 0 skips this branch without a draw, and a fraction of 1 takes it
                // without one.
                exchange(v, x, fields, minus_beta, g, exp_of, energy);
                continue;
            }
            const std::uint32_t k = sizes_[v];
            // A variable of one case has nowhere to move, and the draw below needs a non-empty
            // range.
            if (k < 2) continue;
            const std::uint32_t a = static_cast<std::uint32_t>(x[v]);
            // Uniform over the k - 1 other cases.
            std::uint32_t b = static_cast<std::uint32_t>(draw_index(g, k - 1));
            // Skips the present case and keeps the draw uniform: with k = 4 and a = 1, draws 0, 1,
            // 2 become cases 0, 2, 3.
            b += b >= a ? 1 : 0;
            // Cases are numbered across the whole model, so a variable's local case is offset by
            // the start of its group.
            const std::uint32_t ca = group_start_[v] + a, cb = group_start_[v] + b;
            const double delta = fields[cb] - fields[ca];
            if (metropolis_accept_exact(delta, minus_beta, g, exp_of)) {
                x[v] = static_cast<Value>(b);
                // Each neighbour's field loses its bias with the case left and gains its bias with
                // the case entered. These additions round, so over a long run the fields may
                // differ slightly from what case_fields would give.
                for (std::uint32_t q = nstart_[ca]; q < nstart_[ca + 1]; ++q) fields[ncase_[q]] -= nbias_[q];
                for (std::uint32_t q = nstart_[cb]; q < nstart_[cb + 1]; ++q) fields[ncase_[q]] += nbias_[q];
                energy += delta;
            }
        }
    }

private:
    // Variable v takes the case of a partner w drawn uniformly among the
    // others, and w takes v's.
    void exchange(std::size_t v, Value* x, double* fields, double minus_beta, BlockRng& g, ExpCache& exp_of,
                  double& energy) const {
        // A lone variable has no partner, and the draw below would have an empty range.
        if (n_ < 2) return;
        std::size_t w = static_cast<std::size_t>(draw_index(g, n_ - 1));
        // Steps over v itself: with four variables and v = 2, draws 0, 1, 2 become partners 0, 1,
        // 3.
        w += w >= v ? 1 : 0;
        const std::uint32_t a = static_cast<std::uint32_t>(x[v]), b = static_cast<std::uint32_t>(x[w]);
        // Equal cases would change nothing, and a case can only be taken over by a variable that
        // has it. These returns come before the acceptance test, so they use no draw for it.
        if (a == b || b >= sizes_[v] || a >= sizes_[w]) return;
        // For the pair alone the change must be bias(vb, wa) - bias(va, wb). Say bias(va, wb) = 1,
        // bias(vb, wa) = 5, bias(vb, wb) = 2 and bias(va, wa) = 3: the field differences below
        // give (2 - 1) + (3 - 1) = 3, the correction adds -(2 + 3) + (1 + 5) = 1, and the total is
        // 4 = 5 - 1.
        const std::uint32_t va = group_start_[v] + a, vb = group_start_[v] + b;
        const std::uint32_t wa = group_start_[w] + a, wb = group_start_[w] + b;
        // The two single moves' changes, corrected for the pair itself: the
        // fields count v's old case against w's old one, which neither keeps.
        const double delta = (fields[vb] - fields[va]) + (fields[wa] - fields[wb]) -
                             (model_.bias(vb, wb) + model_.bias(va, wa)) + (model_.bias(va, wb) + model_.bias(vb, wa));
        if (metropolis_accept_exact(delta, minus_beta, g, exp_of)) {
            x[v] = static_cast<Value>(b);
            x[w] = static_cast<Value>(a);
            // Both updates are needed before the next proposal reads the fields. They only add and
            // subtract biases, so neither depends on the field values the other leaves.
            move_fields(va, vb, fields);
            move_fields(wb, wa, fields);
            energy += delta;
        }
    }
    void move_fields(std::uint32_t from, std::uint32_t to, double* fields) const {
        for (std::uint32_t q = nstart_[from]; q < nstart_[from + 1]; ++q) fields[ncase_[q]] -= nbias_[q];
        for (std::uint32_t q = nstart_[to]; q < nstart_[to + 1]; ++q) fields[ncase_[q]] += nbias_[q];
    }

    const DiscreteModel& model_;
    double swap_fraction_;
    std::size_t n_;
    const std::uint32_t* sizes_;
    const std::uint32_t* group_start_;
    const std::uint32_t* nstart_;
    const std::uint32_t* ncase_;
    const double* nbias_;
};

// Picks the walk that belongs to a model. The primary template has no definition, so a model
// without a specialization fails to compile.
template <class Model>
struct WalkOf;
template <>
struct WalkOf<PolyIsing> {
    using type = SpinWalk;
};
template <>
struct WalkOf<DiscreteModel> {
    using type = CaseWalk;
};

// The order of the betas is not checked: a schedule may go up or down, and tempering searches for
// its largest beta itself.
void check_betas(const std::vector<double>& betas, const char* empty_message) {
    if (betas.empty()) throw std::invalid_argument(empty_message);
    for (const double b : betas)
        if (!std::isfinite(b) || b < 0.0) throw std::invalid_argument("Betas must be finite and non-negative.");
}

template <class Walk, class Value>
void check_starts(const Walk& walk, const std::vector<Value>& states, std::size_t n, std::size_t chains,
                  const char* count_message) {
    // With n = 3 and 4 chains, 3 or 12 values pass. An empty list fails for a model with
    // variables, so going back to drawn starts takes clear_initial_states. A model without
    // variables accepts only an empty list.
    if (n == 0 ? !states.empty() : (states.size() != n && states.size() != n * chains))
        throw std::invalid_argument(count_message);
    for (std::size_t row = 0; n > 0 && row < states.size() / n; ++row) walk.check(states.data() + row * n);
}

// Start rows for `chains` chains of n values: drawn from the master
// generator in chain order, or copied from the user's states.
template <class Walk, class Value>
std::vector<Value> start_rows(const Walk& walk, const std::vector<Value>& given, std::size_t n, std::size_t chains,
                              std::size_t copies, Rng& rng) {
    // Copy k of chain c is row c * copies + k, the layout both annealers index by.
    std::vector<Value> rows(n * chains * copies);
    if (given.empty()) {
        BorrowedStream start(rng);
        for (std::size_t c = 0; c < chains * copies; ++c) walk.draw_start(rows.data() + c * n, start.stream);
    } else {
        // A single given state serves every chain; otherwise chain c reads its own row. With n =
        // 2, 3 chains and 4 copies, six given values make chain 1 read from offset 2 and fill rows
        // 4 to 7.
        for (std::size_t c = 0; c < chains; ++c)
            for (std::size_t k = 0; k < copies; ++k)
                std::copy_n(given.data() + (given.size() == n ? 0 : c * n), n, rows.data() + (c * copies + k) * n);
    }
    return rows;
}

// The reads of a run in at most kMaxChunks contiguous chunks, fixed by the
// number of reads alone. The threads share out whole chunks, and each chunk
// sums its reads' energies per step in read order: the average trace then
// costs chunks x steps doubles, not reads x steps (a thousand reads of a
// hundred thousand steps would take 800 MB), and its sums do not depend on
// how the chunks fall to the threads.
constexpr std::size_t kMaxChunks = 64;
// count never exceeds reads, so no chunk is empty. There must be at least one read, since first
// divides by count.
struct Chunks {
    std::size_t reads;
    std::size_t count;
    explicit Chunks(std::size_t reads_) : reads(reads_), count(std::min(reads_, kMaxChunks)) {}
    // The end of a chunk is the start of the next, so the ranges leave no gap and do not overlap.
    // With 100 reads in 64 chunks the starts run 0, 1, 3 and so on, and first(64) is 100.
    std::size_t first(std::size_t chunk) const { return chunk * reads / count; }
};

// The mean over the reads of each step they all reached, from the chunks' sums.
std::vector<double> average_trace(const std::vector<double>& sums, const Chunks& chunks, std::size_t steps,
                                  std::size_t completed) {
    // completed is the smallest number of steps among the reads, so each step kept has a term from
    // every read and dividing by all reads is right. Sums of later steps, which only some reads
    // may have reached, are dropped.
    std::vector<double> mean(completed, 0.0);
    for (std::size_t s = 0; s < completed; ++s) {
        double sum = 0.0;
        for (std::size_t c = 0; c < chunks.count; ++c) sum += sums[c * steps + s];
        mean[s] = sum / static_cast<double>(chunks.reads);
    }
    return mean;
}

}  // namespace

template <class Model>
PolyReplicaAnnealer<Model>::PolyReplicaAnnealer(std::shared_ptr<const Model> model_, std::vector<double> betas_,
                                                std::size_t replicas_)
    : model(std::move(model_)), betas(std::move(betas_)), replicas(replicas_) {
    rng.seed(device_seed());
    if (!model) throw std::invalid_argument("The annealer requires a model.");
    check_betas(betas, "Schedule must contain at least one beta.");
    if (replicas == 0) throw std::invalid_argument("replicas must be > 0.");
}

template <class Model>
void PolyReplicaAnnealer<Model>::set_seed(std::uint64_t seed) {
    // Each run draws from this generator and leaves it advanced, so a second run repeats the first
    // only after seeding again.
    rng.seed(seed);
}

template <class Model>
void PolyReplicaAnnealer<Model>::set_initial_states(std::vector<Value> states) {
    // The walk is built just for its value check. A failed check throws before the assignment, so
    // the states set earlier stay in place.
    const typename WalkOf<Model>::type walk(*model, swap_fraction);
    check_starts(walk, states, model->size(), replicas, "Initial states must be one state or one per replica.");
    initial_states = std::move(states);
}

template <class Model>
void PolyReplicaAnnealer<Model>::clear_initial_states() {
    initial_states.clear();
}

namespace {
void check_swap_fraction(double fraction, bool discrete) {
    // Other models are refused whatever the fraction, even 0.
    if (!discrete) throw std::invalid_argument("Exchanges of cases need a discrete model.");
    // Stated as a negated range test so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(fraction >= 0.0 && fraction <= 1.0)) throw std::invalid_argument("swap_fraction must be in [0, 1].");
}
}  // namespace

template <class Model>
void PolyReplicaAnnealer<Model>::set_swap_fraction(double fraction) {
    check_swap_fraction(fraction, std::is_same_v<Model, DiscreteModel>);
    swap_fraction = fraction;
}

template <class Model>
PolyRunResult<typename ModelValue<Model>::type> PolyReplicaAnnealer<Model>::run(std::size_t sweeps_per_beta) {
    if (sweeps_per_beta == 0) throw std::invalid_argument("sweeps_per_beta must be > 0.");
    using Walk = typename WalkOf<Model>::type;
    // One walk serves all threads: its methods are const, and everything that changes is passed in
    // by the caller.
    const Walk walk(*model, swap_fraction);
    const std::size_t n = model->size();
    const std::size_t R = replicas;
    const std::size_t B = betas.size();

    PolyRunResult<Value> result;
    result.reads = R;
    result.size = n;
    // With one copy per chain, row r is read r. The chains then run in place in these rows, which
    // hold the final states when the loop ends.
    result.final_states = start_rows(walk, initial_states, n, R, 1, rng);
    // Seeded after every start value is drawn, and all before the parallel work.
    std::vector<BlockRng> engines(R);
    // Engine r takes the r-th value whatever thread later runs the read, so its moves do not
    // depend on how the work is shared out.
    for (BlockRng& engine : engines) engine.seed(rng());
    // The start counts as the first best state, so a read that never improves on it reports the
    // start.
    result.best_states = result.final_states;
    result.final_energies.assign(R, 0.0);
    result.best_energies.assign(R, 0.0);
    const Chunks chunks(R);
    std::vector<double> sums(chunks.count * B, 0.0);
    std::atomic<std::size_t> completed{B};

    // Blocks write to separate rows, energies and chunk sums, so only completed needs to be
    // atomic. The cache and the scratch belong to one block and are reused from read to read.
    for_each_replica_block(chunks.count, [&](std::size_t chunk_begin, std::size_t chunk_end) {
        ExpCache exp_of;
        std::vector<double> scratch(walk.scratch_size());
        for (std::size_t c = chunk_begin; c < chunk_end; ++c)
            for (std::size_t r = chunks.first(c); r < chunks.first(c + 1); ++r) {
                Value* x = result.final_states.data() + r * n;
                BlockRng& g = engines[r];
                // The scratch still holds the previous read's values and must be rebuilt before
                // the first sweep.
                walk.prepare(x, scratch.data());
                double energy = walk.energy(x);
                double best = energy;
                for (std::size_t step = 0; step < B; ++step) {
                    // Testing only from the second step on lets each read finish at least one
                    // step, so the trace has an entry even after an early finish.
                    if (step > 0 && finish_requested()) {
                        store_min(completed, step);
                        break;
                    }
                    for (std::size_t s = 0; s < sweeps_per_beta; ++s) {
                        poll_stop();
                        walk.sweep(x, scratch.data(), betas[step], g, exp_of, energy);
                    }
                    sums[c * B + step] += energy;
                    // Only the state at the end of a step is compared, so a lower energy passed
                    // between two sweeps is not recorded. On a tie the earlier state stays.
                    if (energy < best) {
                        best = energy;
                        std::copy_n(x, n, result.best_states.data() + r * n);
                    }
                }
                // Computed from the states, so the rounding gathered in the running energy does
                // not reach the result.
                result.final_energies[r] = walk.energy(x);
                result.best_energies[r] = walk.energy(result.best_states.data() + r * n);
            }
    });
    result.average_energy_trace = average_trace(sums, chunks, B, completed.load());
    return result;
}

template <class Model>
PolyParallelTemperingAnnealer<Model>::PolyParallelTemperingAnnealer(std::shared_ptr<const Model> model_,
                                                                    std::vector<double> betas_, std::size_t ladders_)
    : model(std::move(model_)), betas(std::move(betas_)), ladders(ladders_) {
    rng.seed(device_seed());
    if (!model) throw std::invalid_argument("The annealer requires a model.");
    // An empty list gets the same message as a list of one, which the next test catches.
    check_betas(betas, "Parallel tempering requires at least two betas.");
    if (betas.size() < 2) throw std::invalid_argument("Parallel tempering requires at least two betas.");
    if (ladders == 0) throw std::invalid_argument("ladders must be > 0.");
}

template <class Model>
void PolyParallelTemperingAnnealer<Model>::set_seed(std::uint64_t seed) {
    rng.seed(seed);
}

template <class Model>
void PolyParallelTemperingAnnealer<Model>::set_initial_states(std::vector<Value> states) {
    const typename WalkOf<Model>::type walk(*model, swap_fraction);
    check_starts(walk, states, model->size(), ladders, "Initial states must be one state or one per ladder.");
    initial_states = std::move(states);
}

template <class Model>
void PolyParallelTemperingAnnealer<Model>::clear_initial_states() {
    initial_states.clear();
}

template <class Model>
void PolyParallelTemperingAnnealer<Model>::set_swap_fraction(double fraction) {
    check_swap_fraction(fraction, std::is_same_v<Model, DiscreteModel>);
    swap_fraction = fraction;
}

template <class Model>
PolyRunResult<typename ModelValue<Model>::type> PolyParallelTemperingAnnealer<Model>::run(std::size_t sweeps_per_step,
                                                                                          std::size_t steps,
                                                                                          std::size_t swap_interval) {
    if (sweeps_per_step == 0) throw std::invalid_argument("sweeps_per_step must be > 0.");
    if (steps == 0) throw std::invalid_argument("steps must be > 0.");
    if (swap_interval == 0) throw std::invalid_argument("swap_interval must be > 0.");
    using Walk = typename WalkOf<Model>::type;
    const Walk walk(*model, swap_fraction);
    const std::size_t n = model->size();
    const std::size_t L = ladders;
    const std::size_t B = betas.size();
    // The betas may come in any order, so the coldest rung is searched for; among equal largest
    // betas the first is taken.
    const std::size_t coldest = static_cast<std::size_t>(std::max_element(betas.begin(), betas.end()) - betas.begin());

    // Rung k of ladder l starts in row l * B + k.
    std::vector<Value> rows = start_rows(walk, initial_states, n, L, B, rng);
    // All rungs of a ladder share one engine and draw from it in turn, so a ladder must stay
    // within one thread.
    std::vector<BlockRng> engines(L);
    for (BlockRng& engine : engines) engine.seed(rng());

    PolyRunResult<Value> result;
    result.reads = L;
    result.size = n;
    result.final_states.assign(L * n, Value{});
    result.best_states.assign(L * n, Value{});
    result.final_energies.assign(L, 0.0);
    result.best_energies.assign(L, 0.0);
    const Chunks chunks(L);
    std::vector<double> sums(chunks.count * steps, 0.0);
    // One counter per ladder and pair of neighbouring rungs; B is at least 2, so there is at least
    // one pair.
    std::vector<std::size_t> accepted(L * (B - 1), 0), attempted(L * (B - 1), 0);
    std::atomic<std::size_t> completed{steps};

    for_each_replica_block(chunks.count, [&](std::size_t chunk_begin, std::size_t chunk_end) {
        ExpCache exp_of;
        const std::size_t T = walk.scratch_size();
        // Scratch and energies belong to a row, not to a rung: they stay with their configuration
        // when rungs are exchanged.
        std::vector<double> scratch(B * T);
        std::vector<double> energies(B);
        std::vector<std::size_t> slot(B);  // rung k holds the chain in row slot[k]
        for (std::size_t c = chunk_begin; c < chunk_end; ++c)
            for (std::size_t l = chunks.first(c); l < chunks.first(c + 1); ++l) {
                Value* base = rows.data() + l * B * n;
                BlockRng& g = engines[l];
                for (std::size_t k = 0; k < B; ++k) {
                    // The buffers are shared by the ladders of a block, so the last ladder's
                    // exchanges must be undone here.
                    slot[k] = k;
                    walk.prepare(base + k * n, scratch.data() + k * T);
                    energies[k] = walk.energy(base + k * n);
                }
                // Start states are not candidates here: the first comparison is made after the
                // first step, and it fills the best row from infinity down.
                double best = std::numeric_limits<double>::infinity();
                for (std::size_t step = 0; step < steps; ++step) {
                    if (step > 0 && finish_requested()) {
                        store_min(completed, step);
                        break;
                    }
                    for (std::size_t k = 0; k < B; ++k) {
                        // State, scratch and energy are found through slot[k], while beta goes by
                        // k itself. Mixing the two would run a configuration on another one's
                        // scratch.
                        Value* x = base + slot[k] * n;
                        double* w = scratch.data() + slot[k] * T;
                        for (std::size_t s = 0; s < sweeps_per_step; ++s) {
                            poll_stop();
                            walk.sweep(x, w, betas[k], g, exp_of, energies[slot[k]]);
                        }
                    }
                    // The search covers all rungs, since a hotter rung may hold the lowest energy.
                    // The exchanges below only relabel rows, so looking before them misses
                    // nothing.
                    for (std::size_t k = 0; k < B; ++k)
                        if (energies[slot[k]] < best) {
                            best = energies[slot[k]];
                            std::copy_n(base + slot[k] * n, n, result.best_states.data() + l * n);
                        }
                    // With an interval of 5 the exchanges follow steps 4, 9, 14 counted from 0. An
                    // interval longer than the run means none is tried.
                    if ((step + 1) % swap_interval == 0) {
                        // Pairs are tried in ascending order on the updated slots, so one
                        // configuration can climb several rungs in a single pass. This c hides the
                        // chunk index only inside the loop; the sums after it use the chunk's.
                        for (std::size_t c = 1; c < B; ++c) {
                            const std::size_t a = c - 1, b = c;
                            // Exchanging the configurations of rungs a and b costs
                            // (beta_a - beta_b)(E_b - E_a) in units of kT.
                            const double cost = (betas[a] - betas[b]) * (energies[slot[b]] - energies[slot[a]]);
                            ++attempted[l * (B - 1) + a];
                            // The cost already contains the betas, hence -1.0 in place of
                            // minus_beta. With betas 1 and 2 and energies -10 and -6, the cost is
                            // (1 - 2) * (-6 + 10) = -4: the exchange brings the lower energy to
                            // the colder rung.
                            if (metropolis_accept(cost, -1.0, g, exp_of)) {
                                // Only the row numbers trade places; states, scratch and energies
                                // are not copied.
                                std::swap(slot[a], slot[b]);
                                ++accepted[l * (B - 1) + a];
                            }
                        }
                    }
                    // Read after the exchanges, so the trace follows the coldest rung, not one
                    // configuration.
                    sums[c * steps + step] += energies[slot[coldest]];
                }
                std::copy_n(base + slot[coldest] * n, n, result.final_states.data() + l * n);
                result.final_energies[l] = walk.energy(result.final_states.data() + l * n);
                result.best_energies[l] = walk.energy(result.best_states.data() + l * n);
            }
    });
    result.average_energy_trace = average_trace(sums, chunks, steps, completed.load());
    result.swap_acceptance.assign(B - 1, 0.0);
    for (std::size_t c = 0; c + 1 < B; ++c) {
        std::size_t acc = 0, att = 0;
        for (std::size_t l = 0; l < L; ++l) {
            acc += accepted[l * (B - 1) + c];
            att += attempted[l * (B - 1) + c];
        }
        // The rate pools the attempts of all ladders for the pair of rungs c and c + 1. Without
        // attempts it is 0, which also avoids dividing by zero.
        result.swap_acceptance[c] = att > 0 ? static_cast<double>(acc) / static_cast<double>(att) : 0.0;
    }
    return result;
}

// The member templates are defined in this source file, so these instantiations provide the code
// other sources link to. A new model type needs its own lines here and a WalkOf specialization.
template class PolyReplicaAnnealer<PolyIsing>;
template class PolyReplicaAnnealer<DiscreteModel>;
template class PolyParallelTemperingAnnealer<PolyIsing>;
template class PolyParallelTemperingAnnealer<DiscreteModel>;

}  // namespace dravena
