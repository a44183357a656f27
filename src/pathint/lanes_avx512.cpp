// The AVX-512 form of the lanes engine's kernels: the same source as the
// portable form, each eight-lane operation one instruction. Compiled only
// behind the library's processor guard; run only where the processor has
// these instructions (avx512_form_available).
#include <cstddef>
#include <cstdint>

#include "core/simd_clones.hpp"
#include "pathint/lanes.hpp"

#ifdef DRAVENA_X86_KERNELS
#include <immintrin.h>

// Everything defined from here on (the kernels only: every header above is
// compiled for the baseline) may use AVX-512.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,avx512cd,avx2,bmi,bmi2,fma,popcnt")
// (The target pragma does not define the instruction set's macros.)
#define DRAVENA_LANES_AVX512 1
namespace dravena::lanes::avx512 {
#include "pathint/lanes_kernel.inc"
}  // namespace dravena::lanes::avx512
#undef DRAVENA_LANES_AVX512
#pragma GCC pop_options

namespace dravena::lanes {
bool avx512_form_available() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
}
}  // namespace dravena::lanes

#else

namespace dravena::lanes {
namespace avx512 {
// Never called: avx512_form_available() says no in this build.
void sweep_slices(const LaneModelView& model, const LaneView& replica, double sigma, double two_j) {
    portable::sweep_slices(model, replica, sigma, two_j);
}
}  // namespace avx512
bool avx512_form_available() { return false; }
}  // namespace dravena::lanes

#endif
