// The attention chunk kernel: one (key/value head, chunk) record by the
// online softmax, written once and compiled once per level (ops.h).
//
// For every position p of the chunk, in increasing order, and every query
// head j of the group:
//   s_j = dot(q_j, K_p)                     the level's summation order
//   x = s_j * scale
//   if x > max_j (false when either is NaN):
//     f = expf(max_j - x); acc_j *= f; sum_j = (f * sum_j) + 1; max_j = x; w_j = 1
//   else:
//     w_j = expf(x - max_j); sum_j = w_j + sum_j
//   acc_j[d] = fma(V_p[d], w_j, acc_j[d])
//
// The positions go in batches. The scores of a whole batch are computed
// first (one load of each key block serving four query heads), then the
// softmax updates run back to back so the expf calls do not wait on vector
// work, then the value rows of the batch are added with each accumulator
// block held in a register across the batch. A new maximum is rare: when one
// comes, the positions of the batch before it are added first, so every
// accumulator sees exactly the sequence of operations above.
#include <math.h>

#include "attn/attn.h"
#include "attn/kernels/ops.h"
#include "frame/memory.h"

namespace qel::QEL_ISA_NS {
namespace {

// Scores, then weights, of one batch: batch x group floats on the stack.
// Groups above this size take one position at a time in a heap buffer.
constexpr uint64_t kStackFloats = 512;
constexpr uint64_t kMaxBatch = 32;
// Accumulator vectors a value tile keeps in registers.
constexpr int kTileVectors = 8;

inline uint64_t smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

// A heap working buffer, released on every way out.
struct HeapFloats {
  float* p = nullptr;
  ~HeapFloats() { release(p); }
};

// Asks for the cache lines of `bytes` bytes from p, ahead of their use.
inline void prefetch(const void* p, uint64_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (uint64_t b = 0; b < bytes; b += 64) __builtin_prefetch(c + b, 0, 3);
}

// Scores of `count` positions (key rows k, k + n, ...) for all `group`
// query heads (rows q, q + n, ...), into s[i * group + j]. Meanwhile the
// value rows of the same positions are fetched (the value pass reads them a
// block of columns at a time, a pattern the hardware does not prefetch), and
// the first `ahead` key rows of the next batch.
template <class Elem>
void scores(const float* q, uint64_t group, uint64_t n, const Elem* k, const Elem* v,
            uint64_t count, uint64_t ahead, float* s) {
  const Elem* next = k + count * n;
  for (uint64_t i = 0; i < count; ++i, k += n, v += n, s += group) {
    prefetch(v, n * sizeof(Elem));
    if (i < ahead) prefetch(next + i * n, n * sizeof(Elem));
    uint64_t j = 0;
    for (; j + 4 <= group; j += 4) dot<4>(q + j * n, n, k, s + j);
    if (j + 2 <= group) {
      dot<2>(q + j * n, n, k, s + j);
      j += 2;
    }
    if (j < group) dot<1>(q + j * n, n, k, s + j);
  }
}

// acc rows 0 .. H-1 (stride n), columns [d0, d0 + D * kWidth): adds the value
// rows v, v + n, ... of `count` positions with weights w[p * group + j], in
// increasing p, keeping the H x D accumulator vectors in registers.
template <int H, int D, class Elem>
inline void value_tile(float* acc, uint64_t n, const Elem* v, const float* w, uint64_t group,
                       uint64_t count, uint64_t d0) {
  constexpr uint64_t W = Vec::kWidth;
  Vec a[H][D];
  for (int j = 0; j < H; ++j)
    for (int t = 0; t < D; ++t) a[j][t] = Vec::load(acc + j * n + d0 + t * W);
  for (uint64_t p = 0; p < count; ++p) {
    const Elem* vp = v + p * n + d0;
    const float* wp = w + p * group;
    Vec ws[H];
    for (int j = 0; j < H; ++j) ws[j] = Vec::splat(wp[j]);
    for (int t = 0; t < D; ++t) {
      const Vec x = Vec::load(vp + t * W);
      for (int j = 0; j < H; ++j) a[j][t] = Vec::fma(x, ws[j], a[j][t]);
    }
  }
  for (int j = 0; j < H; ++j)
    for (int t = 0; t < D; ++t) a[j][t].store(acc + j * n + d0 + t * W);
}

template <int H, class Elem>
void value_heads(float* acc, uint64_t n, const Elem* v, const float* w, uint64_t group,
                 uint64_t count) {
  constexpr uint64_t W = Vec::kWidth;
  constexpr int D = kTileVectors / H;
  uint64_t d = 0;
  for (; d + D * W <= n; d += D * W) value_tile<H, D>(acc, n, v, w, group, count, d);
  for (; d + W <= n; d += W) value_tile<H, 1>(acc, n, v, w, group, count, d);
  for (; d < n; ++d) {  // the elements past the last whole vector
    for (uint64_t p = 0; p < count; ++p) {
      const float x = widen(v[p * n + d]);
      for (int j = 0; j < H; ++j) acc[j * n + d] = fmaf(x, w[p * group + j], acc[j * n + d]);
    }
  }
}

// Adds `count` value rows starting at v, with weights w[p * group + j], to
// the accumulators of all query heads.
template <class Elem>
void add_values(float* acc, uint64_t group, uint64_t n, const Elem* v, const float* w,
                uint64_t count) {
  if (count == 0) return;
  uint64_t j = 0;
  for (; j + 4 <= group; j += 4) value_heads<4>(acc + j * n, n, v, w + j, group, count);
  if (j + 2 <= group) {
    value_heads<2>(acc + j * n, n, v, w + j, group, count);
    j += 2;
  }
  if (j < group) value_heads<1>(acc + j * n, n, v, w + j, group, count);
}

void rescale(float* a, uint64_t n, float f) {
  constexpr uint64_t W = Vec::kWidth;
  const Vec fv = Vec::splat(f);
  uint64_t d = 0;
  for (; d + W <= n; d += W) Vec::mul(Vec::load(a + d), fv).store(a + d);
  for (; d < n; ++d) a[d] = a[d] * f;
}

// The running state of one record: acc rows, then max and sum of every head.
struct Running {
  float* acc;
  float* max;
  float* sum;
  uint64_t group;
  uint64_t n;  // head_dim
};

// x = s * scale for the scores of a batch, in place; true when some head's x
// exceeds its running maximum (an ordered comparison: NaN never does).
bool scale_scores(float* x, uint64_t count, const Running& r, float scale) {
  bool up = false;
  for (uint64_t i = 0; i < count; ++i, x += r.group) {
    for (uint64_t j = 0; j < r.group; ++j) {
      x[j] = x[j] * scale;
      up |= x[j] > r.max[j];
    }
  }
  return up;
}

// The softmax of a batch whose maxima stay as they are (the usual case):
// w = expf(x - max), sum = w + sum in position order, then the values.
// The expf calls run back to back with nothing between them.
template <class Elem>
void softmax_steady(float* x, uint64_t count, const Running& r, const Elem* v) {
  const uint64_t total = count * r.group;
  for (uint64_t i = 0; i < count; ++i)
    for (uint64_t j = 0; j < r.group; ++j) x[i * r.group + j] = x[i * r.group + j] - r.max[j];
  for (uint64_t t = 0; t < total; ++t) x[t] = expf(x[t]);
  for (uint64_t i = 0; i < count; ++i)
    for (uint64_t j = 0; j < r.group; ++j) r.sum[j] = x[i * r.group + j] + r.sum[j];
  add_values(r.acc, r.group, r.n, v, x, count);
}

// The softmax of a batch in which some maximum rises, one position and head
// at a time. Before a head's accumulator is rescaled, the value rows of the
// earlier positions of the batch are added, so that every accumulator sees
// its operations in position order.
template <class Elem>
void softmax_rising(float* x, uint64_t count, const Running& r, const Elem* v) {
  const uint64_t group = r.group, n = r.n;
  uint64_t pending = 0;  // first position whose values are not added yet
  for (uint64_t i = 0; i < count; ++i) {
    float* xi = x + i * group;
    for (uint64_t j = 0; j < group; ++j) {
      const float m = r.max[j];
      if (xi[j] > m) {
        const float f = expf(m - xi[j]);
        add_values(r.acc, group, n, v + pending * n, x + pending * group, i - pending);
        pending = i;
        rescale(r.acc + j * n, n, f);
        r.sum[j] = f * r.sum[j] + 1.0f;  // the product rounded before the sum
        r.max[j] = xi[j];
        xi[j] = 1.0f;
      } else {
        const float w = expf(xi[j] - m);
        r.sum[j] = w + r.sum[j];
        xi[j] = w;
      }
    }
  }
  add_values(r.acc, group, n, v + pending * n, x + pending * group, count - pending);
}

template <class Elem>
void chunk(const AttnContext<Elem>& cx, uint64_t record_index, uint64_t n_chunks,
           uint64_t chunk_len, uint64_t n_pos, float* record) {
  const uint64_t group = cx.group, n = cx.head_dim;
  const uint64_t g = record_index / n_chunks;
  const uint64_t start = (record_index % n_chunks) * chunk_len;
  const uint64_t len = smaller(chunk_len, n_pos - start);
  const float* q = cx.q + g * group * n;
  const Elem* k = cx.k_cache + g * cx.k_head_stride + start * n;
  const Elem* v = cx.v_cache + g * cx.v_head_stride + start * n;

  float local[kStackFloats];
  HeapFloats heap;
  float* buf = local;
  uint64_t batch;
  if (group <= kStackFloats) {
    batch = smaller(kMaxBatch, kStackFloats / group);
  } else {
    heap.p = static_cast<float*>(allocate(checked_bytes(group, sizeof(float))));
    buf = heap.p;
    batch = 1;
  }

  const Running run{record, record + group * n, record + group * n + group, group, n};
  for (uint64_t p0 = 0; p0 < len; p0 += batch) {
    const uint64_t count = smaller(batch, len - p0);
    const Elem* vb = v + p0 * n;
    const uint64_t ahead = smaller(batch, len - p0 - count);
    scores(q, group, n, k + p0 * n, vb, count, ahead, buf);
    if (scale_scores(buf, count, run, cx.scale)) {
      softmax_rising(buf, count, run, vb);
    } else {
      softmax_steady(buf, count, run, vb);
    }
  }
}

}  // namespace

void attn_chunk(const AttnContext<float>& cx, uint64_t record_index, uint64_t n_chunks,
                uint64_t chunk_len, uint64_t n_pos, float* record) {
  chunk(cx, record_index, n_chunks, chunk_len, n_pos, record);
}

void attn_chunk(const AttnContext<uint16_t>& cx, uint64_t record_index, uint64_t n_chunks,
                uint64_t chunk_len, uint64_t n_pos, float* record) {
  chunk(cx, record_index, n_chunks, chunk_len, n_pos, record);
}

}  // namespace qel::QEL_ISA_NS
