// The Gumbel noise of the draw: a stateless hash of the row's seed and the
// entry's index gives a 23-bit uniform u, and the noise is g = ln(-ln U) with
// U = (u + 0.5) / 2^23. An entry's noisy value is v - g.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace qel::sample {

inline uint32_t noise_bits(uint64_t seed, uint64_t index) {
  const uint64_t z0 = seed ^ (index * 0x9E3779B97F4A7C15ull);
  const uint64_t z1 = (z0 ^ (z0 >> 32)) * 0xBF58476D1CE4E5B9ull;
  const uint64_t z2 = (z1 ^ (z1 >> 29)) * 0x94D049BB133111EBull;
  return static_cast<uint32_t>(z2 >> 41);
}

// U lies in [2^-24, 1 - 2^-24]; both steps are exact.
inline float uniform_of(uint32_t u) { return (static_cast<float>(u) + 0.5f) * 0x1p-23f; }

inline float gumbel_of(uint32_t u) { return logf(-logf(uniform_of(u))); }

// An upper bound of -gumbel_of(u), without a logarithm, so that entries whose
// noisy value cannot beat the best so far skip the two logf calls.
// Mathematically -ln(-ln U) <= -ln(1 - U) because -ln U >= 1 - U, and
// -log2(q) <= (0x3F800000 - bits(q)) / 2^23 for q in (0, 1], because
// log2(1 + f) >= f on the mantissa. 1 - U is exact. The margin of 2^-10 is
// hundreds of times the error of the float steps here and of logf (a few
// units of 2^-21 at |g| <= 17); a test checks the bound for every u.
inline float noise_ceiling(uint32_t u) {
  const float q = (static_cast<float>(8388607u - u) + 0.5f) * 0x1p-23f;
  uint32_t b;
  std::memcpy(&b, &q, sizeof b);
  const float below_one = static_cast<float>(static_cast<int32_t>(0x3F800000u - b));
  return below_one * 0x1.62e430p-24f + 0x1p-10f;  // ln 2 / 2^23 rounds up to this
}

// The largest noise_ceiling over all u (u = 2^23 - 1): about 16.6.
inline float noise_ceiling_max() { return noise_ceiling(8388607u); }

}  // namespace qel::sample
