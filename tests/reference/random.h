// Deterministic test data.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace ref {

// Floats in [-2, 2) with mixed magnitudes, so that lane order shows in the
// rounding.
inline std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> mant(-2.0f, 2.0f);
  std::uniform_int_distribution<int> scale(-6, 6);
  std::vector<float> v(n);
  for (auto& f : v) f = std::ldexp(mant(gen), scale(gen));
  return v;
}

// bf16 words of finite values of either sign.
inline std::vector<uint16_t> random_bf16(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> exponent(110, 140);
  std::uniform_int_distribution<int> low(0, 0x7F);
  std::uniform_int_distribution<int> sign(0, 1);
  std::vector<uint16_t> v(n);
  for (auto& w : v) {
    w = static_cast<uint16_t>((sign(gen) << 15) | (exponent(gen) << 7) | low(gen));
  }
  return v;
}

}  // namespace ref
