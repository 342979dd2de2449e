// Nucleus weights: exp(d) for d = v - max in [-21, 0], as an integer in units
// of 2^-30, by a fixed range reduction and polynomial in single precision
// with every product and sum rounded separately. Integer weights make the
// nucleus total and its threshold walk exact and independent of order.
#pragma once

#include <cstdint>
#include <cstring>

namespace qel::sample {

// Entries further than this below the row's maximum (in scaled units) get no
// weight and are never drawn.
inline constexpr float kReach = 21.0f;

inline float float_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Weight of an entry with d in [-21, 0] (NaN and other values are the
// caller's to exclude). On that range:
// - x = d * log2(e) lies in [-30.3, 0]; x minus its truncation is exact, so
//   the rounding below is roundf's (halves away from zero), up to the sign of
//   a zero, which the polynomial's final "+ 1" absorbs;
// - n lies in [-31, 0], so n + 127 needs no clamp to [1, 254];
// - |r| <= 0.347, so p < 1.42 and the weight stays below 2^31.
inline uint32_t nucleus_weight(float d) {
  const float L = float_bits(0x3FB8AA3Bu);   // log2(e)
  const float H1 = float_bits(0xBF317200u);  // high part of -ln 2
  const float H2 = float_bits(0xB5BFBE8Eu);  // low part of -ln 2
  const float C7 = float_bits(0x39500D01u);  // 1/5040
  const float C6 = float_bits(0x3AB60B62u);  // 1/720, one unit above the nearest float
  const float C5 = float_bits(0x3C088889u);  // 1/120
  const float C4 = float_bits(0x3D2AAAABu);  // 1/24
  const float C3 = float_bits(0x3E2AAAABu);  // 1/6
  const float x = d * L;
  int32_t n = static_cast<int32_t>(x);  // toward zero
  if (x - static_cast<float>(n) <= -0.5f) n -= 1;
  const float t = static_cast<float>(n);
  const float r1 = t * H1 + d;
  const float r = t * H2 + r1;
  float p = C7 * r + C6;
  p = p * r + C5;
  p = p * r + C4;
  p = p * r + C3;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const float scale = float_bits(static_cast<uint32_t>(n + 127) << 23);
  return static_cast<uint32_t>(static_cast<int32_t>((scale * p) * 1073741824.0f));
}

}  // namespace qel::sample
