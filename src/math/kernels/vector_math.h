// glibc's expf and logf, eight (AVX2) or sixteen (AVX-512) lanes at a time,
// in both of its variants: kFused has the fused multiply-adds of its build
// for processors with FMA, the other the separate operations of its plain
// build. Each lane goes through exactly the double operations of the scalar
// function, so every lane on the common path (expf: |x| < 88; logf: normal
// positive x) gets its bits; the callers give the other lanes to the
// runtime.
//
// Included by kernel units only, inside their qel::QEL_ISA_NS (see
// isa/lanes.h), at the AVX2 and AVX-512 levels.
#pragma once

#if !defined(QEL_ISA_NS) || !defined(QEL_ISA_LEVEL)
#error "kernel units are compiled once per level with QEL_ISA_NS and QEL_ISA_LEVEL"
#endif
#if QEL_ISA_LEVEL > 1
#error "the vector routines need AVX2 with FMA"
#endif

#include <immintrin.h>

#include <cstdint>

#include "math/glibc_data.h"
#if QEL_ISA_LEVEL == 0
#include "isa/mask_avx512.h"
#endif

namespace qel::QEL_ISA_NS {
namespace vmath {

// Four doubles: a * b + c, fused or rounded twice, as the variant does it.
template <bool kFused>
inline __m256d mul_add(__m256d a, __m256d b, __m256d c) {
  if constexpr (kFused) {
    return _mm256_fmadd_pd(a, b, c);
  } else {
    return _mm256_add_pd(_mm256_mul_pd(a, b), c);
  }
}
// a * b - c.
template <bool kFused>
inline __m256d mul_sub(__m256d a, __m256d b, __m256d c) {
  if constexpr (kFused) {
    return _mm256_fmsub_pd(a, b, c);
  } else {
    return _mm256_sub_pd(_mm256_mul_pd(a, b), c);
  }
}

// ---------------------------------------------------------------- AVX2 -----

// exp of four floats, widened to double: the common path of glibc's expf.
template <bool kFused>
inline __m128 expf4(__m128 x) {
  const __m256d xd = _mm256_cvtps_pd(x);
  const __m256d inv = _mm256_set1_pd(glibc::kExpInvLn2N);
  const __m256d shift = _mm256_set1_pd(glibc::kExpShift);
  // k = round(x * 32 / ln 2) lands in the low bits of kd; r = x * 32 / ln 2 - k.
  __m256d kd = mul_add<kFused>(inv, xd, shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  const __m256d r = mul_sub<kFused>(inv, xd, kd);
  // s = 2^(k/32): table entry k mod 32 plus k in the exponent field.
  const __m256i idx = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  // (The masked forms with every lane set: the plain ones leave GCC 12
  // warning about their undefined source register.)
  __m256i t = _mm256_mask_i64gather_epi64(_mm256_setzero_si256(),
                                          reinterpret_cast<const long long*>(glibc::kExpTable),
                                          idx, _mm256_set1_epi64x(-1), 8);
  t = _mm256_add_epi64(t, _mm256_slli_epi64(ki, 52 - glibc::kExpTableBits));
  const __m256d s = _mm256_castsi256_pd(t);
  const __m256d z = mul_add<kFused>(_mm256_set1_pd(glibc::kExpC0), r, _mm256_set1_pd(glibc::kExpC1));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = mul_add<kFused>(_mm256_set1_pd(glibc::kExpC2), r, _mm256_set1_pd(1.0));
  y = mul_add<kFused>(z, r2, y);
  return _mm256_cvtpd_ps(_mm256_mul_pd(y, s));
}

// log of four floats given as their bits ix, already split into the table
// index i, the exponent k and the reduced argument iz.
template <bool kFused>
inline __m128 logf4(__m128i i, __m128i k, __m128i iz) {
  const __m256d z = _mm256_cvtps_pd(_mm_castsi128_ps(iz));
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const __m256d invc = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), glibc::kLogInvC, i, all, 8);
  const __m256d logc = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), glibc::kLogC, i, all, 8);
  const __m256d kd = _mm256_cvtepi32_pd(k);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d r = mul_sub<kFused>(z, invc, one);
  const __m256d y0 = mul_add<kFused>(kd, _mm256_set1_pd(glibc::kLogLn2), logc);
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = mul_add<kFused>(_mm256_set1_pd(glibc::kLogA1), r, _mm256_set1_pd(glibc::kLogA2));
  y = mul_add<kFused>(_mm256_set1_pd(glibc::kLogA0), r2, y);
  y = mul_add<kFused>(y, r2, _mm256_add_pd(y0, r));
  return _mm256_cvtpd_ps(y);
}

