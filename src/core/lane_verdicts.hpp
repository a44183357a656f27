// The AVX-512 deciders of the Metropolis rule (core/metropolis.hpp), inline for
// the sources that decide in lanes within their own loops (not part of the
// installed headers).
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/simd_clones.hpp"
#include "dravena/core/metropolis.hpp"

// Runs of proposals decided in AVX-512 lanes, where the processor has them;
// the portable build keeps to one proposal at a time.
#ifdef DRAVENA_X86_KERNELS
#define DRAVENA_DECIDES_RUNS 1
#include <immintrin.h>
#endif

namespace dravena {

#ifdef DRAVENA_DECIDES_RUNS
constexpr double kLog2E = 1.4426950408889634;
// 2^(j/16) for j = 0 .. 16, rounded.
alignas(64) const double kPowers16[17] = {1.0,
                                          std::exp2(1.0 / 16),
                                          std::exp2(2.0 / 16),
                                          std::exp2(3.0 / 16),
                                          std::exp2(4.0 / 16),
                                          std::exp2(5.0 / 16),
                                          std::exp2(6.0 / 16),
                                          std::exp2(7.0 / 16),
                                          std::exp2(8.0 / 16),
                                          std::exp2(9.0 / 16),
                                          std::exp2(10.0 / 16),
                                          std::exp2(11.0 / 16),
                                          std::exp2(12.0 / 16),
                                          std::exp2(13.0 / 16),
                                          std::exp2(14.0 / 16),
                                          std::exp2(15.0 / 16),
                                          2.0};

#define DRAVENA_RUN_TARGET __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw")))

// Of the uphill lanes `up`, those whose draw a bracket of exp() settles:
// accepted where exp(x) surely exceeds the uniform of the lane's output,
// rejected where it surely does not, with x = minus_beta times the lane's
// change and beta_doubt = |beta| times how far that change may lie from the
// exact one (the checks of uphill_verdict, lane by lane). The outputs lie
// below kOutputsBelowOne. Lanes in neither mask are left
// to the caller.
DRAVENA_RUN_TARGET __attribute__((always_inline)) inline void bracket_verdicts(__mmask8 up, __m512d x,
                                                                               __m512d beta_doubt, __m512i output,
                                                                               __mmask8& accept, __mmask8& reject) {
    const __m512d zero = _mm512_setzero_pd();
    const __mmask8 tabled = _mm512_mask_cmp_pd_mask(up, x, _mm512_set1_pd(-45.5), _CMP_GE_OQ);
    // spread = 1.01 (beta_doubt + 2^-51 (-x)) + 2^-50, as uphill_verdict has it.
    const __m512d spread = _mm512_add_pd(
        _mm512_mul_pd(_mm512_set1_pd(1.01),
                      _mm512_add_pd(beta_doubt, _mm512_mul_pd(_mm512_set1_pd(0x1p-51), _mm512_sub_pd(zero, x)))),
        _mm512_set1_pd(0x1p-50));
    const __mmask8 output_zero = _mm512_mask_cmpeq_epu64_mask(up, output, _mm512_setzero_si512());
    const __mmask8 narrow = _mm512_mask_cmp_pd_mask(up, spread, _mm512_set1_pd(1e-3), _CMP_LT_OQ);
    const __mmask8 sure = narrow & _mm512_mask_cmp_pd_mask(up, x, _mm512_set1_pd(-700.0), _CMP_GT_OQ);
    const __mmask8 far = narrow & _mm512_mask_cmp_pd_mask(up, x, _mm512_set1_pd(-700.0), _CMP_LE_OQ);
    // Below the table every nonzero output loses; output 0 wins where exp()
    // surely stays above 0, and far below waits on the exact way.
    const __mmask8 deep = sure & ~tabled;
    accept = deep & output_zero;
    reject = (deep | far) & ~output_zero;
    // exp(x) = 2^t with t = x log2(e): t lies within 2^-44 of y = x log2(e)
    // as rounded, so with m = floor(16 y), exp(x) lies within a factor
    // 2^(2^-44) of [2^(m/16), 2^((m+1)/16)]. Both ends come from a table of
    // the sixteen powers 2^(j/16) in two registers, scaled by 2^floor(m/16);
    // a relative margin of 2^-40 covers the rounding of the table, of y and
    // of the product.
    const __mmask8 bracketed = sure & tabled;
    const __m512d m = _mm512_maskz_roundscale_pd(bracketed, _mm512_mul_pd(x, _mm512_set1_pd(16.0 * kLog2E)),
                                                 _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512i step = _mm512_maskz_cvtpd_epi64(bracketed, m);
    const __m512d scale = _mm512_cvtepi64_pd(_mm512_maskz_srai_epi64(bracketed, step, 4));
    const __m512d low_power = _mm512_permutex2var_pd(_mm512_loadu_pd(kPowers16), step, _mm512_loadu_pd(kPowers16 + 8));
    const __m512d high_power =
        _mm512_permutex2var_pd(_mm512_loadu_pd(kPowers16 + 1), step, _mm512_loadu_pd(kPowers16 + 9));
    const __m512d below =
        _mm512_mul_pd(_mm512_maskz_scalef_pd(bracketed, low_power, scale), _mm512_set1_pd(1.0 - 0x1p-40));
    const __m512d above =
        _mm512_mul_pd(_mm512_maskz_scalef_pd(bracketed, high_power, scale), _mm512_set1_pd(1.0 + 0x1p-40));
    const __m512d coarse =
        _mm512_mul_pd(_mm512_cvtepi64_pd(_mm512_maskz_srli_epi64(up, output, 11)), _mm512_set1_pd(0x1p-53));
    const __m512d two_spread = _mm512_mul_pd(_mm512_set1_pd(2.0), spread);
    accept |= _mm512_mask_cmp_pd_mask(bracketed, _mm512_mul_pd(below, _mm512_sub_pd(_mm512_set1_pd(1.0), two_spread)),
                                      _mm512_add_pd(coarse, _mm512_set1_pd(0x1p-52)), _CMP_GT_OQ);
    reject |= _mm512_mask_cmp_pd_mask(bracketed, _mm512_mul_pd(above, _mm512_add_pd(_mm512_set1_pd(1.0), two_spread)),
                                      _mm512_sub_pd(coarse, _mm512_set1_pd(0x1p-53)), _CMP_LE_OQ);
}

// Eight proposals in the lanes of one register: the checks of accept and of
// uphill_verdict up to the bracket of exp(), in the same order and with the
// same arithmetic, as lane masks.
DRAVENA_RUN_TARGET __attribute__((always_inline)) inline RunVerdicts decide_run(
    const double* field, const double* base, const double* slope, const spin_t* spins, std::size_t length,
    double updates, double minus_beta, const std::uint64_t* outputs, std::size_t available, std::uint64_t* drawn) {
    static_assert(kUncoupledRun == 8 && sizeof(spin_t) == 1);
    const __mmask8 live = static_cast<__mmask8>((1u << length) - 1);
    const __m512d zero = _mm512_setzero_pd();
    const __m512d s = _mm512_cvtepi64_pd(_mm512_maskz_cvtepi8_epi64(live, _mm_maskz_loadu_epi8(live, spins)));
    const __m512d s2 = _mm512_mul_pd(_mm512_set1_pd(-2.0), s);
    const __m512d approx = _mm512_mul_pd(s2, _mm512_maskz_loadu_pd(live, field));
    const __m512d spread_of_sums = _mm512_add_pd(
        _mm512_maskz_loadu_pd(live, base), _mm512_mul_pd(_mm512_maskz_loadu_pd(live, slope), _mm512_set1_pd(updates)));
    const __m512d doubt = _mm512_mul_pd(_mm512_set1_pd(2.0), spread_of_sums);
    __mmask8 down = _mm512_mask_cmp_pd_mask(live, _mm512_add_pd(approx, doubt), zero, _CMP_LE_OQ);
    __mmask8 up = _mm512_mask_cmp_pd_mask(live, _mm512_sub_pd(approx, doubt), zero, _CMP_GT_OQ);
    const unsigned unsure = live & ~(down | up);
    RunVerdicts v;
    v.decided = unsure != 0 ? static_cast<std::uint32_t>(std::countr_zero(unsure)) : static_cast<std::uint32_t>(length);
    const __mmask8 first = static_cast<__mmask8>((1u << v.decided) - 1);
    down &= first;
    up &= first;
    const std::uint32_t draws = static_cast<std::uint32_t>(std::popcount(static_cast<unsigned>(up)));
    if (draws > available) return {};
    const __m512i output = _mm512_maskz_expandloadu_epi64(up, outputs);
    if (_mm512_mask_cmp_epu64_mask(up, output, _mm512_set1_epi64(static_cast<long long>(kOutputsBelowOne)),
                                   _MM_CMPINT_NLT) != 0)
        return {};
    v.draws = draws;
    _mm512_storeu_si512(drawn, output);

    const __m512d x = _mm512_mul_pd(_mm512_set1_pd(minus_beta), approx);
    const __m512d beta_doubt = _mm512_mul_pd(_mm512_set1_pd(-minus_beta), doubt);
    __mmask8 accept, reject;
    bracket_verdicts(up, x, beta_doubt, output, accept, reject);
    v.flips = static_cast<std::uint32_t>(down | accept);
    v.hard = static_cast<std::uint32_t>(up & ~accept & ~reject);
    return v;
}

#else
#define DRAVENA_RUN_TARGET
inline RunVerdicts decide_run(const double*, const double*, const double*, const spin_t*, std::size_t, double, double,
                              const std::uint64_t*, std::size_t, std::uint64_t*) {
    return {};
}
#endif

}  // namespace dravena
