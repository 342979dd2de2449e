/*
 * Advances a recurrent layer by one step, in plain loops with a fixed order of operations. The
 * inputs first pass through a per-channel convolution over recent steps, and the result replaces
 * them in place. Each value head then compares its value with what its decayed state predicts,
 * corrects the state, and reads the output from the corrected state. The convolution windows and
 * the states live in the caller's buffers and change with every call, so steps must run in
 * sequence, once each.
 */
#include "delta_reference.h"

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "random.h"

namespace ref {
namespace {

float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// Every NaN the step stores is the positive quiet NaN with no payload.
float canonical(float x) { return x != x ? from_bits(0x7FC00000) : x; }

}  // namespace

float delta_silu(float y) {
  // NaN fails this comparison and goes on. The clamps below then give it a harmless exponent, and
  // the final division by way of `y` still returns NaN.
  if (y < -88.0f) return 0.0f;
  const float kMax = from_bits(0x42B16666), kLog2e = from_bits(0x3FB8AA3B);
  const float kH1 = from_bits(0xBF317200), kH2 = from_bits(0xB5BFBE8E);
  const float c7 = from_bits(0x39500D01), c6 = from_bits(0x3AB60B61), c5 = from_bits(0x3C088889),
              c4 = from_bits(0x3D2AAAAB), c3 = from_bits(0x3E2AAAAB);
  float u = -y;
  u = u > -104.0f ? u : -104.0f;
  u = u < kMax ? u : kMax;
  // Near 1.5 * 2^23 neighbouring floats are 1 apart, so the addition rounds to an integer, which
  // can be read from the low bits. For `u` = 1 the product is about 1.44, so `n` and `t` are 1 and
  // `r` is about 0.307.
  const float w = u * kLog2e + 12582912.0f;
  uint32_t wbits;
  std::memcpy(&wbits, &w, sizeof wbits);
  const int32_t n = static_cast<int32_t>(wbits - 0x4B400000u);
  const float t = w - 12582912.0f;
  const float r = (u + t * kH1) + t * kH2;
  const float p =
      ((((((c7 * r + c6) * r + c5) * r + c4) * r + c3) * r + 0.5f) * r + 1.0f) * r + 1.0f;
  // The power of two is applied as two factors, because one exponent field may not hold it: `n` =
  // -150 would need a biased exponent of -23, while two halves of -75 need 52 each.
  const int32_t m = n >> 1;
  const float e = (p * from_bits(static_cast<uint32_t>(m + 127) << 23)) *
                  from_bits(static_cast<uint32_t>(n - m + 127) << 23);
  return y / (1.0f + e);
}

float sum_squares8(const float* x, uint64_t n) {
  float lane[8] = {};
  const uint64_t whole = n / 8 * 8;
  for (uint64_t e = 0; e < whole; ++e) lane[e % 8] = lane[e % 8] + x[e] * x[e];
  // Leftover elements go to the lanes from 0 up: with `n` = 11, elements 8 to 10 join lanes 0 to
  // 2.
  for (uint64_t e = whole; e < n; ++e) lane[e - whole] = lane[e - whole] + x[e] * x[e];
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

void delta_step(const DeltaArgs& a) {
  const uint64_t K = a.kernel, kd = a.key_dim, vd = a.value_dim;
  const uint64_t G = a.v_heads / a.k_heads;

  // Convolution of every channel (the order of channels does not matter:
  // each one is independent).
  for (uint64_t c = 0; c < a.conv_dim; ++c) {
    float* win = a.conv_state + c * K;
    // The window runs from oldest to newest. It keeps the raw input, so this must happen before
    // the convolved value overwrites `qkv`.
    for (uint64_t j = 0; j + 1 < K; ++j) win[j] = canonical(win[j + 1]);
    win[K - 1] = canonical(a.qkv[c]);
    // The bias starts the sum rather than ending it, which affects the rounding.
    float y = a.conv_bias ? a.conv_bias[c] : 0.0f;
    for (uint64_t j = 0; j < K; ++j) y = y + a.conv_weight[c * K + j] * win[j];
    a.qkv[c] = canonical(delta_silu(y));
  }

  std::vector<float> qn(kd), kn(kd), r(vd), delta(vd), o(vd);
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(kd)));
  const float norm_eps = from_bits(0x358637BD);
  for (uint64_t h = 0; h < a.v_heads; ++h) {
    const uint64_t i = h / G;
    // `qkv` holds all queries, then all keys, then all values. With 2 key heads of size 4, keys
    // start at 8 and values at 16. Several value heads share one query and key when `G` exceeds 1.
    const float* q = a.qkv + i * kd;
    const float* k = a.qkv + a.k_heads * kd + i * kd;
    const float* v = a.qkv + 2 * a.k_heads * kd + h * vd;
    // The added constant keeps the inverse finite for an all-zero vector.
    const float inv_q = 1.0f / std::sqrt(sum_squares8(q, kd) + norm_eps);
    const float inv_k = 1.0f / std::sqrt(sum_squares8(k, kd) + norm_eps);
    for (uint64_t j = 0; j < kd; ++j) {
      qn[j] = (q[j] * inv_q) * scale;
      kn[j] = k[j] * inv_k;
    }
    const float beta = 1.0f / (std::exp(-a.beta_logit[h]) + 1.0f);
    const float A = std::exp(a.a_log[h]);
    const float s = a.dt[h] + a.dt_bias[h];
    // Above 20 the exact result differs from `s` by about 2e-9, less than a float there can show,
    // and the shortcut also avoids overflow in the exponential.
    const float softplus = s > 20.0f ? s : std::log1p(std::exp(s));
    const float decay = std::exp(-A * softplus);

    float* S = a.state + h * kd * vd;
    for (uint64_t c = 0; c < vd; ++c) {
      float acc = 0.0f;
      // The prediction uses the decayed state without storing it. `r` and `delta` must be complete
      // before the update loop overwrites `S`, which applies the same decay again.
      for (uint64_t j = 0; j < kd; ++j) acc = acc + (S[j * vd + c] * decay) * kn[j];
      r[c] = acc;
    }
    for (uint64_t c = 0; c < vd; ++c) delta[c] = (v[c] - r[c]) * beta;
    for (uint64_t c = 0; c < vd; ++c) o[c] = 0.0f;
    for (uint64_t j = 0; j < kd; ++j) {
      for (uint64_t c = 0; c < vd; ++c) {
        S[j * vd + c] = canonical(delta[c] * kn[j] + S[j * vd + c] * decay);
        // Reads the entry just updated, so the output already includes this step's correction.
        o[c] = o[c] + S[j * vd + c] * qn[j];
      }
    }
    // Scales by the root mean square of `o`, with `eps` guarding against a zero mean.
    const float mean = sum_squares8(o.data(), vd) / static_cast<float>(vd) + a.eps;
    const float inverse = 1.0f / std::sqrt(mean);
    for (uint64_t c = 0; c < vd; ++c) {
      a.out[h * vd + c] =
          canonical(((o[c] * inverse) * a.norm_weight[c]) * delta_silu(a.gate[h * vd + c]));
    }
  }
}