// Lanes off the common path, as a bit mask (bit l = lane l).
inline unsigned expf_off_path(__m256 x) {
  const __m256i top = _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(x), 20),
                                       _mm256_set1_epi32(0x7ff));
  const __m256i off = _mm256_cmpgt_epi32(top, _mm256_set1_epi32(glibc::kExpTop12Limit - 1));
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(off)));
}
inline unsigned logf_off_path(__m256 x) {
  // ix - 0x00800000 >= kLogNormalSpan as unsigned numbers: compared with
  // the sign bits flipped, as signed ones.
  const __m256i flip = _mm256_set1_epi32(INT32_MIN);
  const __m256i u = _mm256_xor_si256(
      _mm256_sub_epi32(_mm256_castps_si256(x), _mm256_set1_epi32(0x00800000)), flip);
  const __m256i limit =
      _mm256_set1_epi32(static_cast<int32_t>(glibc::kLogNormalSpan ^ 0x80000000u) - 1);
  return static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(u, limit))));
}

template <bool kFused>
inline __m256 expf8(__m256 x) {
  const __m128 lo = expf4<kFused>(_mm256_castps256_ps128(x));
  const __m128 hi = expf4<kFused>(_mm256_extractf128_ps(x, 1));
  return _mm256_set_m128(hi, lo);
}

template <bool kFused>
inline __m256 logf8(__m256 x) {
  const __m256i ix = _mm256_castps_si256(x);
  const __m256i tmp = _mm256_sub_epi32(ix, _mm256_set1_epi32(static_cast<int32_t>(glibc::kLogOff)));
  const __m256i i = _mm256_and_si256(_mm256_srli_epi32(tmp, 23 - glibc::kLogTableBits),
                                     _mm256_set1_epi32(15));
  const __m256i k = _mm256_srai_epi32(tmp, 23);
  const __m256i iz = _mm256_sub_epi32(
      ix, _mm256_and_si256(tmp, _mm256_set1_epi32(static_cast<int32_t>(0xff800000u))));
  const __m128 lo = logf4<kFused>(_mm256_castsi256_si128(i), _mm256_castsi256_si128(k),
                                  _mm256_castsi256_si128(iz));
  const __m128 hi = logf4<kFused>(_mm256_extracti128_si256(i, 1), _mm256_extracti128_si256(k, 1),
                                  _mm256_extracti128_si256(iz, 1));
  return _mm256_set_m128(hi, lo);
}

#if QEL_ISA_LEVEL == 0
// ------------------------------------------------------------- AVX-512 -----
// F and BW only: 64-bit lanes are shifted, added and permuted, never
// multiplied or converted to integers.

template <bool kFused>
inline __m512d mul_add(__m512d a, __m512d b, __m512d c) {
  if constexpr (kFused) {
    return _mm512_fmadd_pd(a, b, c);
  } else {
    return _mm512_add_pd(_mm512_mul_pd(a, b), c);
  }
}
template <bool kFused>
inline __m512d mul_sub(__m512d a, __m512d b, __m512d c) {
  if constexpr (kFused) {
    return _mm512_fmsub_pd(a, b, c);
  } else {
    return _mm512_sub_pd(_mm512_mul_pd(a, b), c);
  }
}

inline __m512i load_table(const uint64_t* p) {
  return _mm512_loadu_si512(reinterpret_cast<const void*>(p));
}

// The 32-entry table of 2^(i/32), in four registers.
struct ExpTable {
  __m512i t0, t1, t2, t3;
  ExpTable()
      : t0(load_table(glibc::kExpTable)),
        t1(load_table(glibc::kExpTable + 8)),
        t2(load_table(glibc::kExpTable + 16)),
        t3(load_table(glibc::kExpTable + 24)) {}
  // Entry ki mod 32 of every lane: bits 0-3 pick within a pair of
  // registers, bit 4 picks the pair.
  __m512i lookup(__m512i ki) const {
    const __m512i low = _mm512_permutex2var_epi64(t0, ki, t1);
    const __m512i high = _mm512_permutex2var_epi64(t2, ki, t3);
    return _mm512_mask_blend_epi64(_mm512_test_epi64_mask(ki, _mm512_set1_epi64(16)), low, high);
  }
};

struct LogTable {
  __m512d invc0, invc1, logc0, logc1;
  LogTable()
      : invc0(_mm512_loadu_pd(glibc::kLogInvC)),
        invc1(_mm512_loadu_pd(glibc::kLogInvC + 8)),
        logc0(_mm512_loadu_pd(glibc::kLogC)),
        logc1(_mm512_loadu_pd(glibc::kLogC + 8)) {}
};

