// One fused multiply-add on single floats inside a kernel unit: the FMA
// instruction at the AVX levels, fmaf_exact (one rounding on every C
// runtime) at the portable level.
#pragma once

#if !defined(QEL_ISA_NS) || !defined(QEL_ISA_LEVEL)
#error "kernel units are compiled once per level with QEL_ISA_NS and QEL_ISA_LEVEL"
#endif

#include "frame/fma.h"

namespace qel::QEL_ISA_NS {

inline float fma1(float a, float b, float c) {
#if QEL_ISA_LEVEL == 3
  return qel::fmaf_exact(a, b, c);
#else
  return __builtin_fmaf(a, b, c);
#endif
}

}  // namespace qel::QEL_ISA_NS
