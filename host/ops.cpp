/*
 * Float loops over arrays that the caller owns and sizes; no length is checked. Rope alone keeps
 * state: at() fills the cosines and sines of one position and apply() turns heads by whatever was
 * filled last, so at() has to run first for each new position. write_position and bf16_row convert
 * between f32 and bf16.
 */
#include "ops.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "formats.h"

namespace host {

void rms_norm(const float* x, const float* w, uint64_t n, float eps, float* out) {
  double squares = 0;
  // The sum is finished before out is written, so out may be x itself.
  for (uint64_t i = 0; i < n; ++i) squares += static_cast<double>(x[i]) * x[i];
  const float scale = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(n) + eps));
  for (uint64_t i = 0; i < n; ++i) out[i] = x[i] * scale * w[i];
}

Rope::Rope(uint64_t head_dim, float theta)
    : half_(head_dim / 2), inv_freq_(half_), cos_(half_), sin_(half_) {
  for (uint64_t i = 0; i < half_; ++i) {
    inv_freq_[i] = std::pow(static_cast<double>(theta), -2.0 * static_cast<double>(i) /
                                                            static_cast<double>(head_dim));
  }
}

void Rope::at(uint64_t pos) {
  for (uint64_t i = 0; i < half_; ++i) {
    const double angle = static_cast<double>(pos) * inv_freq_[i];
    cos_[i] = static_cast<float>(std::cos(angle));
    sin_[i] = static_cast<float>(std::sin(angle));
  }
}

void Rope::apply(float* heads, uint64_t n_heads) const {
  for (uint64_t h = 0; h < n_heads; ++h) {
    float* a = heads + 2 * half_ * h;
    float* b = a + half_;
    for (uint64_t i = 0; i < half_; ++i) {
      const float x = a[i], y = b[i];
      a[i] = x * cos_[i] - y * sin_[i];
      b[i] = x * sin_[i] + y * cos_[i];
    }
  }
}

void swiglu(const float* gate, const float* up, uint64_t n, float* out) {
  // At a gate of -100 the exponential overflows to infinity and the quotient becomes -0, not NaN.
  for (uint64_t i = 0; i < n; ++i) out[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

void add(float* x, const float* y, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) x[i] += y[i];
}

void add_scaled(float* x, const float* y, float w, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) x[i] += w * y[i];
}

// k has to be from 1 to n: order[0] is read below and the sort ends at order.begin() + k.
void route(const float* logits, uint64_t n, uint64_t k, uint32_t* experts, float* weights) {
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](uint32_t a, uint32_t b) {
    return logits[a] > logits[b] || (logits[a] == logits[b] && a < b);
  });
  // The softmax over all n cut to the top k and renormalised is the softmax
  // over the k: the other terms cancel.
  const float top = logits[order[0]];
  float sum = 0;
  for (uint64_t j = 0; j < k; ++j) {
    experts[j] = order[j];
    // Subtracting the top logit keeps the exponents at or below 0, so they cannot overflow and the
    // sum is at least 1. Logits {1, 3, 3} with k = 2 give experts 1 and 2, at 0.5 each.
    weights[j] = std::exp(logits[order[j]] - top);
    sum += weights[j];
  }
  for (uint64_t j = 0; j < k; ++j) weights[j] /= sum;
}

void write_position(const float* heads, uint64_t n_heads, uint64_t head_dim, uint64_t pos,
                    uint64_t head_stride, uint16_t* cache) {
  for (uint64_t g = 0; g < n_heads; ++g) {
    // With head_dim 4 and head_stride 40, head 1 at position 3 starts at 40 + 12 = 52. (pos + 1) *
    // head_dim must stay within head_stride, or the write runs into the next head.
    uint16_t* dst = cache + g * head_stride + pos * head_dim;
    for (uint64_t d = 0; d < head_dim; ++d) dst[d] = to_bf16(heads[g * head_dim + d]);
  }
}

void bf16_row(const uint16_t* matrix, uint64_t cols, uint64_t row, float* out) {
  for (uint64_t k = 0; k < cols; ++k) out[k] = from_bf16(matrix[row * cols + k]);
}

}  // namespace host
