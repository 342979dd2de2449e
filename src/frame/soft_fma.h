// A correctly rounded single-precision fused multiply-add from double
// arithmetic, for C runtimes whose fmaf is not (mingw-w64 computes
// (double)a * b + c, rounding twice).
//
// The product of two floats is exact in double. Their sum with c is rounded
// once to double, and TwoSum recovers the exact error e. Rounding that sum to
// odd (if inexact, the last bit of the double is forced to 1 toward e) keeps
// it on the right side of every float rounding boundary, because a double
// carries more than two bits beyond a float; the final conversion to float is
// then the correctly rounded result, subnormals included.
//
// Include only from units compiled with baseline flags (never a kernel unit):
// it is an inline function shared between translation units.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace qel::soft {

inline float fmaf(float a, float b, float c) {
  const double p = static_cast<double>(a) * static_cast<double>(b);
  const double z = c;
  double s = p + z;
  if (!std::isfinite(p) || !std::isfinite(z)) return static_cast<float>(s);
  const double pb = s - p;
  const double e = (p - (s - pb)) + (z - pb);
  if (e != 0.0) {
    uint64_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    if ((bits & 1u) == 0) bits = (e > 0.0) == (s > 0.0) ? bits + 1 : bits - 1;
    std::memcpy(&s, &bits, sizeof s);
  }
  return static_cast<float>(s);
}

}  // namespace qel::soft
