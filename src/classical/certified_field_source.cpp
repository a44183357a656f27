#include "dravena/classical/certified_field_source.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <typeinfo>

#include "core/lane_verdicts.hpp"
#include "dravena/classical/sweeps.hpp"

namespace dravena {

bool PackedNeighbors::fits(const SparseIsing& model) {
    return model.n < std::numeric_limits<std::uint32_t>::max() &&
           2 * model.edges.size() < std::numeric_limits<std::uint32_t>::max();
}

PackedNeighbors::PackedNeighbors(const SparseIsing& model, bool with_values) {
    // Sized once and written in place: at 10^6 spins this is part of every
    // run's set-up.
    begin.resize(model.n + 1);
    std::size_t total = 0;
    for (std::size_t k = 0; k < model.n; ++k) total += model.adjacency[k].size();
    index.resize(total);
    if (with_values) value.resize(total);
    std::uint32_t* to = index.data();
    double* coupling = value.data();
    std::uint32_t p = 0;
    for (std::size_t k = 0; k < model.n; ++k) {
        begin[k] = p;
        const SparseIsing::Neighbor* const list = model.adjacency[k].data();
        const std::size_t degree = model.adjacency[k].size();
        for (std::size_t q = 0; q < degree; ++q) to[p + q] = static_cast<std::uint32_t>(list[q].index);
        if (with_values)
            for (std::size_t q = 0; q < degree; ++q) coupling[p + q] = list[q].value;
        p += static_cast<std::uint32_t>(degree);
    }
    begin[model.n] = p;
}

namespace {

// Collects the finest binary place of the terms and the largest field in
// units of it. Only used on models whose fields are known not to round.
class GridScan {
public:
    void begin_field(double linear) {
        close_field();
        add(linear);
    }
    void add(double value) {
        if (value == 0.0) return;
        const double magnitude = std::fabs(value);
        int lowest;
        if (magnitude < 0x1p52 && magnitude == static_cast<double>(static_cast<std::int64_t>(magnitude))) {
            lowest = std::countr_zero(static_cast<std::uint64_t>(magnitude));  // whole numbers, the common case
        } else {
            int exponent = 0;
            const double mantissa = std::frexp(value, &exponent);
            auto m = static_cast<std::uint64_t>(std::fabs(std::ldexp(mantissa, 53)));
            lowest = exponent - 53 + std::countr_zero(m);
        }
        finest_ = std::min(finest_, lowest);
        current_ += magnitude;
    }
    FieldGrid finish() {
        close_field();
        FieldGrid grid;
        if (finest_ != std::numeric_limits<int>::max()) {
            grid.unit = std::ldexp(1.0, finest_);
            grid.span = std::ldexp(largest_, -finest_);
        }
        return grid;
    }

private:
    void close_field() {
        largest_ = std::max(largest_, current_);
        current_ = 0.0;
    }
    int finest_ = std::numeric_limits<int>::max();
    double current_ = 0.0;
    double largest_ = 0.0;
};

// The same for models whose terms are all whole numbers (Max-Cut graphs, +-1
// lattices), without a branch per term: the finest binary place is the lowest
// set bit of all magnitudes together. Fields are fed term by term in list
// order, as the general scan adds them.
struct WholeNumberScan {
    std::uint64_t bits = 0;
    bool whole = true;  // false once a term is not a whole number below 2^52
    double largest = 0.0;
    double current = 0.0;

