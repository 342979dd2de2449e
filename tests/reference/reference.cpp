/*
 * Computes the bf16 matrix product with a fixed rounding order, so that results can be compared by
 * bits. Each row is widened to f32 once and reused for the whole batch.
 */
#include "reference.h"

#include <cmath>

#include "frame/soft_fma.h"

namespace ref {

float fma(float a, float b, float c) {
#if defined(_WIN32)
  return qel::soft::fmaf(a, b, c);
#else
  return std::fma(a, b, c);
#endif
}

float lane_tree(const float (&s)[16]) {
  const float a = (s[0] + s[1]) + (s[2] + s[3]);
  const float b = (s[4] + s[5]) + (s[6] + s[7]);
  const float c = (s[8] + s[9]) + (s[10] + s[11]);
  const float d = (s[12] + s[13]) + (s[14] + s[15]);
  return (a + b) + (c + d);
}

float lane_dot(const float* w, const float* x, uint64_t k) {
  float s[16] = {};
  // Columns 1 and 17 both land in lane 1, in that order; f32 addition is not associative, so
  // another order could change the last bits.
  for (uint64_t i = 0; i < k; ++i) s[i % 16] = fma(w[i], x[i], s[i % 16]);
  return lane_tree(s);
}

void bf16_rows(const uint16_t* weights, uint64_t rows, uint64_t cols, const float* x,
               uint64_t batch, float* y) {
  std::vector<float> w(cols);
  for (uint64_t n = 0; n < rows; ++n) {
    for (uint64_t k = 0; k < cols; ++k) w[k] = bf16_to_f32(weights[n * cols + k]);
    for (uint64_t b = 0; b < batch; ++b) y[b * rows + n] = lane_dot(w.data(), x + b * cols, cols);
  }
}

}  // namespace ref
