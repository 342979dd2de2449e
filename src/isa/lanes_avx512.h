// Lanes16 for AVX-512 (F and BW only: no VL forms): one __m512.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "isa/keep_in_register.h"

namespace qel::QEL_ISA_NS {

struct Lanes16 {
  __m512 v;

  // Lanes16 the register file holds.
  static constexpr int kRegisters = 32;

  static Lanes16 zero() { return {_mm512_setzero_ps()}; }
  static __mmask16 first(unsigned t) { return static_cast<__mmask16>((1u << t) - 1u); }

  static Lanes16 load(const float* p) { return {_mm512_loadu_ps(p)}; }
  static Lanes16 load_first(const float* p, unsigned t) {
    return {_mm512_maskz_loadu_ps(first(t), p)};
  }
  // bf16 to f32: zero-extend each word to 32 bits and shift it to the top.
  static Lanes16 widen_bf16(const uint16_t* p) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return {_mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(w), 16))};
  }
  static Lanes16 widen_bf16_first(const uint16_t* p, unsigned t) {
    const __m512i w = _mm512_maskz_loadu_epi16(static_cast<__mmask32>((1u << t) - 1u), p);
    return {_mm512_castsi512_ps(
        _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(w)), 16))};
  }

  // See isa/keep_in_register.h: an input used by several multiply-adds.
  void keep_in_register() { qel::QEL_ISA_NS::keep_in_register(v); }
  void store(float* p) const { _mm512_storeu_ps(p, v); }

  // this = a * b + this, one rounding per lane.
  void fma(Lanes16 a, Lanes16 b) { v = _mm512_fmadd_ps(a.v, b.v, v); }
  // The same on lanes 0 .. t-1; lanes t .. 15 keep their value.
  void fma_first(Lanes16 a, Lanes16 b, unsigned t) {
    v = _mm512_mask3_fmadd_ps(a.v, b.v, v, first(t));
  }


  // (((s0+s1)+(s2+s3))+((s4+s5)+(s6+s7))) + (((s8+s9)+(s10+s11))+((s12+s13)+(s14+s15))):
  // each step adds to every lane its partner at distance 1, 2, 4, 8, with the
  // lower lane as the left operand in lane 0.
  float reduce() const {
    __m512 s = _mm512_add_ps(v, _mm512_permute_ps(v, 0xB1));
    s = _mm512_add_ps(s, _mm512_permute_ps(s, 0x4E));
    s = _mm512_add_ps(s, _mm512_shuffle_f32x4(s, s, 0xB1));
    s = _mm512_add_ps(s, _mm512_shuffle_f32x4(s, s, 0x4E));
    return _mm512_cvtss_f32(s);
  }
};

}  // namespace qel::QEL_ISA_NS
