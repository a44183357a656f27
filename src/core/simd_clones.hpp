// Function clones for the vector kernels of the models (not part of the
// installed headers).
#pragma once

// AVX-512, AVX2 and baseline clones where the toolchain can dispatch between them at
// load time (x86-64 ELF with ifunc); elsewhere one portable build, which gives
// the same bits.
#if defined(__x86_64__) && defined(__linux__) && defined(__has_attribute) && !defined(DRAVENA_PORTABLE)
#if __has_attribute(target_clones)
#define DRAVENA_SIMD_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
#endif
#ifndef DRAVENA_SIMD_CLONES
#define DRAVENA_SIMD_CLONES
#endif

// Clones with fused multiply-adds, for sums whose every product is a coupling
// times a spin of +-1.0: such a product is exact, so rounding once after the
// addition gives the bits of a product and a sum. (The rest of the library
// never contracts; see CMakeLists.txt.)
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(DRAVENA_PORTABLE)
#define DRAVENA_FUSED_SIGN_CLONES \
    __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"), optimize("fp-contract=fast")))
#define DRAVENA_FUSED_SIGN_INLINE __attribute__((always_inline, optimize("fp-contract=fast"))) inline
#else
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
