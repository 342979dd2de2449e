// The per-level operations of the attention chunk kernel. Included only by
// kernels/chunk.cpp, once per level (see isa/lanes.h for why everything sits
// in namespace qel::QEL_ISA_NS and uses no standard-library templates).
//
// Each level offers:
//   Vec        element-wise vectors of kWidth floats: loads (f32, or bf16
//              widened exactly), store, splat, add, mul, fma (one rounding),
//              canonical (every NaN lane made the canonical NaN);
//   dot<H, P>  s[p * stride + j] = dot(q + j * n, k + p * n) for H query rows
//              (H <= kDotHeads) and P = kDotRows<H> key rows, one load of each
//              key block serving every query row, in the level's summation
//              order;
//   kArrangedQuery<Elem>, arrange_query  whether dot takes the query rows
//              of a record rearranged within each run of 16 (for the key
//              element type Elem), and the rearrangement;
//   kTileVectors  accumulator vectors the value pass keeps in registers;
//   kValueHeads   query heads (4 or 8) one value pass serves.
// HeadVec (eight floats; one at the portable level) and HeadOne serve the
// short per-head passes: arithmetic, and comparisons as masks to select by.
// Element-wise work gives the same bits at every width; only the dot
// products differ between levels.
#pragma once

#if !defined(QEL_ISA_NS) || !defined(QEL_ISA_LEVEL)
#error "kernel units are compiled once per level with QEL_ISA_NS and QEL_ISA_LEVEL"
#endif

#include <math.h>

#if QEL_ISA_LEVEL <= 1
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>

#include "frame/memory.h"
#include "frame/nan.h"
#include "isa/scalar_fma.h"

namespace qel::QEL_ISA_NS {
namespace {

// A heap working buffer of the kernels, released on every way out (kept in
// the level's namespace rather than a shared template: see isa/lanes.h).
struct HeapFloats {
  float* p = nullptr;
  ~HeapFloats() { release(p); }
};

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
#pragma GCC unroll 8
    for (int j = 0; j < H; ++j) s[j] = fma1(kf, q[j * n + i], s[j]);
  }
}

// One float of the per-head passes; a mask is the float whose bits are all
// ones, or zero.
struct HeadOne {
  static constexpr uint64_t kWidth = 1;
  float v;
  static HeadOne load(const float* p) { return {*p}; }
  static HeadOne splat(float x) { return {x}; }
  static HeadOne add(HeadOne a, HeadOne b) { return {a.v + b.v}; }
  static HeadOne sub(HeadOne a, HeadOne b) { return {a.v - b.v}; }
  static HeadOne mul(HeadOne a, HeadOne b) { return {a.v * b.v}; }
  // The mask of a > b (clear where either is NaN).
  static HeadOne greater(HeadOne a, HeadOne b) { return {a.v > b.v ? all_ones() : 0.0f}; }
  // a where `mask` is set, else b.
  static HeadOne select(HeadOne mask, HeadOne a, HeadOne b) { return is_set(mask) ? a : b; }
  static bool any(HeadOne mask) { return is_set(mask); }
  void store(float* p) const { *p = v; }

 private:
  static float all_ones() {
    const uint32_t ones = ~0u;
    float f;
    std::memcpy(&f, &ones, sizeof f);
    return f;
  }
  static bool is_set(HeadOne mask) {
    uint32_t b;
    std::memcpy(&b, &mask.v, sizeof b);
    return b != 0;
  }
};

#if QEL_ISA_LEVEL <= 1
// Eight heads at a time, the same operations lane by lane.
struct HeadVec {
  static constexpr uint64_t kWidth = 8;
  __m256 v;
  static HeadVec load(const float* p) { return {_mm256_loadu_ps(p)}; }
  static HeadVec splat(float x) { return {_mm256_set1_ps(x)}; }
  static HeadVec add(HeadVec a, HeadVec b) { return {_mm256_add_ps(a.v, b.v)}; }
  static HeadVec sub(HeadVec a, HeadVec b) { return {_mm256_sub_ps(a.v, b.v)}; }
  static HeadVec mul(HeadVec a, HeadVec b) { return {_mm256_mul_ps(a.v, b.v)}; }
  static HeadVec greater(HeadVec a, HeadVec b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)}; }
  static HeadVec select(HeadVec mask, HeadVec a, HeadVec b) {
    return {_mm256_blendv_ps(b.v, a.v, mask.v)};
  }
  static bool any(HeadVec mask) { return _mm256_movemask_ps(mask.v) != 0; }
  void store(float* p) const { _mm256_storeu_ps(p, v); }
};
#else
using HeadVec = HeadOne;
#endif

}  // namespace
}  // namespace qel::QEL_ISA_NS

#if QEL_ISA_LEVEL == 0
#include "attn/kernels/ops_avx512.h"
#elif QEL_ISA_LEVEL == 1
#include "attn/kernels/ops_avx2.h"
#else
#include "attn/kernels/ops_portable.h"
#endif
