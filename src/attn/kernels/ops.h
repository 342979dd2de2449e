// The per-level operations of the attention chunk kernel. Included only by
// kernels/chunk.cpp, once per level (see isa/lanes.h for why everything sits
// in namespace qel::QEL_ISA_NS and uses no standard-library templates).
//
// Each level offers:
//   Vec              element-wise vectors of kWidth floats: load (f32, or bf16
//                    widened exactly), splat, mul, fma (one rounding), store;
//   dot<H>(q, n, k, s)  s[j] = dot(q + j * n, k) for H <= 4 query rows, one
//                    load of k serving every row, in the level's summation
//                    order.
// Element-wise work gives the same bits at every width; only the dot
// products differ between levels.
#pragma once

#if !defined(QEL_ISA_NS) || !defined(QEL_ISA_LEVEL)
#error "kernel units are compiled once per level with QEL_ISA_NS and QEL_ISA_LEVEL"
#endif

#include <math.h>

#include <cstdint>
#include <cstring>

namespace qel::QEL_ISA_NS {
namespace {

inline float widen(float x) { return x; }
inline float widen(uint16_t w) {
  const uint32_t bits = static_cast<uint32_t>(w) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The dot product's tail past the last whole 16-element block: fused
// multiply-adds in increasing order onto the reduced sums.
template <int H, class Elem>
inline void dot_tail(const float* q, uint64_t n, const Elem* k, uint64_t from, float* s) {
  for (uint64_t i = from; i < n; ++i) {
    const float kf = widen(k[i]);
    for (int j = 0; j < H; ++j) s[j] = fmaf(kf, q[j * n + i], s[j]);
  }
}

}  // namespace
}  // namespace qel::QEL_ISA_NS

#if QEL_ISA_LEVEL == 0
#include "attn/kernels/ops_avx512.h"
#elif QEL_ISA_LEVEL == 1
#include "attn/kernels/ops_avx2.h"
#else
#include "attn/kernels/ops_portable.h"
#endif
