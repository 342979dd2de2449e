// The vectors of the sampler's whole-row passes, one set per level: kWidth
// floats (4 with the x86-64 baseline's SSE2, 8 with AVX2, 16 with AVX-512),
// 32-bit integers of the same width, masks, and 64-bit lanes for the noise
// hash. Every pass built on them computes, lane by lane, the operations of
// the scalar rules, so its result does not depend on the width.
//
// Included by kernel units only, inside qel::QEL_ISA_NS (see isa/lanes.h).
#pragma once

#if !defined(QEL_ISA_NS) || !defined(QEL_ISA_LEVEL)
#error "kernel units are compiled once per level with QEL_ISA_NS and QEL_ISA_LEVEL"
#endif

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "isa/keep_in_register.h"

#if QEL_ISA_LEVEL == 0
#include "isa/mask_avx512.h"
#endif

namespace qel::QEL_ISA_NS {
namespace {

#if QEL_ISA_LEVEL == 0
constexpr uint64_t kWidth = 16;
using F = __m512;
using I = __m512i;
using Q = __m512i;   // 8 lanes of 64 bits
using M = __mmask16;  // lane l is bit l

inline F load(const float* p) { return _mm512_loadu_ps(p); }
inline F splat(float x) { return _mm512_set1_ps(x); }
inline F add(F a, F b) { return _mm512_add_ps(a, b); }
inline F sub(F a, F b) { return _mm512_sub_ps(a, b); }
inline F mul(F a, F b) { return _mm512_mul_ps(a, b); }
// a > b ? a : b, so a NaN in a gives b.
inline F max(F a, F b) { return _mm512_max_ps(a, b); }
inline void store(float* p, F v) { _mm512_storeu_ps(p, v); }
inline M greater(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
inline M greater_equal(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
inline M less_equal(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
inline M equal(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
inline M not_greater(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_NGT_UQ); }
inline M unordered(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_UNORD_Q); }
inline M both(M a, M b) { return a & b; }
inline uint32_t bits(M m) { return mask_bits(m); }

inline I splat_i(int32_t x) { return _mm512_set1_epi32(x); }
inline I add_i(I a, I b) { return _mm512_add_epi32(a, b); }
inline I sub_i(I a, I b) { return _mm512_sub_epi32(a, b); }
inline I and_i(I a, I b) { return _mm512_and_si512(a, b); }
inline I xor_i(I a, I b) { return _mm512_xor_si512(a, b); }
inline I shift_right_arith(I a, int n) { return _mm512_srai_epi32(a, n); }
inline I shift_right(I a, int n) { return _mm512_srli_epi32(a, n); }
inline I shift_left(I a, int n) { return _mm512_slli_epi32(a, n); }
inline M greater_i(I a, I b) { return _mm512_cmpgt_epi32_mask(a, b); }
inline I bits_of(F v) { return _mm512_castps_si512(v); }
inline F float_of(I v) { return _mm512_castsi512_ps(v); }
inline F to_float(I v) { return _mm512_cvtepi32_ps(v); }
inline I truncate(F v) { return _mm512_cvttps_epi32(v); }
inline F round_up(F v) { return _mm512_roundscale_ps(v, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC); }
// The lanes of `mask`, zero elsewhere.
inline I keep(M mask, I v) { return _mm512_maskz_mov_epi32(mask, v); }
// v minus 1 in the lanes of `mask`.
inline I decrement(M mask, I v) { return _mm512_mask_sub_epi32(v, mask, v, _mm512_set1_epi32(1)); }
inline I lane_numbers() {
  return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
// Stores the lanes of `mask` of w, in lane order, at w_out; up to kWidth
// elements may be written. Returns how many lanes were kept.
inline uint32_t compress(uint32_t mask, I w, uint32_t* w_out) {
  _mm512_storeu_si512(w_out, _mm512_maskz_compress_epi32(static_cast<__mmask16>(mask), w));
  return static_cast<uint32_t>(__builtin_popcount(mask));
}
// The same for the lanes of w and of v, at w_out and v_out.
inline uint32_t compress(uint32_t mask, I w, F v, uint32_t* w_out, float* v_out) {
  const auto lanes = static_cast<__mmask16>(mask);
  _mm512_storeu_si512(w_out, _mm512_maskz_compress_epi32(lanes, w));
  _mm512_storeu_ps(v_out, _mm512_maskz_compress_ps(lanes, v));
  return static_cast<uint32_t>(__builtin_popcount(mask));
}
inline I load_i(const uint32_t* p) { return _mm512_loadu_si512(p); }
// The lanes of w widened to 64 bits, in the two halves pack_q takes apart.
inline Q widen_low(I w) { return _mm512_unpacklo_epi32(w, _mm512_setzero_si512()); }
inline Q widen_high(I w) { return _mm512_unpackhi_epi32(w, _mm512_setzero_si512()); }
inline void store_i(uint32_t* p, I v) { _mm512_storeu_si512(p, v); }

inline Q splat_q(uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
inline Q load_q(const uint64_t* p) { return _mm512_loadu_si512(p); }
inline Q add_q(Q a, Q b) { return _mm512_add_epi64(a, b); }
inline Q xor_q(Q a, Q b) { return _mm512_xor_si512(a, b); }
inline Q shift_right_q(Q a, int n) { return _mm512_srli_epi64(a, n); }
inline Q shift_left_q(Q a, int n) { return _mm512_slli_epi64(a, n); }
// The products of the low 32 bits of each 64-bit lane, 64 bits wide.
inline Q mul_low_q(Q a, Q b) { return _mm512_mul_epu32(a, b); }
// The low 32 bits of a's and b's 64-bit lanes, interleaved two by two:
// a0 a1 b0 b1 a2 a3 b2 b3 ...
inline I pack_q(Q a, Q b) {
  return _mm512_castps_si512(_mm512_shuffle_ps(_mm512_castsi512_ps(a), _mm512_castsi512_ps(b), 0x88));
}
// The high 32 bits of the same lanes, in the same order.
inline I pack_high_q(Q a, Q b) {
  return _mm512_castps_si512(_mm512_shuffle_ps(_mm512_castsi512_ps(a), _mm512_castsi512_ps(b), 0xDD));
}
// The low and the high 32 bits of the unsigned 64-bit products of the lanes.
inline I mul_i(I a, I b) { return _mm512_mullo_epi32(a, b); }
inline I mul_high_u(I a, I b) {
  const I even = _mm512_srli_epi64(_mm512_mul_epu32(a, b), 32);
  const I odd = _mm512_mul_epu32(_mm512_srli_epi64(a, 32), _mm512_srli_epi64(b, 32));
  return _mm512_mask_blend_epi32(0xAAAA, even, odd);
}

#elif QEL_ISA_LEVEL == 1
constexpr uint64_t kWidth = 8;
using F = __m256;
using I = __m256i;
using Q = __m256i;
using M = __m256;  // all ones in a lane, or zero

inline F load(const float* p) { return _mm256_loadu_ps(p); }
inline F splat(float x) { return _mm256_set1_ps(x); }
inline F add(F a, F b) { return _mm256_add_ps(a, b); }
inline F sub(F a, F b) { return _mm256_sub_ps(a, b); }
inline F mul(F a, F b) { return _mm256_mul_ps(a, b); }
inline F max(F a, F b) { return _mm256_max_ps(a, b); }
inline void store(float* p, F v) { _mm256_storeu_ps(p, v); }
inline M greater(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
inline M greater_equal(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
inline M less_equal(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
inline M equal(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
inline M not_greater(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_NGT_UQ); }
inline M unordered(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_UNORD_Q); }
inline M both(M a, M b) { return _mm256_and_ps(a, b); }
inline uint32_t bits(M m) { return static_cast<uint32_t>(_mm256_movemask_ps(m)); }

inline I splat_i(int32_t x) { return _mm256_set1_epi32(x); }
inline I add_i(I a, I b) { return _mm256_add_epi32(a, b); }
inline I sub_i(I a, I b) { return _mm256_sub_epi32(a, b); }
inline I and_i(I a, I b) { return _mm256_and_si256(a, b); }
inline I xor_i(I a, I b) { return _mm256_xor_si256(a, b); }
inline I shift_right_arith(I a, int n) { return _mm256_srai_epi32(a, n); }
inline I shift_right(I a, int n) { return _mm256_srli_epi32(a, n); }
inline I shift_left(I a, int n) { return _mm256_slli_epi32(a, n); }
inline M greater_i(I a, I b) { return _mm256_castsi256_ps(_mm256_cmpgt_epi32(a, b)); }
inline I bits_of(F v) { return _mm256_castps_si256(v); }
inline F float_of(I v) { return _mm256_castsi256_ps(v); }
inline F to_float(I v) { return _mm256_cvtepi32_ps(v); }
inline I truncate(F v) { return _mm256_cvttps_epi32(v); }
inline F round_up(F v) { return _mm256_round_ps(v, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC); }
inline I keep(M mask, I v) { return _mm256_and_si256(_mm256_castps_si256(mask), v); }
// All ones is -1: adding the mask subtracts 1 where it is set.
inline I decrement(M mask, I v) { return _mm256_add_epi32(v, _mm256_castps_si256(mask)); }
inline void store_i(uint32_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

inline Q splat_q(uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
inline Q load_q(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline Q add_q(Q a, Q b) { return _mm256_add_epi64(a, b); }
inline Q xor_q(Q a, Q b) { return _mm256_xor_si256(a, b); }
inline Q shift_right_q(Q a, int n) { return _mm256_srli_epi64(a, n); }
inline Q shift_left_q(Q a, int n) { return _mm256_slli_epi64(a, n); }
inline Q mul_low_q(Q a, Q b) { return _mm256_mul_epu32(a, b); }
inline I pack_q(Q a, Q b) {
  return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0x88));
}
inline I pack_high_q(Q a, Q b) {
  return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0xDD));
}
inline I mul_i(I a, I b) { return _mm256_mullo_epi32(a, b); }
inline I mul_high_u(I a, I b) {
  const I even = _mm256_srli_epi64(_mm256_mul_epu32(a, b), 32);
  const I odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  return _mm256_blend_epi32(even, odd, 0xAA);
}

inline I load_i(const uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline I lane_numbers() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
// The lanes of w widened to 64 bits, in the two halves pack_q takes apart.
inline Q widen_low(I w) { return _mm256_unpacklo_epi32(w, _mm256_setzero_si256()); }
inline Q widen_high(I w) { return _mm256_unpackhi_epi32(w, _mm256_setzero_si256()); }

// For each 8-bit mask, the numbers of its set lanes in increasing order, one
// per byte, then zeros.
struct CompressTable {
  uint64_t lanes[256];
  constexpr CompressTable() : lanes() {
    for (unsigned m = 0; m < 256; ++m) {
      uint64_t packed = 0;
      unsigned at = 0;
      for (unsigned l = 0; l < 8; ++l)
        if ((m >> l) & 1u) packed |= uint64_t{l} << (8 * at++);
      lanes[m] = packed;
    }
  }
};
inline constexpr CompressTable kCompress{};

// The permute that moves the lanes of `mask` to the front, in lane order.
inline __m256i compress_order(uint32_t mask) {
  return _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kCompress.lanes[mask])));
}
// Stores the lanes of `mask` of w and of v, in lane order, at w_out and
// v_out; up to kWidth elements may be written. Returns how many lanes were
// kept.
inline uint32_t compress(uint32_t mask, I w, F v, uint32_t* w_out, float* v_out) {
  const __m256i order = compress_order(mask);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(w_out), _mm256_permutevar8x32_epi32(w, order));
  _mm256_storeu_ps(v_out, _mm256_permutevar8x32_ps(v, order));
  return static_cast<uint32_t>(__builtin_popcount(mask));
}
// The same for w alone.
inline uint32_t compress(uint32_t mask, I w, uint32_t* w_out) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(w_out),
                      _mm256_permutevar8x32_epi32(w, compress_order(mask)));
  return static_cast<uint32_t>(__builtin_popcount(mask));
}

#else
constexpr uint64_t kWidth = 4;
using F = __m128;
using I = __m128i;
using Q = __m128i;
using M = __m128;

inline F load(const float* p) { return _mm_loadu_ps(p); }
inline F splat(float x) { return _mm_set1_ps(x); }
inline F add(F a, F b) { return _mm_add_ps(a, b); }
inline F sub(F a, F b) { return _mm_sub_ps(a, b); }
inline F mul(F a, F b) { return _mm_mul_ps(a, b); }
inline F max(F a, F b) { return _mm_max_ps(a, b); }
inline void store(float* p, F v) { _mm_storeu_ps(p, v); }
inline M greater(F a, F b) { return _mm_cmpgt_ps(a, b); }
inline M greater_equal(F a, F b) { return _mm_cmpge_ps(a, b); }
inline M less_equal(F a, F b) { return _mm_cmple_ps(a, b); }
inline M equal(F a, F b) { return _mm_cmpeq_ps(a, b); }
inline M not_greater(F a, F b) { return _mm_cmpngt_ps(a, b); }
inline M unordered(F a, F b) { return _mm_cmpunord_ps(a, b); }
inline M both(M a, M b) { return _mm_and_ps(a, b); }
inline uint32_t bits(M m) { return static_cast<uint32_t>(_mm_movemask_ps(m)); }

inline I splat_i(int32_t x) { return _mm_set1_epi32(x); }
inline I add_i(I a, I b) { return _mm_add_epi32(a, b); }
inline I sub_i(I a, I b) { return _mm_sub_epi32(a, b); }
inline I and_i(I a, I b) { return _mm_and_si128(a, b); }
inline I xor_i(I a, I b) { return _mm_xor_si128(a, b); }
inline I shift_right_arith(I a, int n) { return _mm_srai_epi32(a, n); }
inline I shift_right(I a, int n) { return _mm_srli_epi32(a, n); }
inline I shift_left(I a, int n) { return _mm_slli_epi32(a, n); }
inline M greater_i(I a, I b) { return _mm_castsi128_ps(_mm_cmpgt_epi32(a, b)); }
inline I bits_of(F v) { return _mm_castps_si128(v); }
inline F float_of(I v) { return _mm_castsi128_ps(v); }
inline F to_float(I v) { return _mm_cvtepi32_ps(v); }
inline I truncate(F v) { return _mm_cvttps_epi32(v); }
inline I keep(M mask, I v) { return _mm_and_si128(_mm_castps_si128(mask), v); }
inline I decrement(M mask, I v) { return _mm_add_epi32(v, _mm_castps_si128(mask)); }
inline void store_i(uint32_t* p, I v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Stores the lanes of `mask` of w, in lane order, at w_out; up to kWidth
// elements may be written. Returns how many lanes were kept.
inline uint32_t compress(uint32_t mask, I w, uint32_t* w_out) {
  uint32_t lanes[kWidth];
  store_i(lanes, w);
  uint32_t count = 0;
  for (uint64_t l = 0; l < kWidth; ++l) {
    w_out[count] = lanes[l];
    count += (mask >> l) & 1u;
  }
  return count;
}

inline Q splat_q(uint64_t x) { return _mm_set1_epi64x(static_cast<long long>(x)); }
inline Q load_q(const uint64_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline Q add_q(Q a, Q b) { return _mm_add_epi64(a, b); }
inline Q xor_q(Q a, Q b) { return _mm_xor_si128(a, b); }
inline Q shift_right_q(Q a, int n) { return _mm_srli_epi64(a, n); }
inline Q shift_left_q(Q a, int n) { return _mm_slli_epi64(a, n); }
inline Q mul_low_q(Q a, Q b) { return _mm_mul_epu32(a, b); }
inline I pack_q(Q a, Q b) {
  return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), 0x88));
}
#endif

// Adds the 32-bit lanes of w, as unsigned numbers, to 64-bit sums: the
// even lanes to `even`, the odd ones to `odd`.
inline void add_wide(I w, Q& even, Q& odd) {
  even = add_q(even, and_i(w, splat_q(0xFFFFFFFFu)));
  odd = add_q(odd, shift_right_q(w, 32));
}

inline uint64_t sum_q(Q a) {
  uint64_t lanes[kWidth / 2];
  std::memcpy(lanes, &a, sizeof lanes);
  uint64_t s = 0;
  for (uint64_t l = 0; l < kWidth / 2; ++l) s += lanes[l];
  return s;
}

// a * c modulo 2^64 in every 64-bit lane, from 32-bit products (no level
// here multiplies 64-bit lanes): lo*lo + ((hi*lo + lo*hi) << 32).
inline Q mul_q(Q a, uint64_t c) {
  const Q c_lo = splat_q(c & 0xFFFFFFFFu), c_hi = splat_q(c >> 32);
  const Q cross = add_q(mul_low_q(shift_right_q(a, 32), c_lo), mul_low_q(a, c_hi));
  return add_q(mul_low_q(a, c_lo), shift_left_q(cross, 32));
}

}  // namespace
}  // namespace qel::QEL_ISA_NS
