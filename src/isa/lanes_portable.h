// Lanes16 for the baseline: sixteen floats, every multiply-add through
// fmaf_exact (the C runtime's fmaf where that is correctly rounded), which
// rounds once even where the processor has no FMA.
#pragma once

#include <cstdint>
#include <cstring>

#include "frame/fma.h"

namespace qel::QEL_ISA_NS {

// Keeps the lanes in a plain array and handles them one at a time, with the same lane rules and
// summation order as the AVX-512 type.
struct Lanes16 {
  float s[16];

  static constexpr int kRegisters = 1;

  static Lanes16 zero() {
    Lanes16 r;
    for (float& x : r.s) x = 0.0f;
    return r;
  }
  static Lanes16 load(const float* p) {
    Lanes16 r;
    std::memcpy(r.s, p, sizeof r.s);
    return r;
  }
  static Lanes16 load_first(const float* p, unsigned t) {
    // Lanes t to 15 stay zero and p is read only up to p[t-1]; t must not exceed 16.
    Lanes16 r = zero();
    for (unsigned i = 0; i < t; ++i) r.s[i] = p[i];
    return r;
  }
  static float widen(uint16_t w) {
    // A bf16 is the upper half of a float: 0x3f80 becomes 0x3f800000, which is 1.0f.
    const uint32_t bits = static_cast<uint32_t>(w) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  static Lanes16 widen_bf16(const uint16_t* p) {
    Lanes16 r;
    for (int i = 0; i < 16; ++i) r.s[i] = widen(p[i]);
    return r;
  }
  static Lanes16 widen_bf16_first(const uint16_t* p, unsigned t) {
    Lanes16 r = zero();
    for (unsigned i = 0; i < t; ++i) r.s[i] = widen(p[i]);
    return r;
  }

  void keep_in_register() {}
  void store(float* p) const { std::memcpy(p, s, sizeof s); }

  void fma(const Lanes16& a, const Lanes16& b) {
    for (int i = 0; i < 16; ++i) s[i] = qel::fmaf_exact(a.s[i], b.s[i], s[i]);
  }
  // Lanes from t up keep their accumulated value.
  void fma_first(const Lanes16& a, const Lanes16& b, unsigned t) {
    for (unsigned i = 0; i < t; ++i) s[i] = qel::fmaf_exact(a.s[i], b.s[i], s[i]);
  }


  // Float addition is not associative, so this pairing fixes the result's bits; a running sum
  // could round differently from the AVX-512 reduce.
  float reduce() const {
    return (((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]))) +
           (((s[8] + s[9]) + (s[10] + s[11])) + ((s[12] + s[13]) + (s[14] + s[15])));
  }
};

}  // namespace qel::QEL_ISA_NS
