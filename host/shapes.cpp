/*
 * Describes the models in numbers and turns such a description into a list of tensors. make_shape
 * fills a ModelShape, and model_tensors walks its layers, using attends() to choose between
 * attention and delta tensors and the kind to choose the feed-forward. The parsers compare against
 * the name functions, so printed and accepted spellings stay the same. model_tensors does not
 * check the pair of kind and format; format_fits is the test for that.
 */
#include "shapes.h"

#include <cmath>

namespace host {

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::dense: return "dense";
    case Kind::moe: return "moe";
    case Kind::hybrid: return "hybrid";
  }
  return "unknown";
}

const char* format_name(MatrixFormat format) {
  switch (format) {
    case MatrixFormat::bf16: return "bf16";
    case MatrixFormat::p12: return "p12";
    case MatrixFormat::mxfp4: return "mxfp4";
    case MatrixFormat::mxfp4_ggml: return "mxfp4-ggml";
  }
  return "unknown";
}

// An unknown text returns false and leaves kind as it was; upper and lower case differ.
bool parse_kind(const std::string& text, Kind& kind) {
  for (Kind k : {Kind::dense, Kind::moe, Kind::hybrid}) {
    if (text == kind_name(k)) {
      kind = k;
      return true;
    }
  }
  return false;
}

bool parse_format(const std::string& text, MatrixFormat& format) {
  for (MatrixFormat f :
       {MatrixFormat::bf16, MatrixFormat::p12, MatrixFormat::mxfp4, MatrixFormat::mxfp4_ggml}) {
    if (text == format_name(f)) {
      format = f;
      return true;
    }
  }
  return false;
}

MatrixFormat default_format(Kind kind) {
  return kind == Kind::moe ? MatrixFormat::mxfp4 : MatrixFormat::bf16;
}

bool format_fits(Kind kind, MatrixFormat format) {
  const bool mx = format == MatrixFormat::mxfp4 || format == MatrixFormat::mxfp4_ggml;
  return kind == Kind::moe ? mx : !mx;
}

ModelShape make_shape(Kind kind, uint32_t layers, bool tiny) {
  // Fields a case leaves alone keep the struct's defaults: attention_every 1 makes every dense and
  // moe layer attend, and window 0 means no dense or hybrid layer slides.
  ModelShape s;
  s.kind = kind;
  s.tiny = tiny;
  s.layers = layers;
  switch (kind) {
    case Kind::dense:
      s.hidden = tiny ? 256 : 4096;
      s.ff = tiny ? 512 : 14336;
      s.heads = tiny ? 4 : 32;
      s.kv_heads = tiny ? 2 : 8;
      s.head_dim = tiny ? 64 : 128;
      s.vocab = tiny ? 1000 : 128256;
      s.rope_theta = 500000.0f;
      break;
    case Kind::moe:
      s.hidden = tiny ? 256 : 2880;
      s.ff = tiny ? 256 : 2880;
      s.heads = tiny ? 8 : 64;
      s.kv_heads = tiny ? 2 : 8;
      s.head_dim = tiny ? 32 : 64;
      s.experts = tiny ? 8 : 32;
      s.active = tiny ? 2 : 4;
      s.window = tiny ? 8 : 128;
      s.vocab = tiny ? 1000 : 201088;
      s.rope_theta = 150000.0f;
      break;
    case Kind::hybrid:
      s.hidden = tiny ? 256 : 2048;
      s.ff = tiny ? 512 : 6144;
      s.heads = tiny ? 4 : 16;
      s.kv_heads = 2;
      s.head_dim = tiny ? 64 : 256;
      s.delta_k_heads = tiny ? 2 : 16;
      s.delta_v_heads = tiny ? 4 : 32;
      s.delta_dim = tiny ? 64 : 128;
      // The kernel and the layer pattern are not shrunk for tiny. With attention_every 4, layers
      // 3, 7 and so on attend, so a hybrid of fewer than four layers has no attention layer.
      s.conv_kernel = 4;
      s.attention_every = 4;
      s.vocab = tiny ? 1000 : 151936;
      s.rope_theta = 10000000.0f;
      s.norm_eps = 1e-6f;
      break;
  }
  return s;
}

std::string layer_tensor(uint32_t layer, const char* part) {
  return "layer." + std::to_string(layer) + "." + part;
}

