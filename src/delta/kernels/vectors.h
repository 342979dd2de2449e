// The vectors of the delta step: one float, four floats (SSE, the baseline)
// and, at the AVX2 and AVX-512 levels, eight floats (AVX2). Each offers the
// same few operations, every one of them a single IEEE operation per lane
// (no fused multiply-add), so a loop written once over a vector type gives
// the same bits whichever width runs which elements.
//
// Included only by the delta kernel unit, which the build compiles once per
// level: everything here lives in namespace qel::QEL_ISA_NS (see
// isa/lanes.h for why).
#pragma once

#if !defined(QEL_ISA_NS) || !defined(QEL_ISA_LEVEL)
#error "kernel units are compiled once per level with QEL_ISA_NS and QEL_ISA_LEVEL"
#endif

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "frame/nan.h"

namespace qel::QEL_ISA_NS {

// Two's-complement bit tricks of the SiLU exponential: w holds a whole number
// n in its low mantissa bits (w = 1.5 * 2^23 + n); these give 2^m and
// 2^(n - m) with m = n >> 1 (arithmetic), each made by placing the exponent
// plus 127 in the exponent field of a float with zero mantissa.
inline constexpr uint32_t kRoundBits = 0x4B400000u;  // 12582912.0f

struct F1 {
  float v;
  static constexpr int kWidth = 1;

  static F1 load(const float* p) { return {*p}; }
  void store(float* p) const { *p = v; }
  static F1 set(float x) { return {x}; }

  friend F1 operator+(F1 a, F1 b) { return {a.v + b.v}; }
  friend F1 operator-(F1 a, F1 b) { return {a.v - b.v}; }
  friend F1 operator*(F1 a, F1 b) { return {a.v * b.v}; }
  friend F1 operator/(F1 a, F1 b) { return {a.v / b.v}; }
  // The SSE rules: the second operand when the comparison is false (NaN).
  static F1 min(F1 a, F1 b) { return {a.v < b.v ? a.v : b.v}; }
  static F1 max(F1 a, F1 b) { return {a.v > b.v ? a.v : b.v}; }
  static F1 negate(F1 a) { return {-a.v}; }
  // x where y is not below `limit`, +0 where it is.
  static F1 zero_where_below(F1 x, F1 y, float limit) { return {y.v < limit ? 0.0f : x.v}; }
  // a, with any NaN replaced by the library's one NaN (frame/nan.h); and
  // whether a holds a NaN.
  static F1 canonical(F1 a) { return {a.v != a.v ? kCanonicalNaN : a.v}; }
  static bool any_nan(F1 a) { return a.v != a.v; }

  // The four-slot windows (or taps) of kWidth consecutive channels, slot by
  // slot: s[j] holds slot j of every channel.
  static void load_windows4(const float* p, F1* s) {
    for (int j = 0; j < 4; ++j) s[j].v = p[j];
  }
  static void store_windows4(float* p, const F1* s) {
    for (int j = 0; j < 4; ++j) p[j] = s[j].v;
  }

  static void pow2_halves(F1 w, F1* lo, F1* hi) {
    uint32_t bits;
    std::memcpy(&bits, &w.v, sizeof bits);
    const int32_t n = static_cast<int32_t>(bits - kRoundBits);
    const int32_t m = n >> 1;
    const uint32_t lo_bits = static_cast<uint32_t>(m + 127) << 23;
    const uint32_t hi_bits = static_cast<uint32_t>(n - m + 127) << 23;
    std::memcpy(&lo->v, &lo_bits, sizeof lo_bits);
    std::memcpy(&hi->v, &hi_bits, sizeof hi_bits);
  }
};

struct F4 {
  __m128 v;
  static constexpr int kWidth = 4;

  static F4 load(const float* p) { return {_mm_loadu_ps(p)}; }
  void store(float* p) const { _mm_storeu_ps(p, v); }
  static F4 set(float x) { return {_mm_set1_ps(x)}; }

  friend F4 operator+(F4 a, F4 b) { return {_mm_add_ps(a.v, b.v)}; }
  friend F4 operator-(F4 a, F4 b) { return {_mm_sub_ps(a.v, b.v)}; }
  friend F4 operator*(F4 a, F4 b) { return {_mm_mul_ps(a.v, b.v)}; }
  friend F4 operator/(F4 a, F4 b) { return {_mm_div_ps(a.v, b.v)}; }
  static F4 min(F4 a, F4 b) { return {_mm_min_ps(a.v, b.v)}; }
  static F4 max(F4 a, F4 b) { return {_mm_max_ps(a.v, b.v)}; }
  static F4 negate(F4 a) { return {_mm_xor_ps(a.v, _mm_set1_ps(-0.0f))}; }
  static F4 zero_where_below(F4 x, F4 y, float limit) {
    return {_mm_andnot_ps(_mm_cmplt_ps(y.v, _mm_set1_ps(limit)), x.v)};
  }
  static F4 canonical(F4 a) {
    const __m128 nan = _mm_cmpunord_ps(a.v, a.v);
    return {_mm_or_ps(_mm_andnot_ps(nan, a.v), _mm_and_ps(nan, _mm_set1_ps(kCanonicalNaN)))};
  }
  static bool any_nan(F4 a) { return _mm_movemask_ps(_mm_cmpunord_ps(a.v, a.v)) != 0; }

