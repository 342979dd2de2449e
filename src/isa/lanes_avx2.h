// Lanes16 for AVX2 with FMA: two __m256, lanes 0-7 and 8-15.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "isa/keep_in_register.h"

namespace qel::QEL_ISA_NS {

struct Lanes16 {
  __m256 lo, hi;

  // 16 registers hold 8 Lanes16: too few to keep inputs in registers beside
  // a tile's accumulators and a decoder's constants.
  static constexpr int kRegisters = 8;

  // Lane mask for the first t of 8 lanes (t may be 0 or above 8).
  static __m256i first8(int t) {
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(t), index);
  }

  static Lanes16 zero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
  static Lanes16 load(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
  static Lanes16 load_first(const float* p, unsigned t) {
    const int n = static_cast<int>(t);
    return {_mm256_maskload_ps(p, first8(n)),
            n > 8 ? _mm256_maskload_ps(p + 8, first8(n - 8)) : _mm256_setzero_ps()};
  }
  static __m256 widen8(__m128i w) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(w), 16));
  }
  static Lanes16 widen_bf16(const uint16_t* p) {
    return {widen8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
            widen8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)))};
  }
  // No 16-bit masked load here: copy the tail into a zeroed block first.
  static Lanes16 widen_bf16_first(const uint16_t* p, unsigned t) {
    alignas(32) uint16_t tail[16] = {};
    for (unsigned i = 0; i < t; ++i) tail[i] = p[i];
    return widen_bf16(tail);
  }

  // See isa/keep_in_register.h: an input used by several multiply-adds.
  void keep_in_register() {
    qel::QEL_ISA_NS::keep_in_register(lo);
    qel::QEL_ISA_NS::keep_in_register(hi);
  }
  void store(float* p) const {
    _mm256_storeu_ps(p, lo);
    _mm256_storeu_ps(p + 8, hi);
  }

  void fma(Lanes16 a, Lanes16 b) {
    lo = _mm256_fmadd_ps(a.lo, b.lo, lo);
    hi = _mm256_fmadd_ps(a.hi, b.hi, hi);
  }
  // The same on lanes 0 .. t-1; lanes t .. 15 keep their value.
  void fma_first(Lanes16 a, Lanes16 b, unsigned t) {
    const int n = static_cast<int>(t);
    lo = _mm256_blendv_ps(lo, _mm256_fmadd_ps(a.lo, b.lo, lo), _mm256_castsi256_ps(first8(n)));
    hi = _mm256_blendv_ps(hi, _mm256_fmadd_ps(a.hi, b.hi, hi),
                          _mm256_castsi256_ps(first8(n - 8)));
  }


  // The fixed tree: partners at distance 1, 2, 4 inside each half, then the
  // two halves.
  static __m256 half_tree(__m256 s) {
    s = _mm256_add_ps(s, _mm256_permute_ps(s, 0xB1));
    s = _mm256_add_ps(s, _mm256_permute_ps(s, 0x4E));
    return _mm256_add_ps(s, _mm256_permute2f128_ps(s, s, 0x01));
  }
  float reduce() const {
    return _mm256_cvtss_f32(_mm256_add_ps(half_tree(lo), half_tree(hi)));
  }
};

}  // namespace qel::QEL_ISA_NS
