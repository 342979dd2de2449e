// Attention operations for AVX-512 (F and BW only): one 16-lane accumulator
// per query row, its lanes added strictly left to right.
#pragma once

#include <immintrin.h>

namespace qel::QEL_ISA_NS {
namespace {

inline __m512 load16(const float* p) { return _mm512_loadu_ps(p); }
// bf16 to f32: zero-extend each word to 32 bits and shift it to the top.
inline __m512 load16(const uint16_t* p) {
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(w), 16));
}

struct Vec {
  static constexpr uint64_t kWidth = 16;
  __m512 v;

  template <class Elem>
  static Vec load(const Elem* p) { return {load16(p)}; }
  static Vec splat(float x) { return {_mm512_set1_ps(x)}; }
  static Vec mul(Vec a, Vec b) { return {_mm512_mul_ps(a.v, b.v)}; }
  static Vec fma(Vec a, Vec b, Vec c) { return {_mm512_fmadd_ps(a.v, b.v, c.v)}; }
  void store(float* p) const { _mm512_storeu_ps(p, v); }
};

// Adds the 16 lanes of each of a, b, c, d strictly from lane 0 to lane 15;
// lane j of the result is the sum of the j-th argument. The four are
// transposed first so that one chain of 15 four-wide additions serves all.
inline __m128 sum_lanes_in_order(__m512 a, __m512 b, __m512 c, __m512 d) {
  const __m512d ab_lo = _mm512_castps_pd(_mm512_unpacklo_ps(a, b));
  const __m512d ab_hi = _mm512_castps_pd(_mm512_unpackhi_ps(a, b));
  const __m512d cd_lo = _mm512_castps_pd(_mm512_unpacklo_ps(c, d));
  const __m512d cd_hi = _mm512_castps_pd(_mm512_unpackhi_ps(c, d));
  // 128-bit lane t of col[i] holds lane 4t + i of a, b, c and d.
  const __m512 col0 = _mm512_castpd_ps(_mm512_unpacklo_pd(ab_lo, cd_lo));
  const __m512 col1 = _mm512_castpd_ps(_mm512_unpackhi_pd(ab_lo, cd_lo));
  const __m512 col2 = _mm512_castpd_ps(_mm512_unpacklo_pd(ab_hi, cd_hi));
  const __m512 col3 = _mm512_castpd_ps(_mm512_unpackhi_pd(ab_hi, cd_hi));
  __m128 s = _mm512_castps512_ps128(col0);
  s = _mm_add_ps(s, _mm512_castps512_ps128(col1));
  s = _mm_add_ps(s, _mm512_castps512_ps128(col2));
  s = _mm_add_ps(s, _mm512_castps512_ps128(col3));
  s = _mm_add_ps(s, _mm512_extractf32x4_ps(col0, 1));
  s = _mm_add_ps(s, _mm512_extractf32x4_ps(col1, 1));
  s = _mm_add_ps(s, _mm512_extractf32x4_ps(col2, 1));
  s = _mm_add_ps(s, _mm512_extractf32x4_ps(col3, 1));
  s = _mm_add_ps(s, _mm512_extractf32x4_ps(col0, 2));
  s = _mm_add_ps(s, _mm512_extractf32x4_ps(col1, 2));
  s = _mm_add_ps(s, _mm512_extractf32x4_ps(col2, 2));
  s = _mm_add_ps(s, _mm512_extractf32x4_ps(col3, 2));
  s = _mm_add_ps(s, _mm512_extractf32x4_ps(col0, 3));
  s = _mm_add_ps(s, _mm512_extractf32x4_ps(col1, 3));
  s = _mm_add_ps(s, _mm512_extractf32x4_ps(col2, 3));
  s = _mm_add_ps(s, _mm512_extractf32x4_ps(col3, 3));
  return s;
}

// Lane l of the accumulator takes elements 16b + l in increasing b.
template <int H, class Elem>
inline void dot(const float* q, uint64_t n, const Elem* k, float* s) {
  static_assert(H >= 1 && H <= 4);
  const uint64_t full = n & ~uint64_t{15};
  __m512 acc[H];
  for (int j = 0; j < H; ++j) acc[j] = _mm512_setzero_ps();
  for (uint64_t i = 0; i < full; i += 16) {
    const __m512 kv = load16(k + i);
    for (int j = 0; j < H; ++j) acc[j] = _mm512_fmadd_ps(kv, _mm512_loadu_ps(q + j * n + i), acc[j]);
  }
  // Rows beyond H repeat row 0 and are not used.
  const __m128 sums = sum_lanes_in_order(acc[0], acc[H > 1 ? 1 : 0], acc[H > 2 ? 2 : 0],
                                         acc[H > 3 ? 3 : 0]);
  float r[4];
  _mm_storeu_ps(r, sums);
  dot_tail<H>(q, n, k, full, r);
  for (int j = 0; j < H; ++j) s[j] = r[j];
}

}  // namespace
}  // namespace qel::QEL_ISA_NS