  static void load_windows4(const float* p, F4* s) {
    __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4), c = _mm_loadu_ps(p + 8),
           d = _mm_loadu_ps(p + 12);
    _MM_TRANSPOSE4_PS(a, b, c, d);
    s[0].v = a;
    s[1].v = b;
    s[2].v = c;
    s[3].v = d;
  }
  static void store_windows4(float* p, const F4* s) {
    __m128 a = s[0].v, b = s[1].v, c = s[2].v, d = s[3].v;
    _MM_TRANSPOSE4_PS(a, b, c, d);
    _mm_storeu_ps(p, a);
    _mm_storeu_ps(p + 4, b);
    _mm_storeu_ps(p + 8, c);
    _mm_storeu_ps(p + 12, d);
  }

  static void pow2_halves(F4 w, F4* lo, F4* hi) {
    const __m128i n = _mm_sub_epi32(_mm_castps_si128(w.v), _mm_set1_epi32(kRoundBits));
    const __m128i m = _mm_srai_epi32(n, 1);
    const __m128i bias = _mm_set1_epi32(127);
    lo->v = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(m, bias), 23));
    hi->v = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(_mm_sub_epi32(n, m), bias), 23));
  }
};

#if QEL_ISA_LEVEL <= 1
struct F8 {
  __m256 v;
  static constexpr int kWidth = 8;

  static F8 load(const float* p) { return {_mm256_loadu_ps(p)}; }
  void store(float* p) const { _mm256_storeu_ps(p, v); }
  static F8 set(float x) { return {_mm256_set1_ps(x)}; }

  friend F8 operator+(F8 a, F8 b) { return {_mm256_add_ps(a.v, b.v)}; }
  friend F8 operator-(F8 a, F8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
  friend F8 operator*(F8 a, F8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
  friend F8 operator/(F8 a, F8 b) { return {_mm256_div_ps(a.v, b.v)}; }
  static F8 min(F8 a, F8 b) { return {_mm256_min_ps(a.v, b.v)}; }
  static F8 max(F8 a, F8 b) { return {_mm256_max_ps(a.v, b.v)}; }
  static F8 negate(F8 a) { return {_mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f))}; }
  static F8 zero_where_below(F8 x, F8 y, float limit) {
    return {_mm256_andnot_ps(_mm256_cmp_ps(y.v, _mm256_set1_ps(limit), _CMP_LT_OQ), x.v)};
  }
  static F8 canonical(F8 a) {
    return {_mm256_blendv_ps(a.v, _mm256_set1_ps(kCanonicalNaN),
                             _mm256_cmp_ps(a.v, a.v, _CMP_UNORD_Q))};
  }
  static bool any_nan(F8 a) {
    return _mm256_movemask_ps(_mm256_cmp_ps(a.v, a.v, _CMP_UNORD_Q)) != 0;
  }

  // Channels c and c + 4 share a register (low and high half), so that the
  // in-lane 4 x 4 transpose leaves the eight channels in order.
  static void load_windows4(const float* p, F8* s) {
    __m256 r[4];
    for (int i = 0; i < 4; ++i) {
      r[i] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 4 * i)),
                                  _mm_loadu_ps(p + 16 + 4 * i), 1);
    }
    transpose4(r);
    for (int j = 0; j < 4; ++j) s[j].v = r[j];
  }
  static void store_windows4(float* p, const F8* s) {
    __m256 r[4] = {s[0].v, s[1].v, s[2].v, s[3].v};
    transpose4(r);
    for (int i = 0; i < 4; ++i) {
      _mm_storeu_ps(p + 4 * i, _mm256_castps256_ps128(r[i]));
      _mm_storeu_ps(p + 16 + 4 * i, _mm256_extractf128_ps(r[i], 1));
    }
  }
  // The 4 x 4 transpose within each 128-bit half.
  static void transpose4(__m256* r) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    r[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    r[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    r[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    r[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  }

  static void pow2_halves(F8 w, F8* lo, F8* hi) {
    const __m256i n = _mm256_sub_epi32(_mm256_castps_si256(w.v), _mm256_set1_epi32(kRoundBits));
    const __m256i m = _mm256_srai_epi32(n, 1);
    const __m256i bias = _mm256_set1_epi32(127);
    lo->v = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(m, bias), 23));
    hi->v =
        _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(n, m), bias), 23));
  }
};
using Wide = F8;  // the AVX2 path, taken at the AVX2 and AVX-512 levels
#else
using Wide = F4;  // the portable path
#endif

// body(V{}, i) over [0, n): the widest vectors first, then (on the AVX2
// path) one of four, then single elements.
template <class Body>
inline void for_spans(uint64_t n, const Body& body) {
  uint64_t i = 0;
  for (; i + Wide::kWidth <= n; i += Wide::kWidth) body(Wide{}, i);
  if constexpr (Wide::kWidth > 4) {
    if (i + 4 <= n) {
      body(F4{}, i);
      i += 4;
    }
  }
  for (; i < n; ++i) body(F1{}, i);
}

}  // namespace qel::QEL_ISA_NS
