/*
 * Computes attention for each query head by walking the cached positions in chunks, keeping a
 * running softmax in each and merging the chunks in order. The level decides how a dot product is
 * summed, and the thread count decides where chunks begin. Both change the rounding, so the order
 * of operations here is part of the result and must not be rearranged.
 */
#include "attn_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "reference.h"

namespace ref {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// False for NaN too, since every comparison with NaN fails.
bool finite(float x) { return std::fabs(x) <= std::numeric_limits<float>::max(); }

}  // namespace

const char* attn_level_name(AttnLevel level) {
  switch (level) {
    case AttnLevel::kAvx512: return "avx512";
    case AttnLevel::kAvx2: return "avx2";
    default: return "scalar";
  }
}

AttnChunks attn_chunks(uint64_t n_pos, uint64_t n_kv_heads, uint64_t threads) {
  if (threads < 2) return {n_pos, 1};
  // Aims at two parts per thread, shared among the key/value heads, with at least 64 positions
  // each. For 1000 positions, 4 heads and 8 threads this gives 4 parts of 250. With 100 positions
  // the length 25 is raised to 64, leaving 2 chunks.
  uint64_t parts = (2 * threads + n_kv_heads - 1) / n_kv_heads;
  if (parts < 1) parts = 1;
  uint64_t len = (n_pos + parts - 1) / parts;
  if (len < 64) len = 64;
  return {len, (n_pos + len - 1) / len};
}

float attn_dot(AttnLevel level, const float* q, const float* k, uint64_t n) {
  const uint64_t full = n / 16 * 16;
  float s = 0.0f;
  if (level == AttnLevel::kScalar) {
    for (uint64_t i = 0; i < n; ++i) s = ref::fma(k[i], q[i], s);
    return s;
  }
  if (level == AttnLevel::kAvx2) {
    // Two sets of eight lanes take alternate halves of each 16-element block, then are added lane
    // by lane and reduced in pairs.
    float a[8] = {}, c[8] = {}, t[8];
    for (uint64_t b = 0; b < full; b += 16) {
      for (int l = 0; l < 8; ++l) {
        a[l] = ref::fma(k[b + l], q[b + l], a[l]);
        c[l] = ref::fma(k[b + 8 + l], q[b + 8 + l], c[l]);
      }
    }
    for (int l = 0; l < 8; ++l) t[l] = a[l] + c[l];
    s = ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
  } else {
    float a[16] = {};
    for (uint64_t b = 0; b < full; b += 16) {
      for (int l = 0; l < 16; ++l) a[l] = ref::fma(k[b + l], q[b + l], a[l]);
    }
    // Sixteen lanes are added from left to right here, not in pairs, so the rounding differs from
    // the branch above.
    s = a[0];
    for (int l = 1; l < 16; ++l) s = s + a[l];
  }
  // The tail is fused onto the reduced sum: for `n` = 35, elements 32 to 34. Below 16 elements
  // this loop does all the work.
  for (uint64_t i = full; i < n; ++i) s = ref::fma(k[i], q[i], s);
  return s;
}

void attn_decode(AttnLevel level, uint64_t threads, const float* q, const float* k_cache,
                 const float* v_cache, uint64_t n_pos, uint64_t n_heads, uint64_t n_kv_heads,
                 uint64_t head_dim, uint64_t k_head_stride, uint64_t v_head_stride, float scale,
                 float* out) {
  // `n_kv_heads` must divide `n_heads`, or the last heads would index past the cache. With 8 and
  // 2, head 5 reads key/value head 1.
  const uint64_t group = n_heads / n_kv_heads;
  const AttnChunks chunks = attn_chunks(n_pos, n_kv_heads, threads);
  for (uint64_t h = 0; h < n_heads; ++h) {
    const uint64_t g = h / group;
    const float* qh = q + h * head_dim;
    float* o = out + h * head_dim;
    std::vector<float> acc(head_dim);
    for (uint64_t d = 0; d < head_dim; ++d) o[d] = 0.0f;
    float big_m = -kInf, big_l = 0.0f;
    for (uint64_t c = 0; c < chunks.count; ++c) {
      // The chunk's online softmax.
      float m = -kInf, l = 0.0f;
      for (uint64_t d = 0; d < head_dim; ++d) acc[d] = 0.0f;
      const uint64_t end = std::min(n_pos, (c + 1) * chunks.len);
      for (uint64_t p = c * chunks.len; p < end; ++p) {
        const float* k = k_cache + g * k_head_stride + p * head_dim;
        const float* v = v_cache + g * v_head_stride + p * head_dim;
        const float x = attn_dot(level, qh, k, head_dim) * scale;
        float w;
        if (x > m) {
          // A new maximum rescales what was gathered so far, so that its own weight is exactly 1.
          // Scores 1 then 3 give a factor of exp(-2), about 0.135, and a weight total of 1.135. A
          // NaN score fails the comparison and makes the weight NaN below.
          const float f = std::exp(m - x);
          for (uint64_t d = 0; d < head_dim; ++d) acc[d] = acc[d] * f;
          const float fl = f * l;
          l = fl + 1.0f;
          m = x;
          w = 1.0f;
        } else {
          w = std::exp(x - m);
          l = w + l;
        }
        for (uint64_t d = 0; d < head_dim; ++d) acc[d] = ref::fma(v[d], w, acc[d]);
      }
      // Merged into the running total in chunk order.
      float next_m = big_m;
      if (std::isnan(big_m)) {
        next_m = m;
      } else if (!std::isnan(m)) {
        next_m = std::max(big_m, m);
      }
      // Both sides are rescaled to the larger maximum. An infinite one gets factor 0 instead of an
      // exponential, so the initial -inf total drops out without computing inf - inf.
      const float alpha = finite(big_m) ? std::exp(big_m - next_m) : 0.0f;
      const float beta = finite(m) ? std::exp(m - next_m) : 0.0f;
      for (uint64_t d = 0; d < head_dim; ++d) {
        const float from_chunk = acc[d] * beta;
        const float from_total = o[d] * alpha;
        o[d] = from_chunk + from_total;
      }
      const float lb = l * beta, la = big_l * alpha;
      big_l = lb + la;
      big_m = next_m;
    }
    // One reciprocal is multiplied in; dividing each element could round differently.
    const float r = 1.0f / big_l;
    for (uint64_t d = 0; d < head_dim; ++d) o[d] = r * o[d];
  }
}

std::vector<float> widen_bf16(const std::vector<uint16_t>& words) {
  std::vector<float> f(words.size());
  for (size_t i = 0; i < words.size(); ++i) f[i] = bf16_to_f32(words[i]);
  return f;
}

}  // namespace ref
