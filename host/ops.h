// The host's own work between the library's calls: embedding lookup, RMS
// norm, rotary position embedding, SwiGLU, residual adds, the router's
// softmax and top-k, and writing a new position into the key/value cache.
// Plain loops over f32; each is a small share of a token's time.
#pragma once

#include <cstdint>
#include <vector>

namespace host {

// out = x / sqrt(mean(x^2) + eps) * w, over n elements.
void rms_norm(const float* x, const float* w, uint64_t n, float eps, float* out);

// Rotary position embedding: in each head, the pair (i, i + d/2) turns by
// pos x theta^(-2i/d).
class Rope {
 public:
  Rope(uint64_t head_dim, float theta);
  // Takes the angles of position pos.
  void at(uint64_t pos);
  // Turns n_heads consecutive heads of head_dim values.
  void apply(float* heads, uint64_t n_heads) const;

 private:
  uint64_t half_;
  std::vector<double> inv_freq_;
  std::vector<float> cos_, sin_;
};

// out[i] = silu(gate[i]) x up[i], silu(g) = g / (1 + e^-g).
void swiglu(const float* gate, const float* up, uint64_t n, float* out);

// x[i] += y[i].
void add(float* x, const float* y, uint64_t n);
// x[i] += w x y[i].
void add_scaled(float* x, const float* y, float w, uint64_t n);

// The k experts of largest router logit (ties to the lower index), with
// their softmax weights renormalised over the k (the softmax over all
// logits, cut to the top k, scaled to sum to one).
void route(const float* logits, uint64_t n, uint64_t k, uint32_t* experts, float* weights);

// Writes one position of n_heads head vectors (head_dim f32 each) into a
// bf16 cache laid out head-major: head g's position p at g x head_stride +
// p x head_dim. Rounds to nearest even.
void write_position(const float* heads, uint64_t n_heads, uint64_t head_dim, uint64_t pos,
                    uint64_t head_stride, uint16_t* cache);

// Row `row` of a bf16 matrix with `cols` columns, widened to f32.
void bf16_row(const uint16_t* matrix, uint64_t cols, uint64_t row, float* out);

}  // namespace host
