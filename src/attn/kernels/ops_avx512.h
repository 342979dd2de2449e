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
  static Vec add(Vec a, Vec b) { return {_mm512_add_ps(a.v, b.v)}; }
  // a, with the canonical NaN in every lane that holds a NaN.
  static Vec canonical(Vec a) {
    return {_mm512_mask_blend_ps(_mm512_cmp_ps_mask(a.v, a.v, _CMP_UNORD_Q), a.v,
                                 _mm512_set1_ps(kCanonicalNaN))};
  }
  static Vec mul(Vec a, Vec b) { return {_mm512_mul_ps(a.v, b.v)}; }
  static Vec fma(Vec a, Vec b, Vec c) { return {_mm512_fmadd_ps(a.v, b.v, c.v)}; }
  void store(float* p) const { _mm512_storeu_ps(p, v); }
};

// Four query rows against four key rows: sixteen dot products share one
// transpose and one chain of additions, and each block of a query row or a
// key row is loaded once for four multiply-adds, eight loads for sixteen.
// Eight query rows against two key rows take eighteen (the query blocks are
// folded into the multiply-adds, once per key row): 1.25x slower in cache.
constexpr int kDotHeads = 4;
constexpr int kValueHeads = 8;
constexpr int kTileVectors = 16;
// The dot products take the query rows as they are.
template <class Elem>
constexpr bool kArrangedQuery = false;
inline void arrange_query(const float*, uint64_t, uint64_t, float*) {}
// Key rows one dot call takes for H query rows.
template <int H>
constexpr int kDotRows = H == 4 ? 4 : 1;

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

// The same for sixteen accumulators: a full 16 x 16 transpose (pairs of
// rows, then quadruples, then 128-bit lanes) gives one vector per lane
// index, and fifteen additions in lane order give lane d = the sum of a[d].
inline __m512 sum_lanes_in_order(const __m512 (&a)[16]) {
  __m512 t[16], u[16];
  for (int r = 0; r < 16; r += 2) {
    t[r] = _mm512_unpacklo_ps(a[r], a[r + 1]);
    t[r + 1] = _mm512_unpackhi_ps(a[r], a[r + 1]);
  }
  // u[4g + i]: 128-bit lane k holds column 4k + i of rows 4g .. 4g + 3.
  for (int g = 0; g < 4; ++g) {
    const __m512d lo01 = _mm512_castps_pd(t[4 * g]), hi01 = _mm512_castps_pd(t[4 * g + 1]);
    const __m512d lo23 = _mm512_castps_pd(t[4 * g + 2]), hi23 = _mm512_castps_pd(t[4 * g + 3]);
    u[4 * g] = _mm512_castpd_ps(_mm512_unpacklo_pd(lo01, lo23));
    u[4 * g + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(lo01, lo23));
    u[4 * g + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(hi01, hi23));
    u[4 * g + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(hi01, hi23));
  }
  // col[c]: column c of all sixteen rows, c = 4k + i.
  __m512 col[16];
  for (int i = 0; i < 4; ++i) {
    const __m512 lo01 = _mm512_shuffle_f32x4(u[i], u[4 + i], 0x44);       // lanes 0 1 of g 0, 1
    const __m512 hi01 = _mm512_shuffle_f32x4(u[i], u[4 + i], 0xEE);       // lanes 2 3 of g 0, 1
    const __m512 lo23 = _mm512_shuffle_f32x4(u[8 + i], u[12 + i], 0x44);  // lanes 0 1 of g 2, 3
    const __m512 hi23 = _mm512_shuffle_f32x4(u[8 + i], u[12 + i], 0xEE);  // lanes 2 3 of g 2, 3
    col[i] = _mm512_shuffle_f32x4(lo01, lo23, 0x88);
    col[4 + i] = _mm512_shuffle_f32x4(lo01, lo23, 0xDD);
    col[8 + i] = _mm512_shuffle_f32x4(hi01, hi23, 0x88);
    col[12 + i] = _mm512_shuffle_f32x4(hi01, hi23, 0xDD);
  }
  __m512 s = col[0];
  for (int c = 1; c < 16; ++c) s = _mm512_add_ps(s, col[c]);
  return s;
}

// Dot products of H query rows with P consecutive key rows (k, k + n, ...):
// s[p * s_stride + j] = dot(q + j * n, k + p * n). Lane l of each
// accumulator takes elements 16b + l in increasing b.
template <int H, int P, class Elem>
[[gnu::always_inline]] inline void dot(const float* q, uint64_t n, const Elem* k, float* s,
                                       uint64_t s_stride) {
  static_assert((H == 1 || H == 2 || H == 4) && (P == 1 || H * P == 16));
  const uint64_t full = n & ~uint64_t{15};
  __m512 acc[H * P];
#pragma GCC unroll 16
  for (int d = 0; d < H * P; ++d) acc[d] = _mm512_setzero_ps();
  for (uint64_t i = 0; i < full; i += 16) {
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      const __m512 kv = load16(k + p * n + i);
#pragma GCC unroll 8
      for (int j = 0; j < H; ++j) {
        acc[p * H + j] = _mm512_fmadd_ps(kv, _mm512_loadu_ps(q + j * n + i), acc[p * H + j]);
      }
    }
  }
  float r[H * P < 4 ? 4 : H * P];
  if constexpr (H * P == 16) {
    _mm512_storeu_ps(r, sum_lanes_in_order(acc));
  } else {
    // Rows beyond H repeat row 0 and are not used.
    _mm_storeu_ps(r, sum_lanes_in_order(acc[0], acc[H > 1 ? 1 : 0], acc[H > 2 ? 2 : 0],
                                        acc[H > 3 ? 3 : 0]));
  }
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p) {
    dot_tail<H>(q, n, k + p * n, full, r + p * H);
#pragma GCC unroll 8
    for (int j = 0; j < H; ++j) s[p * s_stride + j] = r[p * H + j];
  }
}

}  // namespace
}  // namespace qel::QEL_ISA_NS
