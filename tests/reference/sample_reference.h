// The token sampler written out step by step, with full-size arrays and plain
// loops, for checking the library's token choice exactly.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace ref {

// Logits shaped like a language model's: a normal bulk (standard deviation 2)
// with a few dozen entries lifted 6 to 14 above it.
inline std::vector<float> model_logits(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> bulk(0.0f, 2.0f);
  std::vector<float> v(n);
  for (auto& f : v) f = bulk(gen);
  std::uniform_int_distribution<size_t> where(0, n - 1);
  std::uniform_real_distribution<float> lift(6.0f, 14.0f);
  for (size_t j = 0; j < 32 && j < n; ++j) v[where(gen)] += lift(gen);
  return v;
}

// The order key of a float: unsigned comparison of keys follows the numeric
// order, -0 below +0, NaNs with the sign bit clear above +inf and the others
// below -inf.
uint32_t order_key(float v);

// The nucleus weight of an entry d = v - max (at least -21): exp(d) in 2^-30
// units by the fixed polynomial.
uint64_t nucleus_weight(float d);

// The Gumbel noise g = ln(-ln U) of entry `index` under `seed`.
float gumbel_noise(uint64_t seed, uint64_t index);

// The index chosen in one row of `vocab` logits.
uint64_t sample_row(const float* x, uint64_t vocab, uint64_t seed, float temperature,
                    int32_t top_k, float top_p);

}  // namespace ref
