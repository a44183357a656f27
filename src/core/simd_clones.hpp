// Function clones and processor-specific kernels of the core (not part of the
// installed headers).
#pragma once

// The one guard of every piece of processor-specific code in the core: the
// clones below and the AVX-512 deciders of the Metropolis rule are compiled
// only on x86-64 Linux with GCC, where the toolchain dispatches clones at load
// time (ELF ifunc) and the intrinsics compile, and never in the portable build
// (DRAVENA_PORTABLE). Everywhere else one portable form is built. Every form
// gives the same bits: `make test-portable` runs the same tests on it.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__) && !defined(DRAVENA_PORTABLE)
#define DRAVENA_X86_KERNELS 1
#endif

#ifdef DRAVENA_X86_KERNELS
// AVX-512, AVX2 and baseline clones of a vector kernel.
#define DRAVENA_SIMD_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
// AVX2 and baseline clones, for kernels on four-double vectors that AVX-512
// does not widen.
#define DRAVENA_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
// Clones with fused multiply-adds, for sums whose every product is a coupling
// times a spin of +-1.0: such a product is exact, so rounding once after the
// addition gives the bits of a product and a sum. (The rest of the library
// never contracts; see CMakeLists.txt.)
#define DRAVENA_FUSED_SIGN_CLONES \
    __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"), optimize("fp-contract=fast")))
#define DRAVENA_FUSED_SIGN_INLINE __attribute__((always_inline, optimize("fp-contract=fast"))) inline
#else
#define DRAVENA_SIMD_CLONES
#define DRAVENA_AVX2_CLONES
#define DRAVENA_FUSED_SIGN_CLONES
#define DRAVENA_FUSED_SIGN_INLINE inline
#endif

namespace dravena::simd {

// Element-wise IEEE arithmetic on two, four or eight doubles: one register
// where the clone's instruction set has it, several narrower ones where not.
typedef double pair_t __attribute__((vector_size(16)));
typedef double quad_t __attribute__((vector_size(32)));
typedef double oct_t __attribute__((vector_size(64)));

}  // namespace dravena::simd
