// Plain attention decode, one query head at a time, in exactly the operation
// order the library fixes for a level and a resolved thread count, so that
// every kernel can be compared with it bit for bit.
#pragma once

#include <cstdint>
#include <vector>

namespace ref {

// The instruction-set levels, numbered as the library numbers them.
enum class AttnLevel { kAvx512 = 0, kAvx2 = 1, kScalar = 3 };
const char* attn_level_name(AttnLevel level);

// Positions per chunk and chunk count for resolved thread count T.
struct AttnChunks {
  uint64_t len;
  uint64_t count;
};
AttnChunks attn_chunks(uint64_t n_pos, uint64_t n_kv_heads, uint64_t threads);

// dot(q, k) over n elements in the level's summation order.
float attn_dot(AttnLevel level, const float* q, const float* k, uint64_t n);

// out (n_heads x head_dim) for an f32 cache at `level` with resolved thread
// count `threads`. A bf16 cache is compared by widening it first.
void attn_decode(AttnLevel level, uint64_t threads, const float* q, const float* k_cache,
                 const float* v_cache, uint64_t n_pos, uint64_t n_heads, uint64_t n_kv_heads,
                 uint64_t head_dim, uint64_t k_head_stride, uint64_t v_head_stride, float scale,
                 float* out);

std::vector<float> widen_bf16(const std::vector<uint16_t>& words);

}  // namespace ref
