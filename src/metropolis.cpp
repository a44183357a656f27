#include "dravena/metropolis.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <typeinfo>

namespace dravena {

KnownModel known_model(const Backend& backend) {
    KnownModel known;
    const auto* cpu = dynamic_cast<const CPUBackend*>(&backend);
    if (cpu == nullptr || typeid(*cpu) != typeid(CPUBackend)) return known;
    const Hamiltonian& model = cpu->model();
    if (typeid(model) == typeid(DenseIsing)) known.dense = static_cast<const DenseIsing*>(&model);
    else if (typeid(model) == typeid(SparseIsing)) known.sparse = static_cast<const SparseIsing*>(&model);
    return known;
}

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
    std::uint32_t* to = index.data();
    std::uint32_t p = 0;
    for (std::size_t k = 0; k < model.n; ++k) {
        begin[k] = p;
        for (const SparseIsing::Neighbor& nb : model.adjacency[k]) to[p++] = static_cast<std::uint32_t>(nb.index);
    }
    begin[model.n] = p;
    if (with_values) {
        value.resize(total);
        double* coupling = value.data();
        for (std::size_t k = 0; k < model.n; ++k)
            for (const SparseIsing::Neighbor& nb : model.adjacency[k]) *coupling++ = nb.value;
    }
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

namespace {
double uniform_of(std::uint64_t x) { return u64_to_double(x) * 0x1p-64; }
// The smallest output x with uniform_of(x) >= level (2^64 - 1 + 1 wraps to
// "none": returned as 0 with found = false).
std::uint64_t first_output_reaching(double level, bool& found) {
    if (!(uniform_of(~std::uint64_t{0}) >= level)) {
        found = false;
        return 0;
    }
    found = true;
    // uniform_of(x) >= level exactly when the output, rounded to double,
    // reaches level * 2^64 (scaling by 2^64 is exact); doubles below 2^64 lie
    // at most 2^11 apart, so the answer is near that value truncated. The
    // narrow bracket is used only when its ends confirm it holds the answer.
    std::uint64_t lo = 0, hi = ~std::uint64_t{0};  // the answer lies in [lo, hi]
    const double target = level * 0x1p64;
    if (target > 0.0 && target < 0x1p64) {
        // Directly: below 2^53 every output converts exactly, so the answer
        // is target rounded up; above, target is a whole number and the
        // outputs from the midpoint to the next double below it round up to
        // it (the midpoint itself only when target's last bit is even). Kept
        // only when the outputs on both sides of it confirm it.
        std::uint64_t direct;
        if (target <= 0x1p53) {
            direct = static_cast<std::uint64_t>(std::ceil(target));
        } else {
            const auto whole = static_cast<std::uint64_t>(target);
            const auto previous = static_cast<std::uint64_t>(std::nextafter(target, 0.0));
            const std::uint64_t gap = whole - previous;
            const std::uint64_t midpoint = previous + gap / 2;
            direct = gap == 1 ? whole : midpoint + (std::bit_cast<std::uint64_t>(target) & 1u);
        }
        if (uniform_of(direct) >= level && (direct == 0 || !(uniform_of(direct - 1) >= level))) return direct;
        constexpr std::uint64_t kReach = 4096;
        const auto guess = static_cast<std::uint64_t>(target);
        const std::uint64_t near_lo = guess > kReach ? guess - kReach : 0;
        const std::uint64_t near_hi = guess < ~std::uint64_t{0} - kReach ? guess + kReach : ~std::uint64_t{0};
        if (uniform_of(near_hi) >= level && (near_lo == 0 || !(uniform_of(near_lo - 1) >= level))) {
            lo = near_lo;
            hi = near_hi;
        }
    }
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (uniform_of(mid) >= level) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}
}  // namespace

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
        for (std::uint32_t p = begin[k]; p < begin[k + 1]; ++p) {
            const std::size_t j = index[p];
            if (j >= k + nearest && j < k + length) length = j - k;
        }
        run[k] = static_cast<std::uint8_t>(length);
    }
}
}  // namespace

void IntegerFieldSource::index_runs() {
    const std::size_t n = model->n;
    index_runs_into(begin, index, n, kLongestRun, 2, run);
    std::size_t runs = 0;
    for (std::size_t k = 0; k < n; k += run[k]) ++runs;
    if (n < kShortestMeanRun * runs) {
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

namespace {
// exp() is within an ulp of the true value; a relative margin of 2^-49 on
// each side keeps the brackets rigorous.
std::array<ExpBracket, kExpBrackets> make_exp_brackets() {
    std::array<ExpBracket, kExpBrackets> table{};
    for (std::size_t i = 0; i < kExpBrackets; ++i) {
        table[i].below = std::exp(-static_cast<double>(i + 1) / kExpBracketsPerUnit) * (1.0 - 0x1p-49);
        table[i].above = std::exp(-static_cast<double>(i) / kExpBracketsPerUnit) * (1.0 + 0x1p-49);
        // The product rounds by less than 2^-52 relative, far inside the margin.
        bool found = false;
        const std::uint64_t first = first_output_reaching(table[i].above * (1.0 + 0x1p-9), found);
        table[i].rejects_from = found ? first : ~std::uint64_t{0};
    }
    return table;
}
const std::array<ExpBracket, kExpBrackets> exp_bracket_table = make_exp_brackets();

std::array<ExpGate, kExpBrackets + 1> make_exp_gates() {
    std::array<ExpGate, kExpBrackets + 1> gates{};
    for (std::size_t i = 0; i < kExpBrackets; ++i) {
        bool found = false;
        const std::uint64_t first = first_output_reaching(exp_bracket_table[i].below * (1.0 - 0x1p-9), found);
        gates[i].accepts_below = found ? first : 0;
        gates[i].rejects_from = exp_bracket_table[i].rejects_from;
    }
    // exp(-45.625) is below 2^-64, the uniform of output 1.
    gates[kExpBrackets] = {0, 1};
    return gates;
}
const std::array<ExpGate, kExpBrackets + 1> exp_gate_table = make_exp_gates();
}  // namespace

const ExpBracket* const exp_brackets = exp_bracket_table.data();
const ExpGate* const exp_gates = exp_gate_table.data();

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

bool finite_terms(const DenseIsing& model) {
    for (const double v : model.h)
        if (!std::isfinite(v)) return false;
    for (const double v : model.J)
        if (!std::isfinite(v)) return false;
    return true;
}

bool finite_terms(const SparseIsing& model) {
    for (const double v : model.h)
        if (!std::isfinite(v)) return false;
    for (const SparseEdge& e : model.edges)
        if (!std::isfinite(e.value)) return false;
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
}  // namespace

CertifiedFieldSource<DenseIsing> certified_source(const DenseIsing& model, const PackedNeighbors*) {
    CertifiedFieldSource<DenseIsing> source{&model, nullptr, std::vector<double>(model.n),
                                            std::vector<double>(model.n)};
    for (std::size_t k = 0; k < model.n; ++k) {
        double magnitude = std::fabs(model.h[k]);
        for (std::size_t j = 0; j < model.n; ++j)
            if (j != k) magnitude += std::fabs(model.J[k * model.n + j]);
        set_widths(magnitude, model.n, source.slope[k], source.base[k]);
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
    return source;
}

SparseLockstepSource sparse_lockstep_source(const SparseIsing& model, const PackedNeighbors* packed) {
    SparseLockstepSource source{certified_source(model, packed), {}};
    index_runs_into(packed->begin.data(), packed->index.data(), model.n, SparseLockstepSource::longest_run, 1,
                    source.run);
    return source;
}

}  // namespace dravena
