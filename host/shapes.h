// The model shapes the host decodes, and the tensors each one needs.
//
//   dense   4096 hidden, 14336 feed-forward (SwiGLU), 32 query / 8 key-value
//           heads of 128, vocabulary 128256; matrices bf16 or P12.
//   moe     2880 hidden, 64 / 8 heads of 64, 32 experts of width 2880 with 4
//           active per token, attention over the last 128 positions on every
//           other layer, vocabulary 201088; experts MXFP4 (either layout),
//           attention, router and output matrices bf16.
//   hybrid  2048 hidden; three gated delta-rule layers (16 key / 32 value
//           heads of 128, a 4-tap convolution) to each attention layer
//           (16 / 2 heads of 256); a dense SwiGLU feed-forward of width 6144
//           (three times the hidden size, as dense models of this width
//           have); vocabulary 151936; matrices bf16 or P12.
//
// The shapes are those of real models in their sizes, not in every detail:
// no biases, no attention sinks or output gates. The output matrix doubles
// as the embedding table (tied weights), which keeps the files a vocabulary
// matrix smaller; the lookup reads one row of it per token.
//
// A layer count scales a shape down. The tiny sizes (hidden 256, vocabulary
// 1000, fewer heads and experts, a window of 8) keep every path of a shape for
// tests that must run in seconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "container.h"

namespace host {

enum class Kind : uint32_t { dense = 1, moe = 2, hybrid = 3 };
enum class MatrixFormat : uint32_t { bf16 = 1, p12 = 2, mxfp4 = 3, mxfp4_ggml = 4 };

struct ModelShape {
  Kind kind = Kind::dense;
  bool tiny = false;
  uint32_t layers = 0;
  uint64_t hidden = 0, ff = 0, vocab = 0;
  // attention layers
  uint64_t heads = 0, kv_heads = 0, head_dim = 0;
  float rope_theta = 10000.0f;
  // mixture of experts (ff is the width of one expert)
  uint64_t experts = 0, active = 0;
  uint64_t window = 0;  // attention window of the sliding layers, 0 = none
  // delta-rule layers
  uint64_t delta_k_heads = 0, delta_v_heads = 0, delta_dim = 0, conv_kernel = 0;
  uint32_t attention_every = 1;  // every n-th layer attends, the others are delta layers
  float norm_eps = 1e-5f;

  bool attends(uint32_t layer) const { return (layer + 1) % attention_every == 0; }
  bool slides(uint32_t layer) const { return window != 0 && layer % 2 == 0; }
  uint64_t conv_dim() const {
    return 2 * delta_k_heads * delta_dim + delta_v_heads * delta_dim;
  }
};

const char* kind_name(Kind kind);
const char* format_name(MatrixFormat format);
bool parse_kind(const std::string& text, Kind& kind);
bool parse_format(const std::string& text, MatrixFormat& format);
// The format a shape uses when none is asked for.
MatrixFormat default_format(Kind kind);
// Whether the shape can hold its matrices in this format.
bool format_fits(Kind kind, MatrixFormat format);

ModelShape make_shape(Kind kind, uint32_t layers, bool tiny);

// How a tensor's values are drawn (weights.cpp).
enum class Init {
  normal,       // normal, standard deviation `sigma`
  norm_weight,  // RMS-norm weights near 1
  conv,         // short-convolution taps
  a_log,        // logarithm of the decay rate, log of 1 to 16
  dt_bias,      // softplus-inverse of a step in [0.001, 0.1]
};

struct ModelTensor {
  std::string name;
  Dtype type = Dtype::f32;
  uint64_t count = 1, rows = 0, cols = 0;
  Init init = Init::normal;
  float sigma = 0.0f;
};

// Every tensor of the model, in file order.
std::vector<ModelTensor> model_tensors(const ModelShape& shape, MatrixFormat format);

// The name of layer l's tensor: "layer.<l>.<part>".
std::string layer_tensor(uint32_t layer, const char* part);

}  // namespace host
