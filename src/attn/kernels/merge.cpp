// The merge of the partial records into the output, compiled once per level
// (ops.h): the same operations at every width, element by element.
//
// For each query head, in chunk order, with m and l a record's maximum and
// sum and M the running maximum (starting at -inf):
//   M' = the larger of M and m (a NaN on one side yields the other)
//   alpha = expf(M - M') where M is finite, else 0
//   beta  = expf(m - M') where m is finite, else 0
//   o[d] = (a[d] * beta) + (o[d] * alpha)    two rounded products, one sum
//   L = (l * beta) + (L * alpha)
// then o[d] = (1 / L) * o[d], every NaN written as the canonical one.
// The factors of a head come first, all its exponentials in one batch
// (math/runtime_math.h), then its rows, a vector of columns at a time.
#include <math.h>

#include <cstring>

#include "attn/attn.h"
#include "attn/kernels/ops.h"
#include "frame/memory.h"
#include "frame/nan.h"
#include "math/runtime_math.h"

namespace qel::QEL_ISA_NS {
namespace {

// Finite here means a magnitude at most the largest finite float; NaN is not.
inline bool finite(float x) { return fabsf(x) <= 0x1.fffffep127f; }

// The larger of a and b, where a NaN on one side yields the other side.
inline float larger(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? b : a;
}

// o = (a * beta) + (o * alpha) over n columns.
void fold(float* o, const float* a, float beta, float alpha, uint64_t n) {
  constexpr uint64_t W = Vec::kWidth;
  const Vec b = Vec::splat(beta), f = Vec::splat(alpha);
  uint64_t d = 0;
  for (; d + W <= n; d += W) {
    Vec::add(Vec::mul(Vec::load(a + d), b), Vec::mul(Vec::load(o + d), f)).store(o + d);
  }
  for (; d < n; ++d) o[d] = a[d] * beta + o[d] * alpha;
}

}  // namespace

void attn_merge_level(const float* scratch, float* out, uint64_t n_kv_heads, uint64_t group,
                      uint64_t head_dim, uint64_t n_chunks, uint64_t stride) {
  float local[2 * kMergeStackChunks];
  float* factors = local;  // per chunk: alpha, then beta
  HeapFloats heap;
  if (n_chunks > kMergeStackChunks) {
    heap.p = static_cast<float*>(allocate(checked_bytes(2 * n_chunks, sizeof(float))));
    factors = heap.p;
  }
  const MathVariant exp = runtime_math().expf;
  for (uint64_t g = 0; g < n_kv_heads; ++g) {
    const float* first = scratch + g * n_chunks * stride;
    for (uint64_t j = 0; j < group; ++j) {
      // The arguments of every factor; expf(-inf) is +0, the factor of a
      // maximum that is not finite.
      float run_max = -INFINITY;
      for (uint64_t c = 0; c < n_chunks; ++c) {
        const float m = first[c * stride + group * head_dim + j];
        const float next_max = larger(run_max, m);
        factors[2 * c] = finite(run_max) ? run_max - next_max : -INFINITY;
        factors[2 * c + 1] = finite(m) ? m - next_max : -INFINITY;
        run_max = next_max;
      }
      expf_in_place(factors, 2 * n_chunks, exp);

      float* o = out + (g * group + j) * head_dim;
      std::memset(o, 0, head_dim * sizeof(float));
      float run_sum = 0.0f;
      for (uint64_t c = 0; c < n_chunks; ++c) {
        const float* record = first + c * stride;
        const float alpha = factors[2 * c], beta = factors[2 * c + 1];
        fold(o, record + j * head_dim, beta, alpha, head_dim);
        run_sum = record[group * head_dim + group + j] * beta + run_sum * alpha;
      }
      const float r = 1.0f / run_sum;
      const Vec rv = Vec::splat(r);
      uint64_t d = 0;
      for (; d + Vec::kWidth <= head_dim; d += Vec::kWidth) {
        Vec::canonical(Vec::mul(rv, Vec::load(o + d))).store(o + d);
      }
      for (; d < head_dim; ++d) {
        const float v = r * o[d];
        o[d] = v != v ? kCanonicalNaN : v;
      }
    }
  }
}

}  // namespace qel::QEL_ISA_NS
