// The chunk plan, the starting values of the partial records, and the
// choice of the level's merge (kernels/merge.cpp).
#include <cstring>
#include <limits>

#include "attn/attn.h"
#include "frame/isa.h"
#include "isa/dispatch.h"

namespace qel {
namespace {

inline uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

AttnPlan attn_plan(uint64_t n_pos, uint64_t n_kv_heads, uint64_t threads) {
  if (threads < 2) return AttnPlan{n_pos, 1};
  // 2T <= 2048, so neither this nor the chunk count can overflow.
  uint64_t parts = ceil_div(2 * threads, n_kv_heads);
  if (parts < 1) parts = 1;
  uint64_t len = ceil_div(n_pos, parts);
  if (len < 64) len = 64;
  return AttnPlan{len, ceil_div(n_pos, len)};
}

void attn_init_records(float* scratch, uint64_t n_records, uint64_t group, uint64_t head_dim,
                       uint64_t stride) {
  const uint64_t record_len = attn_record_len(group, head_dim);
  for (uint64_t r = 0; r < n_records; ++r) {
    float* record = scratch + r * stride;
    std::memset(record, 0, record_len * sizeof(float));
    float* max = record + group * head_dim;
    for (uint64_t j = 0; j < group; ++j) max[j] = -std::numeric_limits<float>::infinity();
  }
}

void attn_merge(const float* scratch, float* out, uint64_t n_kv_heads, uint64_t group,
                uint64_t head_dim, uint64_t n_chunks, uint64_t stride) {
  using Merge = void (*)(const float*, float*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  const Merge merge = by_level<Merge>(isa_level(), avx512::attn_merge_level,
                                      avx2::attn_merge_level, portable::attn_merge_level);
  merge(scratch, out, n_kv_heads, group, head_dim, n_chunks, stride);
}

}  // namespace qel
