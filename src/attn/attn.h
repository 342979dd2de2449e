// Attention decode internals shared by the exports, the chunk kernels and the
// merge: the job context, the chunk plan and the layout of partial records.
//
// The positions of every key/value head are cut into chunks. Each
// (key/value head g, chunk c) pair is reduced by the online softmax into one
// partial record, record index r = g * n_chunks + c; all records live in one
// f32 array of n_kv_heads * n_chunks * record_len floats. A record holds, for
// the `group` query heads of its key/value head:
//   acc  group * head_dim  unnormalised weighted sum of value rows (row j at j * head_dim)
//   max  group             running maximum of the scaled scores   (starts at -inf)
//   sum  group             running sum of exp(score - max)        (starts at 0)
#pragma once

#include <cstdint>

namespace qel {

// What every job of one call reads. Elem is float for an f32 cache and
// uint16_t (bf16 words) for a bf16 cache.
template <class Elem>
struct AttnContext {
  const float* q;       // n_heads x head_dim, head-major
  const Elem* k_cache;  // element (g, p, d) at g * k_head_stride + p * head_dim + d
  const Elem* v_cache;  // the same with v_head_stride
  uint64_t head_dim;
  uint64_t group;  // query heads per key/value head
  uint64_t k_head_stride;
  uint64_t v_head_stride;
  float scale;
};

// Chunks of at least 64 positions, about two records per worker: with
// T < 2 one chunk per key/value head, otherwise
// parts = max(1, ceil(2T / n_kv_heads)), chunk_len = max(64, ceil(n_pos / parts)).
struct AttnPlan {
  uint64_t chunk_len;
  uint64_t n_chunks;
};
AttnPlan attn_plan(uint64_t n_pos, uint64_t n_kv_heads, uint64_t threads);

inline uint64_t attn_record_len(uint64_t group, uint64_t head_dim) { return group * (head_dim + 2); }

// Sets every record to its starting values: acc and sum 0, max -inf.
void attn_init_records(float* scratch, uint64_t n_records, uint64_t group, uint64_t head_dim);

// Fills record `record_index` from positions
// [c * chunk_len, min(n_pos, (c + 1) * chunk_len)) of its key/value head, in
// increasing order. Records start as attn_init_records leaves them.
template <class Elem>
using AttnChunkKernel = void (*)(const AttnContext<Elem>& context, uint64_t record_index,
                                 uint64_t n_chunks, uint64_t chunk_len, uint64_t n_pos,
                                 float* record);

// One kernel per level and cache type; they differ only in the summation
// order of the key dot products (see kernels/chunk.cpp).
namespace avx512 {
void attn_chunk(const AttnContext<float>&, uint64_t, uint64_t, uint64_t, uint64_t, float*);
void attn_chunk(const AttnContext<uint16_t>&, uint64_t, uint64_t, uint64_t, uint64_t, float*);
}  // namespace avx512
namespace avx2 {
void attn_chunk(const AttnContext<float>&, uint64_t, uint64_t, uint64_t, uint64_t, float*);
void attn_chunk(const AttnContext<uint16_t>&, uint64_t, uint64_t, uint64_t, uint64_t, float*);
}  // namespace avx2
namespace portable {
void attn_chunk(const AttnContext<float>&, uint64_t, uint64_t, uint64_t, uint64_t, float*);
void attn_chunk(const AttnContext<uint16_t>&, uint64_t, uint64_t, uint64_t, uint64_t, float*);
}  // namespace portable

// The merge keeps the factors of up to this many chunks on the stack; more
// go to the heap.
inline constexpr uint64_t kMergeStackChunks = 512;

// Writes out (n_kv_heads * group rows of head_dim) from all records,
// combining the chunks of each query head in chunk order on the calling
// thread, by the level's merge (the same bits at every level). Every NaN it
// writes is the canonical one (frame/nan.h).
void attn_merge(const float* scratch, float* out, uint64_t n_kv_heads, uint64_t group,
                uint64_t head_dim, uint64_t n_chunks, uint64_t record_len);
namespace avx512 {
void attn_merge_level(const float*, float*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
}  // namespace avx512
namespace avx2 {
void attn_merge_level(const float*, float*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
}  // namespace avx2
namespace portable {
void attn_merge_level(const float*, float*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
}  // namespace portable

}  // namespace qel
