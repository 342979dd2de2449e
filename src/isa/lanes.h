// The 16-lane vocabulary of the kernels, one type per instruction-set level.
//
// This header is included only by translation units under src/*/kernels/,
// which the build compiles three times: with QEL_ISA_NS=avx512 and the
// AVX-512 flags, QEL_ISA_NS=avx2 with the AVX2 and FMA flags, and
// QEL_ISA_NS=portable with the baseline flags. Everything such a unit defines
// must sit in namespace qel::QEL_ISA_NS: an inline function or template
// instantiated under two sets of flags is one symbol to the linker, which
// would keep one copy and could run AVX-512 code on a processor without it.
// For the same reason these units use no standard-library templates.
//
// Lane k of a Lanes16 always holds column k mod 16 of a row; the operations
// below are the same arithmetic at every level, so a kernel written once
// against them gives bit-identical results everywhere.
#pragma once

#if !defined(QEL_ISA_NS) || !defined(QEL_ISA_LEVEL)
#error "kernel units are compiled once per level with QEL_ISA_NS and QEL_ISA_LEVEL"
#endif

#if QEL_ISA_LEVEL == 0
#include "isa/lanes_avx512.h"
#elif QEL_ISA_LEVEL == 1
#include "isa/lanes_avx2.h"
#else
#include "isa/lanes_portable.h"
#endif

namespace qel::QEL_ISA_NS {

// Lane k holding column k of its run of 16: inputs and accumulators in this
// order need no rearranging. A decoder with a lane order of its own offers
// the same two functions, arrange (element order to its own) and restore.
struct ElementOrder {
  static Lanes16 arrange(Lanes16 v) { return v; }
  static Lanes16 restore(Lanes16 v) { return v; }
};

#if QEL_ISA_LEVEL == 1
// In each half of 8 lanes the even columns of the half first, then the odd
// ones: 0 2 4 6 1 3 5 7 | 8 10 12 14 9 11 13 15. The order that byte
// interleaves inside 128-bit lanes give when even and odd columns come from
// the two halves of a register.
struct EvensFirstOrder {
  static Lanes16 arrange(Lanes16 x) {
    const __m256i to = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    return {_mm256_permutevar8x32_ps(x.lo, to), _mm256_permutevar8x32_ps(x.hi, to)};
  }
  static Lanes16 restore(Lanes16 a) {
    const __m256i back = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    return {_mm256_permutevar8x32_ps(a.lo, back), _mm256_permutevar8x32_ps(a.hi, back)};
  }
};

// The even columns of the run in the low 8 lanes, the odd ones in the high
// 8: 0 2 4 ... 14 | 1 3 5 ... 15. The order in which 16 bf16 words read as
// eight 32-bit lanes widen with one shift (the even words) and one mask
// (the odd ones), with no shuffle.
struct EvenOddOrder {
  static Lanes16 arrange(Lanes16 x) {
    const Lanes16 e = EvensFirstOrder::arrange(x);  // 0 2 4 6 1 3 5 7 | 8 10 12 14 9 11 13 15
    return {_mm256_permute2f128_ps(e.lo, e.hi, 0x20), _mm256_permute2f128_ps(e.lo, e.hi, 0x31)};
  }
  static Lanes16 restore(Lanes16 a) {
    return EvensFirstOrder::restore(
        {_mm256_permute2f128_ps(a.lo, a.hi, 0x20), _mm256_permute2f128_ps(a.lo, a.hi, 0x31)});
  }
};
#endif

}  // namespace qel::QEL_ISA_NS
