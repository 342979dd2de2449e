// The delta-rule step written out plainly, one element at a time, in the
// operation order the library promises (see the kernels' own comments).
#pragma once

#include <cstdint>
#include <vector>

namespace ref {

// SiLU through the library's polynomial exponential; 0 below -88.
float delta_silu(float y);

// The eight-lane sum of squares: x[e]^2 into lane e mod 8 for the whole
// blocks of eight, the rest into lanes 0.., then the fixed pairwise tree.
float sum_squares8(const float* x, uint64_t n);

// Every buffer as the export takes it; qkv, conv_state, state and out are
// updated in place, every NaN stored into them being 0x7FC00000. Sizes must
// already be consistent.
struct DeltaArgs {
  float* qkv;
  float* conv_state;
  const float* conv_weight;
  const float* conv_bias;  // may be null
  uint64_t conv_dim, kernel;
  const float* gate;
  const float* dt;
  const float* beta_logit;
  const float* a_log;
  const float* dt_bias;
  float* state;
  uint64_t k_heads, v_heads, key_dim, value_dim;
  const float* norm_weight;
  float eps;
  float* out;
};
void delta_step(const DeltaArgs& a);

// One layer's buffers with deterministic data in the ranges a real layer
// sees (decays between 0 and 1, gates and logits of either sign).
struct DeltaLayer {
  uint64_t k_heads, v_heads, key_dim, value_dim, kernel, conv_dim;
  std::vector<float> qkv, conv_state, conv_weight, conv_bias, gate, dt, beta_logit, a_log, dt_bias,
      state, norm_weight, out;
  bool with_bias = true;
  float eps = 1e-6f;

  DeltaArgs args();
};
DeltaLayer random_delta_layer(uint64_t k_heads, uint64_t v_heads, uint64_t key_dim,
                              uint64_t value_dim, uint64_t kernel, uint32_t seed);

}  // namespace ref
