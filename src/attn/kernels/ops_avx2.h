// Attention operations for AVX2 with FMA: two 8-lane accumulators per query
// row (elements 16b + l and 16b + 8 + l), added lane-wise and reduced by
// ((S0 + S1) + (S2 + S3)) + ((S4 + S5) + (S6 + S7)).
#pragma once

#include <immintrin.h>

#include "isa/keep_in_register.h"

namespace qel::QEL_ISA_NS {
namespace {

inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
inline __m256 load8(const uint16_t* p) {
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(w), 16));
}

struct Vec {
  static constexpr uint64_t kWidth = 8;
  __m256 v;

  template <class Elem>
  static Vec load(const Elem* p) { return {load8(p)}; }
  static Vec splat(float x) { return {_mm256_set1_ps(x)}; }
  static Vec add(Vec a, Vec b) { return {_mm256_add_ps(a.v, b.v)}; }
  // a, with the canonical NaN in every lane that holds a NaN.
  static Vec canonical(Vec a) {
    return {_mm256_blendv_ps(a.v, _mm256_set1_ps(kCanonicalNaN),
                             _mm256_cmp_ps(a.v, a.v, _CMP_UNORD_Q))};
  }
  static Vec mul(Vec a, Vec b) { return {_mm256_mul_ps(a.v, b.v)}; }
  static Vec fma(Vec a, Vec b, Vec c) { return {_mm256_fmadd_ps(a.v, b.v, c.v)}; }
  void store(float* p) const { _mm256_storeu_ps(p, v); }
};

// Two accumulators per row: four rows fill half the 16 registers.
constexpr int kDotHeads = 4;
constexpr int kTileVectors = 8;
// Four heads by two vectors of columns: per value row, two loads and four
// broadcasts feed eight multiply-adds. Eight heads by one vector take nine
// loads for eight and measured 1.1x slower in cache, though every value row
// is now widened twice for a group of eight.
constexpr int kValueHeads = 4;
template <int H>
constexpr int kDotRows = 1;

// The pairwise tree of a, b, c, d at once: lane j of the result belongs to
// the j-th argument. hadd adds neighbours, so two rounds give
// (S0 + S1) + (S2 + S3) in the low half and (S4 + S5) + (S6 + S7) in the
// high half of every row.
inline __m128 tree_sums(__m256 a, __m256 b, __m256 c, __m256 d) {
  const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
  return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
}

// bf16 key rows are widened 16 elements at a time by interleaving their
// words with zeros, one load and two operations where widening each half
// took two loads and four: the interleave works within 128-bit halves, so
// one vector holds elements 0-3 and 8-11 of the run and the other 4-7 and
// 12-15. The query rows are put in that order once per record
// (arrange_query), and the two accumulators of each row are put back in
// element order before the reduction, so every lane still takes its own
// elements in increasing order: the same sums, 1.1-1.2x faster.
template <class Elem>
constexpr bool kArrangedQuery = sizeof(Elem) == 2;

// `rows` query rows of n floats from q to out, each whole run of 16 in the
// order above, the elements past the last whole run in place.
inline void arrange_query(const float* q, uint64_t n, uint64_t rows, float* out) {
  const uint64_t full = n & ~uint64_t{15};
  for (uint64_t r = 0; r < rows; ++r, q += n, out += n) {
    for (uint64_t i = 0; i < full; i += 16) {
      const __m256 a = _mm256_loadu_ps(q + i), b = _mm256_loadu_ps(q + i + 8);
      _mm256_storeu_ps(out + i, _mm256_permute2f128_ps(a, b, 0x20));
      _mm256_storeu_ps(out + i + 8, _mm256_permute2f128_ps(a, b, 0x31));
    }
    for (uint64_t i = full; i < n; ++i) out[i] = q[i];
  }
}

// Columns 16b + l (lo) and 16b + 8 + l (hi) of a run, as the product takes
// them: in element order for f32, in the arranged order for bf16.
inline void load_run(const float* k, __m256& lo, __m256& hi) {
  lo = _mm256_loadu_ps(k);
  hi = _mm256_loadu_ps(k + 8);
}
// The words are loaded once into a register: left to itself, GCC folds the
// load into both interleaves, two loads of the same 32 bytes, and the dot
// products wait on loads (one thread, 1024 positions in cache, 8 heads of
// 128: 1.06x faster).
inline void load_run(const uint16_t* k, __m256& lo, __m256& hi) {
  __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k));
  keep_in_register(w);
  lo = _mm256_castsi256_ps(_mm256_unpacklo_epi16(_mm256_setzero_si256(), w));
  hi = _mm256_castsi256_ps(_mm256_unpackhi_epi16(_mm256_setzero_si256(), w));
}

template <int H, int P, class Elem>
[[gnu::always_inline]] inline void dot(const float* q, uint64_t n, const Elem* k, float* s,
                                       uint64_t) {
  static_assert((H == 1 || H == 2 || H == 4) && P == 1);
  const uint64_t full = n & ~uint64_t{15};
  __m256 lo[H], hi[H];
#pragma GCC unroll 4
  for (int j = 0; j < H; ++j) lo[j] = hi[j] = _mm256_setzero_ps();
  for (uint64_t i = 0; i < full; i += 16) {
    __m256 k0, k1;
    load_run(k + i, k0, k1);
#pragma GCC unroll 4
    for (int j = 0; j < H; ++j) {
      lo[j] = _mm256_fmadd_ps(k0, _mm256_loadu_ps(q + j * n + i), lo[j]);
      hi[j] = _mm256_fmadd_ps(k1, _mm256_loadu_ps(q + j * n + i + 8), hi[j]);
    }
  }
  if constexpr (kArrangedQuery<Elem>) {
#pragma GCC unroll 4
    for (int j = 0; j < H; ++j) {
      const __m256 a = lo[j], b = hi[j];
      lo[j] = _mm256_permute2f128_ps(a, b, 0x20);
      hi[j] = _mm256_permute2f128_ps(a, b, 0x31);
    }
  }
  __m256 lanes[4];
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const int row = j < H ? j : 0;  // rows beyond H repeat row 0 and are not used
    lanes[j] = _mm256_add_ps(lo[row], hi[row]);
  }
  float r[4];
  _mm_storeu_ps(r, tree_sums(lanes[0], lanes[1], lanes[2], lanes[3]));
  dot_tail<H>(q, n, k, full, r);
#pragma GCC unroll 4
  for (int j = 0; j < H; ++j) s[j] = r[j];
}

}  // namespace
}  // namespace qel::QEL_ISA_NS
