#include "dravena/classical/certified_field_source.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "classical/spin_runs.hpp"
#include "core/lane_verdicts.hpp"
#include "dravena/classical/sweeps.hpp"

namespace dravena {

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
        index_runs_into(packed->begin.data(), packed->index.data(), model.n, kUncoupledRun, 1, source.uncoupled_run);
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
DRAVENA_RUN_TARGET void CertifiedFieldSource<Model>::sweep(Memo& memo, spin_t* spins, double minus_beta, BlockRng& rng,
                                                           ExpCache& exp_of, double& energy, Best& best) const {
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
                const Verdict verdict =
                    uphill_verdict(drawn[l], minus_beta * (s2 * field[i]), -minus_beta * doubt_of(i, run_updates));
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
