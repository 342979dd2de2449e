// One decode step of a model: the embedding lookup, every layer, and, when a
// token is wanted, the final norm, the logits and the sampler.
//
//   attention layer   RMS norm; q, k, v in one grouped product; rotary
//                     embedding of q and k; k and v written into the bf16
//                     cache; attention decode over the cached positions (the
//                     last `window` of them on sliding layers); the output
//                     projection; residual add.
//   delta layer       RMS norm; the mixed q/k/v channels, the output gate and
//                     the beta and dt inputs in one grouped product; the
//                     delta step (convolution window and state updated in
//                     place); the output projection; residual add.
//   feed-forward      RMS norm, then dense SwiGLU (gate and up grouped, down)
//                     or the experts: the router product, softmax and top-k,
//                     the active experts' gate and up in one grouped MXFP4
//                     call, SwiGLU, their down products in another, the
//                     weighted sum; residual add.
//
// The key/value cache is bf16, as a host keeps it: half the bytes of f32 for
// every position every later token reads again, from keys and values that
// were computed from bf16-sized weights in the first place; the library
// widens bf16 exactly and computes in f32 either way. P12 has no grouped
// export, so P12 matrices take one call each.
#pragma once

#include <cstdint>
#include <vector>

#include "formats.h"
#include "loader.h"
#include "memory.h"
#include "ops.h"
#include "profile.h"

namespace host {

struct Sampling {
  float temperature = 0.8f;
  int32_t top_k = 40;
  float top_p = 0.95f;
  uint64_t seed = 1;
};

// One weight matrix as the products take it.
struct Matrix {
  Dtype type = Dtype::bf16;
  uint64_t rows = 0, cols = 0;
  const uint16_t* bf16 = nullptr;
  P12View p12;
};

// Stacked MXFP4 experts of one layer, in either layout.
struct Experts {
  Dtype type = Dtype::mxfp4;
  uint64_t rows = 0, cols = 0;
  const uint8_t* data = nullptr;
  uint64_t count = 0;
  const uint8_t* codes(uint64_t e) const;
  const uint8_t* scales(uint64_t e) const;  // native layout only
};

class Decoder {
 public:
  Decoder(const WeightFile& weights, uint64_t max_positions, uint64_t threads, Profile& profile);

  // Feeds `token` at position `pos` (0, 1, 2, ... in turn). When `sample`,
  // returns the next token drawn from the logits, else -1.
  int32_t step(int32_t token, uint64_t pos, bool sample, const Sampling& sampling);

  // The bytes that step must read from memory: the weights it touches (the
  // output matrix only when it samples, only the active experts), the cached
  // keys and values it attends over, the recurrent states.
  double step_bytes(uint64_t pos, bool sample) const;

 private:
  struct Layer {
    const float* attn_norm = nullptr;
    const float* ffn_norm = nullptr;
    bool attends = false, slides = false;
    Matrix q, k, v, o;
    Vec<uint16_t> k_cache, v_cache;
    Matrix mixed, gate, beta, dt, out;
    const float *conv = nullptr, *a_log = nullptr, *dt_bias = nullptr, *delta_norm = nullptr;
    Vec<float> conv_state, state;
    Matrix ffn_gate, ffn_up, ffn_down, router;
    Experts gate_experts, up_experts, down_experts;
  };

  void attention(Layer& layer, uint64_t pos);
  void delta(Layer& layer);
  void dense_ffn(Layer& layer);
  void moe_ffn(Layer& layer);
  void embed(int32_t token);
  void product(const Matrix& m, const float* x, float* y);
  // Several products: one grouped call when all are bf16, else one call each.
  void products(std::initializer_list<const Matrix*> m, std::initializer_list<const float*> x,
                std::initializer_list<float*> y);
  void expert_products(const Experts* const* stacks, const uint32_t* ids, uint64_t n,
                       const float* const* x, float* const* y);
  uint64_t attended(const Layer& layer, uint64_t pos) const;

  const WeightFile& file_;
  const ModelShape& s_;
  uint64_t max_positions_, threads_;
  Profile& profile_;
  std::vector<Layer> layers_;
  Matrix output_;
  const float* output_norm_ = nullptr;
  Rope rope_;
  double weight_bytes_ = 0, output_bytes_ = 0;

  Vec<float> x_, h_, q_, k_, v_, attn_, proj_, gate_, up_, act_, logits_;
  Vec<float> mixed_, dgate_, beta_, dt_, dout_;
  Vec<float> router_logits_;
  std::vector<Vec<float>> expert_gate_, expert_up_, expert_act_, expert_down_;
  std::vector<uint32_t> expert_ids_;
  std::vector<float> expert_weights_;
};

}  // namespace host
