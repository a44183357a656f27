#include "dravena/core/metropolis.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/lane_verdicts.hpp"

namespace dravena {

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
        if (uniform_of(mid) >= level)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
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

bool decides_uncoupled_runs() {
#ifdef DRAVENA_DECIDES_RUNS
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                                  __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
    return supported;
#else
    return false;
#endif
}

#ifdef DRAVENA_DECIDES_RUNS
DRAVENA_RUN_TARGET LaneVerdicts decide_lanes(const double* d, const std::uint64_t* outputs, double minus_beta,
                                             std::uint32_t live) {
    const __mmask8 lanes = static_cast<__mmask8>(live);
    const __m512d change = _mm512_maskz_loadu_pd(lanes, d);
    const __mmask8 down = _mm512_mask_cmp_pd_mask(lanes, change, _mm512_setzero_pd(), _CMP_LE_OQ);
    const __mmask8 up = lanes & ~down;
    const __m512i output = _mm512_maskz_loadu_epi64(up, outputs);
    // An output that would round to 1.0 is drawn again: the exact way.
    const __mmask8 redrawn = _mm512_mask_cmp_epu64_mask(
        up, output, _mm512_set1_epi64(static_cast<long long>(kOutputsBelowOne)), _MM_CMPINT_NLT);
    const __mmask8 drawn = up & ~redrawn;
    __mmask8 accept, reject;
    bracket_verdicts(drawn, _mm512_mul_pd(_mm512_set1_pd(minus_beta), change), _mm512_setzero_pd(), output, accept,
                     reject);
    LaneVerdicts v;
    v.flips = static_cast<std::uint32_t>(down | accept);
    v.taken = static_cast<std::uint32_t>(drawn);
    v.hard = static_cast<std::uint32_t>(up & ~accept & ~reject);
    return v;
}

DRAVENA_RUN_TARGET RunVerdicts decide_uncoupled_run(const double* field, const double* base, const double* slope,
                                                    const spin_t* spins, std::size_t length, double updates,
                                                    double minus_beta, const std::uint64_t* outputs,
                                                    std::size_t available, std::uint64_t* drawn) {
    return decide_run(field, base, slope, spins, length, updates, minus_beta, outputs, available, drawn);
}
#else
RunVerdicts decide_uncoupled_run(const double*, const double*, const double*, const spin_t*, std::size_t, double,
                                 double, const std::uint64_t*, std::size_t, std::uint64_t*) {
    return {};
}
LaneVerdicts decide_lanes(const double*, const std::uint64_t*, double, std::uint32_t live) { return {0, 0, live}; }
#endif

}  // namespace dravena