template <bool kFused>
inline __m256 expf8(__m256 x, const ExpTable& table) {
  const __m512d xd = _mm512_cvtps_pd(x);
  const __m512d inv = _mm512_set1_pd(glibc::kExpInvLn2N);
  const __m512d shift = _mm512_set1_pd(glibc::kExpShift);
  __m512d kd = mul_add<kFused>(inv, xd, shift);
  const __m512i ki = _mm512_castpd_si512(kd);
  kd = _mm512_sub_pd(kd, shift);
  const __m512d r = mul_sub<kFused>(inv, xd, kd);
  const __m512i t =
      _mm512_add_epi64(table.lookup(ki), _mm512_slli_epi64(ki, 52 - glibc::kExpTableBits));
  const __m512d s = _mm512_castsi512_pd(t);
  const __m512d z = mul_add<kFused>(_mm512_set1_pd(glibc::kExpC0), r, _mm512_set1_pd(glibc::kExpC1));
  const __m512d r2 = _mm512_mul_pd(r, r);
  __m512d y = mul_add<kFused>(_mm512_set1_pd(glibc::kExpC2), r, _mm512_set1_pd(1.0));
  y = mul_add<kFused>(z, r2, y);
  return _mm512_cvtpd_ps(_mm512_mul_pd(y, s));
}

template <bool kFused>
inline __m256 logf8(__m256i i, __m256i k, __m256i iz, const LogTable& table) {
  const __m512d z = _mm512_cvtps_pd(_mm256_castsi256_ps(iz));
  const __m512i i64 = _mm512_cvtepu32_epi64(i);
  const __m512d invc = _mm512_permutex2var_pd(table.invc0, i64, table.invc1);
  const __m512d logc = _mm512_permutex2var_pd(table.logc0, i64, table.logc1);
  const __m512d kd = _mm512_cvtepi32_pd(k);
  const __m512d r = mul_sub<kFused>(z, invc, _mm512_set1_pd(1.0));
  const __m512d y0 = mul_add<kFused>(kd, _mm512_set1_pd(glibc::kLogLn2), logc);
  const __m512d r2 = _mm512_mul_pd(r, r);
  __m512d y = mul_add<kFused>(_mm512_set1_pd(glibc::kLogA1), r, _mm512_set1_pd(glibc::kLogA2));
  y = mul_add<kFused>(_mm512_set1_pd(glibc::kLogA0), r2, y);
  y = mul_add<kFused>(y, r2, _mm512_add_pd(y0, r));
  return _mm512_cvtpd_ps(y);
}

inline __m256 low_half(__m512 x) { return _mm512_castps512_ps256(x); }
inline __m256 high_half(__m512 x) {
  return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1));
}
inline __m256i low_half(__m512i x) { return _mm512_castsi512_si256(x); }
inline __m256i high_half(__m512i x) { return _mm512_extracti64x4_epi64(x, 1); }
inline __m512 join(__m256 lo, __m256 hi) {
  return _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(lo)), _mm256_castps_pd(hi), 1));
}

template <bool kFused>
inline __m512 expf16(__m512 x, const ExpTable& table) {
  return join(expf8<kFused>(low_half(x), table), expf8<kFused>(high_half(x), table));
}

template <bool kFused>
inline __m512 logf16(__m512 x, const LogTable& table) {
  const __m512i ix = _mm512_castps_si512(x);
  const __m512i tmp = _mm512_sub_epi32(ix, _mm512_set1_epi32(static_cast<int32_t>(glibc::kLogOff)));
  const __m512i i = _mm512_and_si512(_mm512_srli_epi32(tmp, 23 - glibc::kLogTableBits),
                                     _mm512_set1_epi32(15));
  const __m512i k = _mm512_srai_epi32(tmp, 23);
  const __m512i iz = _mm512_sub_epi32(
      ix, _mm512_and_si512(tmp, _mm512_set1_epi32(static_cast<int32_t>(0xff800000u))));
  return join(logf8<kFused>(low_half(i), low_half(k), low_half(iz), table),
              logf8<kFused>(high_half(i), high_half(k), high_half(iz), table));
}

inline uint32_t expf_off_path(__m512 x) {
  const __m512i top = _mm512_and_si512(_mm512_srli_epi32(_mm512_castps_si512(x), 20),
                                       _mm512_set1_epi32(0x7ff));
  return mask_bits(_mm512_cmpge_epu32_mask(top, _mm512_set1_epi32(glibc::kExpTop12Limit)));
}
inline uint32_t logf_off_path(__m512 x) {
  const __m512i u = _mm512_sub_epi32(_mm512_castps_si512(x), _mm512_set1_epi32(0x00800000));
  return mask_bits(
      _mm512_cmpge_epu32_mask(u, _mm512_set1_epi32(static_cast<int32_t>(glibc::kLogNormalSpan))));
}
#endif

}  // namespace vmath
}  // namespace qel::QEL_ISA_NS
