// The chunk plan, the starting values of the partial records, and the merge
// of the records into the output.
#include <cmath>
#include <cstring>
#include <limits>

#include "attn/attn.h"
#include "frame/nan.h"

namespace qel {
namespace {

inline uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Finite here means a magnitude at most the largest finite float; NaN is not.
inline bool finite(float x) { return std::fabs(x) <= std::numeric_limits<float>::max(); }

// The larger of a and b, where a NaN on one side yields the other side.
inline float larger(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? b : a;
}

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

void attn_init_records(float* scratch, uint64_t n_records, uint64_t group, uint64_t head_dim) {
  const uint64_t record_len = attn_record_len(group, head_dim);
  for (uint64_t r = 0; r < n_records; ++r) {
    float* record = scratch + r * record_len;
    std::memset(record, 0, record_len * sizeof(float));
    float* max = record + group * head_dim;
    for (uint64_t j = 0; j < group; ++j) max[j] = -std::numeric_limits<float>::infinity();
  }
}

void attn_merge(const float* scratch, float* out, uint64_t n_kv_heads, uint64_t group,
                uint64_t head_dim, uint64_t n_chunks, uint64_t record_len) {
  for (uint64_t g = 0; g < n_kv_heads; ++g) {
    for (uint64_t j = 0; j < group; ++j) {
      float* o = out + (g * group + j) * head_dim;
      for (uint64_t d = 0; d < head_dim; ++d) o[d] = 0.0f;
      float run_max = -std::numeric_limits<float>::infinity();
      float run_sum = 0.0f;
      for (uint64_t c = 0; c < n_chunks; ++c) {
        const float* record = scratch + (g * n_chunks + c) * record_len;
        const float* a = record + j * head_dim;
        const float m = record[group * head_dim + j];
        const float l = record[group * head_dim + group + j];
        const float next_max = larger(run_max, m);
        // A chunk or a running total whose maximum is not finite is dropped.
        const float alpha = finite(run_max) ? expf(run_max - next_max) : 0.0f;
        const float beta = finite(m) ? expf(m - next_max) : 0.0f;
        // Two rounded products, then a rounded sum (the library never
        // contracts a*b + c).
        for (uint64_t d = 0; d < head_dim; ++d) o[d] = a[d] * beta + o[d] * alpha;
        run_sum = l * beta + run_sum * alpha;
        run_max = next_max;
      }
      const float r = 1.0f / run_sum;
      for (uint64_t d = 0; d < head_dim; ++d) {
        const float v = r * o[d];
        o[d] = v != v ? kCanonicalNaN : v;
      }
    }
  }
}

}  // namespace qel
