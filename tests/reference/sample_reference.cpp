/*
 * Chooses one index from a row of scores, either the plain maximum or a random draw. For a draw
 * the scores are scaled by the inverse temperature, top-k and then top-p each yield a threshold on
 * an integer sort key, and the entry with the largest score plus Gumbel noise among those left
 * wins. Both thresholds come from the same radix walk, with weight 1 for top-k and fixed-point
 * exponentials for top-p. The noise depends only on seed and index, so filtering does not shift
 * it.
 */
#include "sample_reference.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace ref {
namespace {

float float_of(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

uint32_t bits_of_float(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Truncation toward zero to unsigned 64 bits: negative and NaN give 0, at or
// above 2^64 the maximum.
uint64_t to_u64_saturated(float f) {
  // The negated test also catches NaN; the range checks come before the cast because converting an
  // out-of-range float is undefined in C++.
  if (!(f > 0.0f)) return 0;
  if (f >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<uint64_t>(f);
}

int32_t to_i32_saturated(float f) {
  if (f != f) return 0;
  if (f >= 2147483648.0f) return INT32_MAX;
  if (f <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(f);
}

// The key at which the running sum of weight(i), walked from the highest key
// down, first reaches `target`: three passes of 2048 bins, by key bits 21-31,
// then bits 10-20 among keys with the found bits 21-31, then bits 0-10 among
// keys with the found bits 10-31. The weight is 1 per entry for top-k. False
// when the sum over all entries never reaches the target.
template <class Key, class Weight>
bool radix_walk(uint64_t n, const Key& key, const Weight& weight, uint64_t target,
                uint32_t* found) {
  uint32_t prefix = 0;
  uint64_t remaining = target;
  const int shifts[3] = {21, 10, 0};
  const uint32_t high_masks[3] = {0, 0xFFE00000u, 0xFFFFFC00u};
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<uint64_t> bins(2048, 0);
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t k = key(i);
      if ((k & high_masks[pass]) != prefix) continue;
      bins[(k >> shifts[pass]) & 0x7FF] += weight(i);
    }
    uint64_t running = 0;
    int bin = 2047;
    for (; bin >= 0; --bin) {
      // With target 3 and counts 2 and 4 in the two highest filled bins, the walk stops at the
      // second, and the next pass looks for the remaining 1 inside it.
      if (running + bins[bin] >= remaining) break;
      running += bins[bin];
    }
    if (bin < 0) return false;
    remaining -= running;
    // Bit 10 belongs to both of the last two passes; the keys still matching agree on it, so the
    // OR sets it to the same value again.
    prefix |= static_cast<uint32_t>(bin) << shifts[pass];
  }
  *found = prefix;
  return true;
}

}  // namespace

uint32_t order_key(float v) {
  const uint32_t b = bits_of_float(v);
  // Makes unsigned order follow float order: 1.0 becomes 0xBF800000 and -1.0 becomes 0x407FFFFF.
  // Negatives are complemented because their raw bits grow with magnitude.
  return (b & 0x80000000u) == 0 ? (b | 0x80000000u) : ~b;
}

// Approximates e^d as an integer in units of 2^-30, by a power of two times a polynomial in the
// remainder; d = 0 gives 1073741824. Integer weights make the sums independent of the order of
// addition.
uint64_t nucleus_weight(float d) {
  const float L = float_of(0x3FB8AA3Bu);
  const float H1 = float_of(0xBF317200u);
  const float H2 = float_of(0xB5BFBE8Eu);
  const float C7 = float_of(0x39500D01u);
  const float C6 = float_of(0x3AB60B62u);
  const float C5 = float_of(0x3C088889u);
  const float C4 = float_of(0x3D2AAAABu);
  const float C3 = float_of(0x3E2AAAABu);
  const float C2 = 0.5f;
  const float t = std::roundf(d * L);
  const int32_t n = to_i32_saturated(t);
  const float r1 = t * H1 + d;
  const float r = t * H2 + r1;
  float p = C7 * r + C6;
  p = p * r + C5;
  p = p * r + C4;
  p = p * r + C3;
  p = p * r + C2;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  int64_t e = static_cast<int64_t>(n) + 127;
  if (e < 1) e = 1;
  if (e > 254) e = 254;
  const float scale = float_of(static_cast<uint32_t>(e) << 23);
  return to_u64_saturated((scale * p) * 1073741824.0f);
}

float gumbel_noise(uint64_t seed, uint64_t index) {
  const uint64_t z0 = seed ^ (index * 0x9E3779B97F4A7C15ull);
  const uint64_t z1 = (z0 ^ (z0 >> 32)) * 0xBF58476D1CE4E5B9ull;
  const uint64_t z2 = (z1 ^ (z1 >> 29)) * 0x94D049BB133111EBull;
  const uint64_t u = z2 >> 41;
  // The half step keeps U strictly between 0 and 1, from 2^-24 to 1 - 2^-24, so both logarithms
  // stay finite.
  const float U = (static_cast<float>(u) + 0.5f) * (1.0f / 8388608.0f);
  return logf(-logf(U));
}

uint64_t sample_row(const float* x, uint64_t vocab, uint64_t seed, float temperature,
                    int32_t top_k, float top_p) {
  const float inv_t = temperature > 0.0f ? 1.0f / temperature : 0.0f;
  // Reached for a zero, negative, NaN or infinite temperature. Ties go to the lowest index, and a
  // row with nothing above -infinity gives 0.
  if (inv_t == 0.0f) {
    float best = -INFINITY;
    uint64_t chosen = 0;
    for (uint64_t i = 0; i < vocab; ++i) {
      if (x[i] > best) {
        best = x[i];
        chosen = i;
      }
    }
    return chosen;
  }

  std::vector<float> v(vocab);
  for (uint64_t i = 0; i < vocab; ++i) v[i] = x[i] * inv_t;
  float m = -INFINITY;
  for (uint64_t i = 0; i < vocab; ++i) {
    if (v[i] > m) m = v[i];
  }
  const auto key = [&](uint64_t i) { return order_key(v[i]); };

  uint32_t T = 0;
  // A negative top_k turns into a huge unsigned value, so like 0 it normally switches the filter
  // off.
  const uint32_t k = static_cast<uint32_t>(top_k);
  if (k != 0 && k < vocab) {
    radix_walk(vocab, key, [](uint64_t) { return uint64_t{1}; }, k, &T);
  }

  uint32_t threshold = T;
  if (top_p < 1.0f) {
    std::vector<uint64_t> w(vocab, 0);
    uint64_t total = 0;
    for (uint64_t i = 0; i < vocab; ++i) {
      const float d = v[i] - m;
      if (key(i) >= T && d >= -21.0f) w[i] = nucleus_weight(d);
      total += w[i];
    }
    uint64_t target = to_u64_saturated(top_p * static_cast<float>(total));
    // A target of 0 would be met at once in the top bin of each pass and give the threshold
    // 0xFFFFFFFF, above the key of any number.
    if (target == 0) target = 1;
    uint32_t P = 0;
    // The nucleus may only tighten the top-k threshold, never loosen it.
    if (radix_walk(vocab, key, [&](uint64_t i) { return w[i]; }, target, &P) && P > T) {
      threshold = P;
    }
  }

  float best = -INFINITY;
  uint64_t chosen = 0;
  for (uint64_t i = 0; i < vocab; ++i) {
    if (-21.0f > v[i] - m) continue;
    // Entries equal to the threshold stay, so top_k = 2 on scores 5, 3, 3 keeps three candidates.
    if (key(i) < threshold) continue;
    // The noise function returns log(-log U), the negative of a Gumbel variate, hence the
    // subtraction. A NaN score cannot win, as y > best is then false.
    const float y = v[i] - gumbel_noise(seed, i);
    if (y > best) {
      best = y;
      chosen = i;
    }
  }
  return chosen;
}

}  // namespace ref