    void begin_field() {
        largest = std::max(largest, current);
        current = 0.0;
    }
    // The term's value as a whole number (meaningless once whole is false).
    std::int64_t take(double value) {
        const double magnitude = std::fabs(value);
        const auto part = static_cast<std::int64_t>(magnitude < 0x1p52 ? value : 0.0);
        whole = whole & (magnitude < 0x1p52) & (static_cast<double>(part) == value);
        bits |= static_cast<std::uint64_t>(part < 0 ? -part : part);
        current += magnitude;
        return part;
    }
    FieldGrid grid() {
        begin_field();
        FieldGrid grid;
        if (bits != 0) {
            const int finest = std::countr_zero(bits);
            grid.unit = std::ldexp(1.0, finest);
            grid.span = std::ldexp(largest, -finest);
        }
        return grid;
    }
};

// The couplings and linear terms in grid units, in the order of the packed lists.
void fill_units(const SparseIsing& model, const FieldGrid& grid, IntegerFieldSource::unit_t* units,
                IntegerFieldSource::unit_t* linear_units) {
    for (std::size_t k = 0; k < model.n; ++k) {
        linear_units[k] = static_cast<IntegerFieldSource::unit_t>(model.h[k] / grid.unit);
        for (const SparseIsing::Neighbor& nb : model.adjacency[k])
            *units++ = static_cast<IntegerFieldSource::unit_t>(nb.value / grid.unit);
    }
}

}  // namespace

FieldGrid field_grid(const DenseIsing& model) {
    GridScan scan;
    for (std::size_t k = 0; k < model.n; ++k) {
        scan.begin_field(model.h[k]);
        for (std::size_t j = 0; j < model.n; ++j)
            if (j != k) scan.add(model.J[k * model.n + j]);
    }
    return scan.finish();
}

FieldGrid field_grid(const SparseIsing& model) {
    {
        WholeNumberScan whole;
        for (std::size_t k = 0; k < model.n && whole.whole; ++k) {
            whole.begin_field();
            whole.take(model.h[k]);
            for (const SparseIsing::Neighbor& nb : model.adjacency[k]) whole.take(nb.value);
        }
        if (whole.whole) return whole.grid();
    }
    GridScan scan;
    for (std::size_t k = 0; k < model.n; ++k) {
        scan.begin_field(model.h[k]);
        for (const SparseIsing::Neighbor& nb : model.adjacency[k]) scan.add(nb.value);
    }
    return scan.finish();
}


std::uint64_t IntegerFieldSource::first_output_not_below(double factor) {
    bool found = false;
    const std::uint64_t x = first_output_reaching(factor, found);
    if (!found || x > kOutputsBelowOne) return kOutputsBelowOne;
    return x;
}

IntegerFieldSource integer_field_source(const SparseIsing& model, const PackedNeighbors& packed,
                                        const FieldGrid& grid) {
    IntegerFieldSource source{&model, grid, packed.begin.data(), packed.index.data(), {}, {}, {}, {}};
    source.units.resize(packed.index.size());
    source.linear_units.resize(model.n);
    fill_units(model, grid, source.units.data(), source.linear_units.data());
    source.index_runs();
    return source;
}

namespace {
// Per spin k of the lists begin/index over n spins: the length of the run of
// spins from k on, at most `longest`, in which no spin is coupled to a later
// one less than `nearest` places after it (1: none at all; 2: all but its
// successor). Backwards: the run from k is k followed by the run from k + 1,
// cut before the first such spin coupled to k. (Lists name a coupling from both
// ends, so k's own list shows every later spin it is coupled to.)
template <class Run>
void index_runs_into(const std::uint32_t* begin, const std::uint32_t* index, std::size_t n, std::size_t longest,
                     std::size_t nearest, Run& run) {
    run.resize(n);
    for (std::size_t k = n; k-- > 0;) {
        std::size_t length = k + 1 < n ? std::min(static_cast<std::size_t>(run[k + 1]) + 1, longest) : 1;
        // The nearest coupled spin at least `nearest` places after k, as an
        // unsigned minimum: the offsets of earlier spins wrap to huge values.
        // (A branch per term would be mispredicted at every other term; four
        // minima keep four chains of compares in flight.)
        std::uint64_t beyond[4] = {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
        const std::uint32_t end = begin[k + 1];
        std::uint32_t p = begin[k];
        for (; p + 4 <= end; p += 4)
            for (std::uint32_t l = 0; l < 4; ++l)
                beyond[l] = std::min<std::uint64_t>(beyond[l], std::uint64_t{index[p + l]} - k - nearest);
        for (; p < end; ++p) beyond[0] = std::min<std::uint64_t>(beyond[0], std::uint64_t{index[p]} - k - nearest);
        const std::uint64_t nearest_beyond = std::min(std::min(beyond[0], beyond[1]), std::min(beyond[2], beyond[3]));
        if (nearest_beyond < longest) length = std::min<std::size_t>(length, nearest_beyond + nearest);
        run[k] = static_cast<std::uint8_t>(length);
    }
}

// Whether the runs of a table of index_runs_into average at least `shortest` spins.
template <class Run>
bool runs_average_at_least(const Run& run, std::size_t shortest) {
    std::size_t runs = 0;
    for (std::size_t k = 0; k < run.size(); k += run[k]) ++runs;
    return run.size() >= shortest * runs;
}

}  // namespace

void IntegerFieldSource::index_runs() {
    const std::size_t n = model->n;
    index_runs_into(begin, index, n, kLongestRun, 2, run);
    if (!runs_average_at_least(run, kShortestMeanRun)) {
        run = {};
        return;
    }
    next_units.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::int32_t to_next = 0;
        for (std::uint32_t p = begin[k]; p < begin[k + 1]; ++p)
            if (index[p] == k + 1) to_next += units[p];
        next_units[k] = static_cast<unit_t>(to_next);
    }
}


bool whole_number_integer_source(const SparseIsing& model, PackedNeighbors& packed, IntegerFieldSource& source) {
    using unit_t = IntegerFieldSource::unit_t;
    const std::size_t n = model.n;
    if (!PackedNeighbors::fits(model)) return false;
    // Every edge lies in two lists; the count is confirmed below.
    packed.begin.resize(n + 1);
    packed.index.resize(2 * model.edges.size());
    source.units.resize(packed.index.size());
    source.linear_units.resize(n);
    std::uint32_t* to = packed.index.data();
    unit_t* units = source.units.data();
    // The grid scan of field_grid, with the lists and the terms written as
    // whole numbers on the way; they are scaled once the grid is known.
    WholeNumberScan whole;
    std::size_t p = 0;
    for (std::size_t k = 0; k < n && whole.whole; ++k) {
        packed.begin[k] = static_cast<std::uint32_t>(p);
        whole.begin_field();
        source.linear_units[k] = static_cast<unit_t>(whole.take(model.h[k]));
        const std::vector<SparseIsing::Neighbor>& list = model.adjacency[k];
        if (p + list.size() > packed.index.size()) return false;
        for (const SparseIsing::Neighbor& nb : list) {
            units[p] = static_cast<unit_t>(whole.take(nb.value));
            to[p++] = static_cast<std::uint32_t>(nb.index);
        }
    }
    if (!whole.whole || p != packed.index.size()) return false;
    packed.begin[n] = static_cast<std::uint32_t>(p);
    const FieldGrid grid = whole.grid();
    if (!IntegerFieldSource::fits(grid)) return false;
    // Terms coarser than 1 were written unscaled (and may have wrapped in 16
    // bits): take them again from the model in grid units.
    if (grid.unit != 1.0) fill_units(model, grid, units, source.linear_units.data());
    source.model = &model;
    source.grid = grid;
    source.begin = packed.begin.data();
    source.index = packed.index.data();
    source.index_runs();
    return true;
}

namespace {
// Widths of one field from the magnitude S of its terms and their number m:
// twice the error bounds (see CertifiedFieldSource), with room for the rounding
// of these products themselves.
constexpr double kUnit = 0x1p-53 * (1.0 + 0x1p-20);
void set_widths(double magnitude, std::size_t terms, double& slope, double& base) {
    slope = 2.0 * kUnit * magnitude;
    base = 2.0 * kUnit * magnitude * static_cast<double>(terms + 2);
}

// |row[j]| for j in [from, to) added into four partial sums. The bounds need S
// only to a relative 2^-20, which any order of the additions gives, and one
// chain of additions per row would be most of a dense run's set-up.
void add_magnitudes(const double* row, std::size_t from, std::size_t to, double* part) {
    std::size_t j = from;
    for (; j + 4 <= to; j += 4)
        for (std::size_t l = 0; l < 4; ++l) part[l] += std::fabs(row[j + l]);
    for (; j < to; ++j) part[0] += std::fabs(row[j]);
}
}  // namespace

CertifiedFieldSource<DenseIsing> certified_source(const DenseIsing& model, const PackedNeighbors*) {
    CertifiedFieldSource<DenseIsing> source{&model, nullptr, std::vector<double>(model.n),
                                            std::vector<double>(model.n)};
    for (std::size_t k = 0; k < model.n; ++k) {
        const double* const row = model.J.data() + k * model.n;
        double part[4] = {std::fabs(model.h[k]), 0.0, 0.0, 0.0};
        add_magnitudes(row, 0, k, part);
        add_magnitudes(row, k + 1, model.n, part);
        set_widths((part[0] + part[1]) + (part[2] + part[3]), model.n, source.slope[k], source.base[k]);
    }
    return source;
}

CertifiedFieldSource<SparseIsing> certified_source(const SparseIsing& model, const PackedNeighbors* packed) {
    CertifiedFieldSource<SparseIsing> source{&model, packed, std::vector<double>(model.n),
                                             std::vector<double>(model.n)};
    for (std::size_t k = 0; k < model.n; ++k) {
        double magnitude = std::fabs(model.h[k]);
        for (std::uint32_t p = packed->begin[k]; p < packed->begin[k + 1]; ++p)
            magnitude += std::fabs(packed->value[p]);
        set_widths(magnitude, packed->begin[k + 1] - packed->begin[k] + 1, source.slope[k], source.base[k]);
    }
    if (decides_uncoupled_runs()) {
        index_runs_into(packed->begin.data(), packed->index.data(), model.n, kUncoupledRun, 1,
                        source.uncoupled_run);
        if (!runs_average_at_least(source.uncoupled_run, kShortestMeanUncoupledRun)) source.uncoupled_run = {};
    }
    // Slots of 4 where nearly every list fits them, else of 8 where nearly
    // every list fits those.
    const std::size_t n = model.n;
    std::size_t fitting[2] = {0, 0};
    for (std::size_t k = 0; k < n; ++k) {
        fitting[0] += packed->begin[k + 1] - packed->begin[k] <= 4;
        fitting[1] += packed->begin[k + 1] - packed->begin[k] <= 8;
    }
    source.slot_width = !source.sweeps_in_runs() ? 0 : fitting[0] >= n - n / 8 ? 4 : fitting[1] >= n - n / 8 ? 8 : 0;
    if (source.slotted()) {
        const std::size_t S = source.slot_width;
        source.slot_index.resize(n * S);
        source.slot_value.assign(n * S, 0.0);
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t first = packed->begin[k], end = packed->begin[k + 1];
            const bool fits = end - first <= S && !(model.h[k] == 0.0 && std::signbit(model.h[k]));
            std::fill_n(source.slot_index.begin() + static_cast<std::ptrdiff_t>(k * S), S,
                        static_cast<std::uint32_t>(fits ? k : n));
            if (!fits) continue;
            for (std::uint32_t p = first; p < end; ++p) {
                source.slot_index[k * S + (p - first)] = packed->index[p];
                source.slot_value[k * S + (p - first)] = packed->value[p];
            }
        }
    }
    return source;
}

