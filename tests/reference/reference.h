// Plain, obviously-correct implementations of the library's arithmetic, one
// function per operation, used to check every kernel bit for bit.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace ref {

inline float bf16_to_f32(uint16_t w) {
  const uint32_t bits = static_cast<uint32_t>(w) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Single rounding on every platform (the mingw-w64 runtime's fmaf rounds
// twice, so Windows builds use the library's software form).
float fma(float a, float b, float c);

// The 16-lane dot product every row kernel computes: column k into lane
// k mod 16 by fused multiply-add in increasing k, then the fixed pairwise
// tree over the lanes.
float lane_dot(const float* w, const float* x, uint64_t k);
float lane_tree(const float (&s)[16]);

// y[b*rows + n] for every b < batch, n < rows, of the bf16 matrix.
void bf16_rows(const uint16_t* weights, uint64_t rows, uint64_t cols, const float* x,
               uint64_t batch, float* y);

}  // namespace ref