std::vector<ModelTensor> model_tensors(const ModelShape& s, MatrixFormat format) {
  // Trained models have weights of about 0.02; the projections back into the
  // residual stream are smaller by 1 / sqrt(2 x layers), so that the stream
  // grows slowly through the layers and activations stay bounded.
  const float sigma = 0.02f;
  // Each layer has two projections back into the stream, attn_out or delta_out and then ffn_down,
  // hence the 2. Two layers give 0.02 / 2 = 0.01, 32 layers 0.02 / 8 = 0.0025. Zero layers give
  // infinity, but then no tensor uses it.
  const float sigma_out = sigma / std::sqrt(2.0f * static_cast<float>(s.layers));
  // The mxfp4 formats cover the experts only, so matrix is bf16 for them. expert is used for moe
  // shapes alone.
  const Dtype matrix = format == MatrixFormat::p12 ? Dtype::p12 : Dtype::bf16;
  const Dtype expert = format == MatrixFormat::mxfp4_ggml ? Dtype::mxfp4_ggml : Dtype::mxfp4;

  std::vector<ModelTensor> t;
  auto add = [&](std::string name, Dtype type, uint64_t rows, uint64_t cols, Init init,
                 float sd = 0.0f, uint64_t count = 1) {
    // count sits before rows in ModelTensor, while add takes it last so that single matrices can
    // omit it.
    t.push_back({std::move(name), type, count, rows, cols, init, sd});
  };
  auto vector = [&](std::string name, uint64_t n, Init init) {
    add(std::move(name), Dtype::f32, 1, n, init);
  };

  add("output", s.kind == Kind::moe ? Dtype::bf16 : matrix, s.vocab, s.hidden, Init::normal, sigma);
  vector("output_norm", s.hidden, Init::norm_weight);
  for (uint32_t l = 0; l < s.layers; ++l) {
    auto name = [&](const char* part) { return layer_tensor(l, part); };
    vector(name("attn_norm"), s.hidden, Init::norm_weight);
    if (s.attends(l)) {
      const Dtype m = s.kind == Kind::moe ? Dtype::bf16 : matrix;
      // Rows are outputs and columns inputs. Heads times head_dim need not equal hidden: the full
      // moe has 64 x 64 = 4096 rows over 2880 columns, and attn_out leads from 4096 back to 2880.
      add(name("attn_q"), m, s.heads * s.head_dim, s.hidden, Init::normal, sigma);
      add(name("attn_k"), m, s.kv_heads * s.head_dim, s.hidden, Init::normal, sigma);
      add(name("attn_v"), m, s.kv_heads * s.head_dim, s.hidden, Init::normal, sigma);
      add(name("attn_out"), m, s.hidden, s.heads * s.head_dim, Init::normal, sigma_out);
    } else {
      // In the full hybrid this is 32 x 128 = 4096, and conv_dim() is 2 x 16 x 128 + 4096 = 8192,
      // the row count that delta_qkv and delta_conv share.
      const uint64_t values = s.delta_v_heads * s.delta_dim;
      add(name("delta_qkv"), matrix, s.conv_dim(), s.hidden, Init::normal, sigma);
      add(name("delta_gate"), matrix, values, s.hidden, Init::normal, sigma);
      add(name("delta_beta"), matrix, s.delta_v_heads, s.hidden, Init::normal, sigma);
      add(name("delta_dt"), matrix, s.delta_v_heads, s.hidden, Init::normal, sigma);
      add(name("delta_conv"), Dtype::f32, s.conv_dim(), s.conv_kernel, Init::conv);
      vector(name("delta_a_log"), s.delta_v_heads, Init::a_log);
      vector(name("delta_dt_bias"), s.delta_v_heads, Init::dt_bias);
      vector(name("delta_norm"), s.delta_dim, Init::norm_weight);
      add(name("delta_out"), matrix, s.hidden, values, Init::normal, sigma_out);
    }
    vector(name("ffn_norm"), s.hidden, Init::norm_weight);
    if (s.kind == Kind::moe) {
      add(name("ffn_router"), Dtype::bf16, s.experts, s.hidden, Init::normal, sigma);
      // count puts all experts into one entry, so a full moe layer lists three expert tensors of
      // 32 matrices each, not 96 tensors.
      add(name("ffn_gate_experts"), expert, s.ff, s.hidden, Init::normal, sigma, s.experts);
      add(name("ffn_up_experts"), expert, s.ff, s.hidden, Init::normal, sigma, s.experts);
      add(name("ffn_down_experts"), expert, s.hidden, s.ff, Init::normal, sigma_out, s.experts);
    } else {
      add(name("ffn_gate"), matrix, s.ff, s.hidden, Init::normal, sigma);
      add(name("ffn_up"), matrix, s.ff, s.hidden, Init::normal, sigma);
      add(name("ffn_down"), matrix, s.hidden, s.ff, Init::normal, sigma_out);
    }
  }
  return t;
}

}  // namespace host