// The decisions of a run in one step, the flips settled in order: for each,
// the exact change and the neighbours' fields in one pass over its list, the
// energy, the best.
template <class Model>
template <class Best>
    requires std::is_same_v<Model, SparseIsing>
DRAVENA_RUN_TARGET void CertifiedFieldSource<Model>::sweep(Memo& memo, spin_t* spins, double minus_beta,
                                                           BlockRng& rng, ExpCache& exp_of, double& energy,
                                                           Best& best) const {
    // Everything the loop keeps is in locals: a spin store is a byte store,
    // which the compiler must assume could change anything in memory.
    const std::size_t n = model->n;
    const std::uint32_t* const begin = packed->begin.data();
    const std::uint32_t* const to = packed->index.data();
    const double* const coupling = packed->value.data();
    const double* const h = model->h.data();
    const double* const base_of = base.data();
    const double* const slope_of = slope.data();
    const std::uint8_t* const runs = uncoupled_run.data();
    const std::uint32_t* const slot_to = slot_index.data();
    const double* const slot_coupling = slot_value.data();
    const std::size_t width = slot_width;
    double* const field = memo.field.data();
    double* const mirror = memo.mirror.data();
    const bool mirrored = !memo.mirror.empty();
    const std::uint64_t* const outputs = rng.block();
    std::size_t at = rng.position();
    double updates = memo.updates;
    double e = energy;

    // The in-order sum of spin i, and its neighbours' fields after it flips:
    // over its slots where its list fits them, else over the packed list.
    auto pass = [&](std::size_t i, double s2) {
        const std::uint32_t first = begin[i], degree = begin[i + 1] - first;
        updates += static_cast<double>(degree);
        if (width == 4 && slot_to[i * 4] < n)
            return sum_and_update<4>(slot_to + i * 4, slot_coupling + i * 4, 4, h[i], spins, field, i, s2);
        if (width == 8 && slot_to[i * 8] < n)
            return sum_and_update<8>(slot_to + i * 8, slot_coupling + i * 8, 8, h[i], spins, field, i, s2);
        if (mirrored) return sum_and_update(to + first, coupling + first, degree, h[i], mirror, field, i, s2);
        return sum_and_update(to + first, coupling + first, degree, h[i], spins, field, i, s2);
    };
    auto flip = [&](std::size_t i, double d) {
        spins[i] = static_cast<spin_t>(-spins[i]);
        if (mirrored) mirror[i] = -mirror[i];
        e = d + e;
        best.after_flip(spins, i, e);
    };
    // accept's own way, with the memo and generator brought up to date.
    auto propose = [&](std::size_t k) {
        memo.updates = updates;
        rng.set_position(at);
        double d;
        const bool flips = accept(memo, spins, k, minus_beta, rng, exp_of, d);
        at = rng.position();
        updates = memo.updates;
        if (flips) flip(k, d);
    };

    std::size_t k = 0;
    if (memo.certify) {
        while (k < n) {
            const std::size_t length = runs[k];
            // The bounds of the run's fields may count the field updates after
            // all of its flips: wider than accept's, so no less rigorous.
            const double run_updates = updates + static_cast<double>(begin[k + length] - begin[k]);
            if (at == BlockRng::kWords) {
                rng.next_block();
                at = 0;
            }
            std::uint64_t drawn[kUncoupledRun];
            const RunVerdicts v = decide_run(field + k, base_of + k, slope_of + k, spins + k, length, run_updates,
                                             minus_beta, outputs + at, BlockRng::kWords - at, drawn);
            at += v.draws;
            std::uint32_t flipping = v.flips;
            for (std::uint32_t hard = v.hard; hard != 0; hard &= hard - 1) [[unlikely]] {
                // An output near exp(): the rest of accept's rule, on the
                // exact change where the kept field cannot say.
                const std::size_t l = static_cast<std::size_t>(std::countr_zero(hard));
                const std::size_t i = k + l;
                const double s2 = -2.0 * static_cast<double>(spins[i]);
                const Verdict verdict = uphill_verdict(drawn[l], minus_beta * (s2 * field[i]),
                                                       -minus_beta * doubt_of(i, run_updates));
                if (verdict == Verdict::reject) continue;
                if (verdict == Verdict::unsure) {
                    const double x = summed(spins, i);
                    field[i] = x;
                    if (!(exp_of(minus_beta * (s2 * x)) > uniform_of(drawn[l]))) continue;
                    // (The pass below sums it again, beside the field updates.)
                }
                flipping |= 1u << l;
            }
            // The flips in order. Two flips of a run share no coupling, so
            // where lists are long they walk theirs side by side: two chains
            // of additions in flight instead of one.
            while (flipping != 0) {
                const std::size_t i = k + static_cast<std::size_t>(std::countr_zero(flipping));
                flipping &= flipping - 1;
                const double si = -2.0 * static_cast<double>(spins[i]);
                if (mirrored && flipping != 0) {
                    const std::size_t j = k + static_cast<std::size_t>(std::countr_zero(flipping));
                    flipping &= flipping - 1;
                    const double sj = -2.0 * static_cast<double>(spins[j]);
                    const std::uint32_t fi = begin[i], ci = begin[i + 1] - fi, fj = begin[j], cj = begin[j + 1] - fj;
                    updates += static_cast<double>(ci + cj);
                    double di, dj;
                    sum_and_update_pair(to + fi, coupling + fi, ci, h[i], to + fj, coupling + fj, cj, h[j], mirror,
                                        field, i, si, j, sj, di, dj);
                    flip(i, di);
                    flip(j, dj);
                } else {
                    flip(i, pass(i, si));
                }
            }
            k += v.decided;
            // A proposal in doubt, or one the run could not decide.
            if (v.decided < length) propose(k++);
        }
    }
    for (; k < n; ++k) propose(k);
    memo.updates = updates;
    rng.set_position(at);
    energy = e;
}


template void CertifiedFieldSource<SparseIsing>::sweep<BestJournal>(Memo&, spin_t*, double, BlockRng&, ExpCache&,
                                                                     double&, BestJournal&) const;
template void CertifiedFieldSource<SparseIsing>::sweep<NoBest>(Memo&, spin_t*, double, BlockRng&, ExpCache&, double&,
                                                                NoBest&) const;

SparseLockstepSource sparse_lockstep_source(CertifiedFieldSource<SparseIsing> alone) {
    const PackedNeighbors& packed = *alone.packed;
    const std::size_t n = alone.model->n;
    SparseLockstepSource source{std::move(alone), {}};
    index_runs_into(packed.begin.data(), packed.index.data(), n, SparseLockstepSource::longest_run, 1, source.run);
    return source;
}

}  // namespace dravena
