/*
 * Runs a model one token at a time. The constructor resolves tensor names to pointers into the
 * weight file and sizes the buffers; step then loads the token's embedding into x_, and each layer
 * norms x_ into h_, computes from h_, and adds its result back to x_. The product methods pick the
 * native call that matches how a matrix is stored. The scratch buffers are shared by all layers,
 * so steps on one Decoder must not overlap, and positions must come in order because caches and
 * recurrent states carry over. The weight file and the profile must outlive the Decoder.
 */
#include "decoder.h"

#include <algorithm>
#include <cmath>

#include "error.h"
#include "qel_native.h"

namespace host {
namespace {

// Builds a view into the file's data and copies no weights. A type other than bf16 is taken as
// P12, so `name` must refer to a tensor of one of these two types.
Matrix matrix(const WeightFile& file, const std::string& name) {
  const Tensor& t = file.get(name);
  Matrix m;
  m.type = t.entry.type;
  m.rows = t.entry.rows;
  m.cols = t.entry.cols;
  if (m.type == Dtype::bf16) {
    m.bf16 = reinterpret_cast<const uint16_t*>(t.data);
  } else {
    // The part offsets are not stored in the file; they are derived again from the shape and the
    // exception count.
    const P12Layout l = p12_layout(m.rows, m.cols, t.entry.exceptions);
    m.p12 = {t.data + l.low,
             t.data + l.codes,
             t.data + l.table,
             reinterpret_cast<const int32_t*>(t.data + l.exc_pos),
             t.data + l.exc_high,
             t.entry.exceptions,
             m.rows,
             m.cols};
  }
  return m;
}

Experts experts(const WeightFile& file, const std::string& name) {
  const Tensor& t = file.get(name);
  return {t.entry.type, t.entry.rows, t.entry.cols, t.data, t.entry.count};
}

// The type is not looked at, so the named tensor must hold f32 values.
const float* floats(const WeightFile& file, const std::string& name) {
  return reinterpret_cast<const float*>(file.get(name).data);
}

// A fresh seed for the sampler at every position.
uint64_t step_seed(uint64_t seed, uint64_t pos) {
  // The multipliers are odd and the xor-shifts can be undone, so for one base seed two different
  // positions never get the same result. The same seed and position always give the same draw
  // seed.
  uint64_t x = seed ^ (pos * 0x9E3779B97F4A7C15ull);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

// The native layout keeps the codes of all experts together, half a byte per weight; the ggml
// layout has 17-byte blocks of 32 weights. With 2 x 64 weights, expert 3 starts at 3 x 64 = 192 in
// the first and at 12 x 17 = 204 in the second.
const uint8_t* Experts::codes(uint64_t e) const {
  const uint64_t weights = rows * cols;
  return type == Dtype::mxfp4 ? data + e * weights / 2 : data + e * weights / 32 * 17;
}

// The scales start after the codes of the whole stack, one byte per 32 weights. With 4 experts of
// 2 x 64 weights, those of expert 3 start at 256 + 12 = 268.
const uint8_t* Experts::scales(uint64_t e) const {
  const uint64_t weights = rows * cols;
  return data + count * weights / 2 + e * weights / 32;
}

Decoder::Decoder(const WeightFile& file, uint64_t max_positions, uint64_t threads,
                 Profile& profile)
    : file_(file),
      s_(file.shape),
      max_positions_(max_positions),
      threads_(threads),
      profile_(profile),
      rope_(file.shape.head_dim, file.shape.rope_theta) {
  output_ = matrix(file, "output");
  output_norm_ = floats(file, "output_norm");
  layers_.resize(s_.layers);
  for (uint32_t l = 0; l < s_.layers; ++l) {
    Layer& L = layers_[l];
    auto name = [l](const char* part) { return layer_tensor(l, part); };
    L.attn_norm = floats(file, name("attn_norm"));
    L.ffn_norm = floats(file, name("ffn_norm"));
    L.attends = s_.attends(l);
    L.slides = s_.slides(l);
    if (L.attends) {
      L.q = matrix(file, name("attn_q"));
      L.k = matrix(file, name("attn_k"));
      L.v = matrix(file, name("attn_v"));
      L.o = matrix(file, name("attn_out"));
      // The cache is reserved in full for max_positions, on sliding layers too, so the distance
      // between heads stays fixed while decoding.
      L.k_cache.resize(s_.kv_heads * max_positions * s_.head_dim);
      L.v_cache.resize(L.k_cache.size());
    } else {
      L.mixed = matrix(file, name("delta_qkv"));
      L.gate = matrix(file, name("delta_gate"));
      L.beta = matrix(file, name("delta_beta"));
      L.dt = matrix(file, name("delta_dt"));
      L.out = matrix(file, name("delta_out"));
      L.conv = floats(file, name("delta_conv"));
      L.a_log = floats(file, name("delta_a_log"));
      L.dt_bias = floats(file, name("delta_dt_bias"));
      L.delta_norm = floats(file, name("delta_norm"));
      L.conv_state.resize(s_.conv_dim() * s_.conv_kernel);
      L.state.resize(s_.delta_v_heads * s_.delta_dim * s_.delta_dim);
    }
    // Hybrid models take the dense branch here, as step does when it picks the feed-forward.
    if (s_.kind == Kind::moe) {
      L.router = matrix(file, name("ffn_router"));
      L.gate_experts = experts(file, name("ffn_gate_experts"));
      L.up_experts = experts(file, name("ffn_up_experts"));
      L.down_experts = experts(file, name("ffn_down_experts"));
    } else {
      L.ffn_gate = matrix(file, name("ffn_gate"));
      L.ffn_up = matrix(file, name("ffn_up"));
      L.ffn_down = matrix(file, name("ffn_down"));
    }
  }

  // What every step reads of the weights; the output matrix only when it
  // samples; of each expert stack only the active experts.
  for (const ModelTensor& t : model_tensors(s_, file.format)) {
    const double bytes = static_cast<double>(file.get(t.name).entry.size);
    if (t.name == "output") {
      output_bytes_ = bytes;
      // The output matrix doubles as the embedding table, so a step reads one of its rows even
      // when it does not sample; step_bytes adds output_bytes_ for the full product.
      weight_bytes_ += bytes / static_cast<double>(s_.vocab);  // the embedding row
    } else if (t.count > 1) {
      weight_bytes_ += bytes * static_cast<double>(s_.active) / static_cast<double>(t.count);
    } else {
      weight_bytes_ += bytes;
    }
  }

  // x_ carries the running sum through the layers, h_ its normed copy, and proj_ a block's output
  // before it is added to x_.
  const uint64_t H = s_.hidden;
  x_.resize(H);
  h_.resize(H);
  proj_.resize(H);
  q_.resize(s_.heads * s_.head_dim);
  attn_.resize(q_.size());
  k_.resize(s_.kv_heads * s_.head_dim);
  v_.resize(k_.size());
  gate_.resize(s_.ff);
  up_.resize(s_.ff);
  act_.resize(s_.ff);
  logits_.resize(s_.vocab);
  if (s_.kind == Kind::hybrid) {
    mixed_.resize(s_.conv_dim());
    dgate_.resize(s_.delta_v_heads * s_.delta_dim);
    dout_.resize(dgate_.size());
    beta_.resize(s_.delta_v_heads);
    dt_.resize(s_.delta_v_heads);
  }
  if (s_.kind == Kind::moe) {
    router_logits_.resize(s_.experts);
    expert_ids_.resize(s_.active);
    expert_weights_.resize(s_.active);
    for (auto* v : {&expert_gate_, &expert_up_, &expert_act_}) v->assign(s_.active, Vec<float>(s_.ff));
    expert_down_.assign(s_.active, Vec<float>(H));
  }
}

// With a window of 4, position 2 attends over 3 positions and position 9 over 4. The current
// position is included.
uint64_t Decoder::attended(const Layer& layer, uint64_t pos) const {
  return layer.slides ? std::min(pos + 1, s_.window) : pos + 1;
}

double Decoder::step_bytes(uint64_t pos, bool sample) const {
  double bytes = weight_bytes_ + (sample ? output_bytes_ : 0.0);
  for (const Layer& L : layers_) {
    if (L.attends) {
      // One factor of 2 is for keys and values, the other for the two bytes of a bf16 element.
      bytes += 2.0 * 2.0 * static_cast<double>(s_.kv_heads * attended(L, pos) * s_.head_dim);
    } else {
      bytes += 4.0 * static_cast<double>(L.state.size() + L.conv_state.size());
    }
  }
  return bytes;
}

// x holds m.cols floats and y receives m.rows. They must not share a buffer, which is why the
// callers keep separate scratch vectors for input and output.
void Decoder::product(const Matrix& m, const float* x, float* y) {
  if (m.type == Dtype::bf16) {
    profile_.call(Work::gemv_bf16_rows, [&] {
      return qel_gemv_bf16_rows(m.bf16, m.rows, m.cols, x, 1, y, threads_);
    });
  } else {
    const P12View& p = m.p12;
    profile_.call(Work::gemv_p12_rows, [&] {
      return qel_gemv_p12_rows(p.low, p.codes, p.table, p.exc_pos, p.exc_high, p.n_exc, p.rows,
                               p.cols, x, 1, y, threads_);
    });
  }
}

// The three lists run in parallel and must have equal lengths of at most kMax; delta uses all four
// places.
void Decoder::products(std::initializer_list<const Matrix*> ms,
                       std::initializer_list<const float*> xs, std::initializer_list<float*> ys) {
  constexpr size_t kMax = 4;
  const size_t n = ms.size();
  const uint16_t* w[kMax];
  uint64_t rows[kMax], cols[kMax], batch[kMax];
  const float* x[kMax];
  float* y[kMax];
  bool all_bf16 = true;
  for (size_t i = 0; i < n; ++i) {
    const Matrix* m = ms.begin()[i];
    all_bf16 = all_bf16 && m->type == Dtype::bf16;
    w[i] = m->bf16;
    rows[i] = m->rows;
    cols[i] = m->cols;
    batch[i] = 1;
    x[i] = xs.begin()[i];
    y[i] = ys.begin()[i];
  }
  // A single P12 matrix sends the whole set down the one-by-one path. Its bf16 pointer is null, so
  // w must not be used then.
  if (!all_bf16) {
    for (size_t i = 0; i < n; ++i) product(*ms.begin()[i], x[i], y[i]);
    return;
  }
  profile_.call(Work::gemv_bf16_group,
                [&] { return qel_gemv_bf16_group(n, w, rows, cols, x, batch, y, threads_); });
}

// Item i multiplies expert ids[i] of stacks[i] by x[i] into y[i]. The first stack's type selects
// the call for all items, so n must be at least 1 and the stacks must share one layout.
void Decoder::expert_products(const Experts* const* stacks, const uint32_t* ids, uint64_t n,
                              const float* const* x, float* const* y) {
  constexpr size_t kMax = 64;
  // moe_ffn asks for two products per active expert, so this allows up to 32 active experts.
  if (n > kMax) throw HostError("too many expert products in one call");
  const uint8_t* w[kMax];
  const uint8_t* scales[kMax];
  uint64_t rows[kMax], cols[kMax], batch[kMax];
  for (uint64_t i = 0; i < n; ++i) {
    w[i] = stacks[i]->codes(ids[i]);
    // In the ggml layout the blocks hold everything, so the codes pointer alone is enough.
    scales[i] = stacks[i]->type == Dtype::mxfp4 ? stacks[i]->scales(ids[i]) : nullptr;
    rows[i] = stacks[i]->rows;
    cols[i] = stacks[i]->cols;
    batch[i] = 1;
  }
  if (stacks[0]->type == Dtype::mxfp4) {
    profile_.call(Work::gemv_mxfp4_group, [&] {
      return qel_gemv_mxfp4_group(n, w, scales, rows, cols, x, batch, y, threads_);
    });
  } else {
    profile_.call(Work::gemv_mxfp4_ggml_group, [&] {
      return qel_gemv_mxfp4_ggml_group(n, w, rows, cols, x, batch, y, threads_);
    });
  }
}

// The token must be a row of the output matrix, from 0 to vocab - 1. The -1 that step returns
// without sampling must not be fed back, since the cast would make it a huge row number.
void Decoder::embed(int32_t token) {
  profile_.host(Work::embedding, [&] {
    const auto row = static_cast<uint64_t>(token);
    if (output_.type == Dtype::bf16) {
      bf16_row(output_.bf16, s_.hidden, row, x_.data());
    } else {
      p12_row(output_.p12, row, x_.data());
    }
  });
}

void Decoder::attention(Layer& L, uint64_t pos) {
  const uint64_t hd = s_.head_dim, stride = max_positions_ * hd;
  products({&L.q, &L.k, &L.v}, {h_.data(), h_.data(), h_.data()},
           {q_.data(), k_.data(), v_.data()});
  // The rotation uses the position that step set through rope_.at. Values are not rotated, and
  // keys are rotated before they are cached, so cached keys need no further work at later
  // positions.
  profile_.host(Work::rope, [&] {
    rope_.apply(q_.data(), s_.heads);
    rope_.apply(k_.data(), s_.kv_heads);
  });
  // The write has to come before the attention call, because the attended range includes the
  // current position.
  profile_.host(Work::kv_write, [&] {
    write_position(k_.data(), s_.kv_heads, hd, pos, stride, L.k_cache.data());
    write_position(v_.data(), s_.kv_heads, hd, pos, stride, L.v_cache.data());
  });
  // A sliding layer attends over the last `window` positions: the cache
  // pointers move to the first of them, and the head stride stays that of
  // the whole cache (at least n_pos x head_dim, as the export asks).
  const uint64_t n_pos = attended(L, pos);
  // With a window of 4 at position 9, n_pos is 4 and first is 6, so positions 6 to 9 are read.
  const uint64_t first = pos + 1 - n_pos;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  profile_.call(Work::attn_decode_bf16, [&] {
    return qel_attn_decode_bf16(q_.data(), L.k_cache.data() + first * hd,
                                L.v_cache.data() + first * hd, n_pos, s_.heads, s_.kv_heads, hd,
                                stride, stride, scale, attn_.data(), threads_);
  });
  product(L.o, attn_.data(), proj_.data());
  profile_.host(Work::residual, [&] { add(x_.data(), proj_.data(), s_.hidden); });
}

// No position is passed: what earlier tokens contributed lives in conv_state and state, so a
// skipped or repeated step would change later results.
void Decoder::delta(Layer& L) {
  products({&L.mixed, &L.gate, &L.beta, &L.dt}, {h_.data(), h_.data(), h_.data(), h_.data()},
           {mixed_.data(), dgate_.data(), beta_.data(), dt_.data()});
  profile_.call(Work::delta_step, [&] {
    return qel_delta_step(mixed_.data(), L.conv_state.data(), L.conv, nullptr, s_.conv_dim(),
                          s_.conv_kernel, dgate_.data(), dt_.data(), beta_.data(), L.a_log,
                          L.dt_bias, L.state.data(), s_.delta_k_heads, s_.delta_v_heads,
                          s_.delta_dim, s_.delta_dim, L.delta_norm, s_.norm_eps, dout_.data(),
                          threads_);
  });
  product(L.out, dout_.data(), proj_.data());
  profile_.host(Work::residual, [&] { add(x_.data(), proj_.data(), s_.hidden); });
}

void Decoder::dense_ffn(Layer& L) {
  products({&L.ffn_gate, &L.ffn_up}, {h_.data(), h_.data()}, {gate_.data(), up_.data()});
  profile_.host(Work::swiglu, [&] { swiglu(gate_.data(), up_.data(), s_.ff, act_.data()); });
  product(L.ffn_down, act_.data(), proj_.data());
  profile_.host(Work::residual, [&] { add(x_.data(), proj_.data(), s_.hidden); });
}

void Decoder::moe_ffn(Layer& L) {
  const uint64_t k = s_.active;
  product(L.router, h_.data(), router_logits_.data());
  profile_.host(Work::router, [&] {
    route(router_logits_.data(), s_.experts, k, expert_ids_.data(), expert_weights_.data());
  });
  // Gate and up of every active expert in one call: products 2j and 2j + 1.
  std::vector<const Experts*> stacks(2 * k);
  std::vector<uint32_t> ids(2 * k);
  // All the gate and up products read the same normed input; only the down products below have an
  // input per expert.
  std::vector<const float*> x(2 * k, h_.data());
  std::vector<float*> y(2 * k);
  for (uint64_t j = 0; j < k; ++j) {
    stacks[2 * j] = &L.gate_experts;
    stacks[2 * j + 1] = &L.up_experts;
    // Active experts 7 and 3 give ids 7, 7, 3, 3, with gate outputs at even places and up outputs
    // at odd ones.
    ids[2 * j] = ids[2 * j + 1] = expert_ids_[j];
    y[2 * j] = expert_gate_[j].data();
    y[2 * j + 1] = expert_up_[j].data();
  }
  expert_products(stacks.data(), ids.data(), 2 * k, x.data(), y.data());
  profile_.host(Work::swiglu, [&] {
    for (uint64_t j = 0; j < k; ++j) {
      swiglu(expert_gate_[j].data(), expert_up_[j].data(), s_.ff, expert_act_[j].data());
    }
  });
  // The first k places of the arrays are reused. What remains in the second half is ignored,
  // because the next call gets k as its count.
  for (uint64_t j = 0; j < k; ++j) {
    stacks[j] = &L.down_experts;
    x[j] = expert_act_[j].data();
    y[j] = expert_down_[j].data();
  }
  expert_products(stacks.data(), expert_ids_.data(), k, x.data(), y.data());
  // The weighted sum goes straight into x_, so it needs no separate buffer and is the residual add
  // as well.
  profile_.host(Work::residual, [&] {
    for (uint64_t j = 0; j < k; ++j) {
      add_scaled(x_.data(), expert_down_[j].data(), expert_weights_[j], s_.hidden);
    }
  });
}

int32_t Decoder::step(int32_t token, uint64_t pos, bool sample, const Sampling& sampling) {
  // Checked before anything is written, since attention would otherwise write beyond the caches.
  if (pos >= max_positions_) throw HostError("position past the key/value cache");
  embed(token);
  // The rotary position is the same for all layers, so it is set once, before the first attention
  // call.
  profile_.host(Work::rope, [&] { rope_.at(pos); });
  for (Layer& L : layers_) {
    profile_.host(Work::rms_norm,
                  [&] { rms_norm(x_.data(), L.attn_norm, s_.hidden, s_.norm_eps, h_.data()); });
    if (L.attends) {
      attention(L, pos);
    } else {
      delta(L);
    }
    // h_ is computed anew because the block above has changed x_.
    profile_.host(Work::rms_norm,
                  [&] { rms_norm(x_.data(), L.ffn_norm, s_.hidden, s_.norm_eps, h_.data()); });
    if (s_.kind == Kind::moe) {
      moe_ffn(L);
    } else {
      dense_ffn(L);
    }
  }
  // Without sampling the final norm and the output product are skipped, but caches and states have
  // already taken in the token. This suits prompt tokens whose logits are not needed.
  if (!sample) return -1;
  profile_.host(Work::rms_norm,
                [&] { rms_norm(x_.data(), output_norm_, s_.hidden, s_.norm_eps, h_.data()); });
  product(output_, h_.data(), logits_.data());
  // The draw depends on the base seed and the position alone, not on how many samples were taken
  // before.
  const uint64_t seed = step_seed(sampling.seed, pos);
  int32_t next = 0;
  profile_.call(Work::sample_pick, [&] {
    return qel_sample_pick(logits_.data(), 1, s_.vocab, &seed, sampling.temperature,
                           sampling.top_k, sampling.top_p, &next, threads_);
  });
  return next;
}

}  // namespace host