DeltaArgs DeltaLayer::args() {
  // The pointers borrow the layer's vectors, so the layer must outlive the result and its vectors
  // must not be resized meanwhile.
  return DeltaArgs{qkv.data(),
                   conv_state.data(),
                   conv_weight.data(),
                   with_bias ? conv_bias.data() : nullptr,
                   conv_dim,
                   kernel,
                   gate.data(),
                   dt.data(),
                   beta_logit.data(),
                   a_log.data(),
                   dt_bias.data(),
                   state.data(),
                   k_heads,
                   v_heads,
                   key_dim,
                   value_dim,
                   norm_weight.data(),
                   eps,
                   out.data()};
}

DeltaLayer random_delta_layer(uint64_t k_heads, uint64_t v_heads, uint64_t key_dim,
                              uint64_t value_dim, uint64_t kernel, uint32_t seed) {
  // One generator feeds the draws in sequence, so adding, removing or reordering a call changes
  // every later array made from the same seed.
  std::mt19937 gen(seed);
  auto uniform = [&](uint64_t n, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& f : v) f = d(gen);
    return v;
  };
  DeltaLayer l;
  l.k_heads = k_heads;
  l.v_heads = v_heads;
  l.key_dim = key_dim;
  l.value_dim = value_dim;
  l.kernel = kernel;
  // Matches the query, key and value layout that the step reads: 2 key heads of 4 and 4 value
  // heads of 3 give 28 channels.
  l.conv_dim = 2 * k_heads * key_dim + v_heads * value_dim;
  l.qkv = uniform(l.conv_dim, -3.0f, 3.0f);
  l.conv_state = uniform(l.conv_dim * kernel, -2.0f, 2.0f);
  l.conv_weight = uniform(l.conv_dim * kernel, -0.6f, 0.6f);
  l.conv_bias = uniform(l.conv_dim, -0.3f, 0.3f);
  l.gate = uniform(v_heads * value_dim, -4.0f, 4.0f);
  l.dt = uniform(v_heads, -3.0f, 3.0f);
  l.beta_logit = uniform(v_heads, -4.0f, 4.0f);
  l.a_log = uniform(v_heads, -3.0f, 1.5f);
  l.dt_bias = uniform(v_heads, -1.0f, 1.0f);
  // Mixed magnitudes, so that the order of every sum shows in its rounding.
  l.state = random_floats(v_heads * key_dim * value_dim, seed + 1);
  l.norm_weight = uniform(value_dim, 0.5f, 1.5f);
  l.out.assign(v_heads * value_dim, 0.0f);
  return l;
}

}  // namespace ref
