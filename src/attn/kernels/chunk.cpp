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
// On few cores the expf calls bound this work, and the processor does not
// overlap them with vector work (every vector register is lost across a
// call), so everything else is kept to few instructions and out of the way of
// the calls. Positions go in batches of up to kMaxBatch:
//   1. the scores of the batch: one load of each key block serves several
//      query heads, and at AVX-512 sixteen dot products (8 heads x 2 rows or
//      4 x 4) share one transpose for their in-order lane sums; then
//      x = s * scale and x - max, noting whether some x exceeds its maximum;
//   2. if none does (the usual case once the maxima have settled), the
//      weights expf(x - max) are computed back to back over the whole batch
//      and the sums updated in position order; otherwise the batch goes
//      position by position and head by head exactly as written above;
//   3. the value rows of the batch are added with each accumulator block held
//      in a register across the batch. When a maximum rises mid-batch, the
//      positions before it are added first, so every accumulator sees
//      exactly the sequence of operations above.
// Grouping heads and positions this way changes no result: every score,
// weight and accumulator element is computed by the same operations in the
// same order.
#include <math.h>

#include "attn/attn.h"
#include "attn/kernels/ops.h"
#include "frame/memory.h"

namespace qel::QEL_ISA_NS {
namespace {

// Scaled scores and weights of one batch: 2 x batch x group floats on the
// stack (4 KiB). Groups above kStackFloats take one position at a time in a
// heap buffer.
constexpr uint64_t kStackFloats = 512;
// Positions per batch: enough to keep the value accumulators in registers
// for a while, few enough that the batch's value rows stay in the first-level
// cache (32 rows of 128 f32 are 16 KiB). 64 measured no faster.
constexpr uint64_t kMaxBatch = 32;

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

// The running state of one record and the batch's working buffers.
struct Running {
  float* acc;  // group rows of n
  float* max;  // group
  float* sum;  // group
  uint64_t group;
  uint64_t n;  // head_dim
  float scale;
  float* x;    // batch x group scaled scores
  float* arg;  // batch x group x - max, then the weights
};

// Rows of the cache to request from memory while scoring a batch: the value
// rows of the same positions (the value pass reads them a block of columns
// at a time, a pattern the hardware does not prefetch) and the first `ahead`
// key rows of the next batch, one of each per position, spread over the
// work so that the requests do not pile up.
template <class Elem>
struct Fetch {
  const Elem* v;
  const Elem* k_next;
  uint64_t ahead;
  uint64_t n;  // elements per row
  void row(uint64_t i) const {
    prefetch(v + i * n, n * sizeof(Elem));
    if (i < ahead) prefetch(k_next + i * n, n * sizeof(Elem));
  }
};

// Scores of H query heads (rows q, q + n, ...) against `count` key rows,
// into x[i * group + j]: kDotRows<H> rows per call, the rest one by one.
// With `fetch`, the batch's requests are issued along the way.
template <int H, class Elem>
void head_scores(const float* q, uint64_t n, const Elem* k, uint64_t count, float* x,
                 uint64_t group, const Fetch<Elem>* fetch) {
  constexpr uint64_t P = kDotRows<H>;
  uint64_t i = 0;
  if constexpr (P > 1) {
    for (; i + P <= count; i += P) {
      if (fetch != nullptr)
        for (uint64_t p = 0; p < P; ++p) fetch->row(i + p);
      dot<H, P>(q, n, k + i * n, x + i * group, group);
    }
  }
  for (; i < count; ++i) {
    if (fetch != nullptr) fetch->row(i);
    dot<H, 1>(q, n, k + i * n, x + i * group, group);
  }
}

// Scores of `count` positions (key rows k, k + n, ...) for all query heads,
// into r.x, heads in blocks of kDotHeads, 4, 2 and 1.
template <class Elem>
void scores(const float* q, const Elem* k, const Fetch<Elem>& fetch, uint64_t count,
            const Running& r) {
  const uint64_t group = r.group, n = r.n;
  const Fetch<Elem>* first = &fetch;  // the first block of heads issues the requests
  uint64_t j = 0;
  for (; j + kDotHeads <= group; j += kDotHeads, first = nullptr) {
    head_scores<kDotHeads>(q + j * n, n, k, count, r.x + j, group, first);
  }
  if constexpr (kDotHeads > 4) {
    if (j + 4 <= group) {
      head_scores<4>(q + j * n, n, k, count, r.x + j, group, first);
      j += 4;
      first = nullptr;
    }
  }
  if (j + 2 <= group) {
    head_scores<2>(q + j * n, n, k, count, r.x + j, group, first);
    j += 2;
    first = nullptr;
  }
  if (j < group) head_scores<1>(q + j * n, n, k, count, r.x + j, group, first);
}

// x = s * scale in place and x - max into r.arg for a batch; returns whether
// some x exceeds its head's maximum.
bool scale_scores(const Running& r, uint64_t count) {
  constexpr uint64_t W = HeadVec::kWidth;
  const uint64_t group = r.group;
  const HeadVec scale = HeadVec::splat(r.scale);
  bool up = false;
  for (uint64_t i = 0; i < count; ++i) {
    float* x = r.x + i * group;
    float* arg = r.arg + i * group;
    uint64_t j = 0;
    for (; j + W <= group; j += W) {
      const HeadVec xs = HeadVec::mul(HeadVec::load(x + j), scale);
      const HeadVec m = HeadVec::load(r.max + j);
      up |= HeadVec::any_greater(xs, m);
      xs.store(x + j);
      HeadVec::sub(xs, m).store(arg + j);
    }
    for (; j < group; ++j) {
      x[j] = x[j] * r.scale;
      up |= x[j] > r.max[j];
      arg[j] = x[j] - r.max[j];
    }
  }
  return up;
}

// acc rows 0 .. H-1 (stride n), columns [d0, d0 + D * kWidth): adds the value
// rows v, v + n, ... of `count` positions with weights w[p * group + j], in
// increasing p, keeping the H x D accumulator vectors in registers.
template <int H, int D, class Elem>
inline void value_tile(float* acc, uint64_t n, const Elem* v, const float* w, uint64_t group,
                       uint64_t count, uint64_t d0) {
  constexpr uint64_t W = Vec::kWidth;
  Vec a[H][D];
#pragma GCC unroll 8
  for (int j = 0; j < H; ++j)
#pragma GCC unroll 8
    for (int t = 0; t < D; ++t) a[j][t] = Vec::load(acc + j * n + d0 + t * W);
  for (uint64_t p = 0; p < count; ++p) {
    const Elem* vp = v + p * n + d0;
    const float* wp = w + p * group;
#pragma GCC unroll 8
    for (int t = 0; t < D; ++t) {
      const Vec x = Vec::load(vp + t * W);
#pragma GCC unroll 8
      for (int j = 0; j < H; ++j) a[j][t] = Vec::fma(x, Vec::splat(wp[j]), a[j][t]);
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < H; ++j)
#pragma GCC unroll 8
    for (int t = 0; t < D; ++t) a[j][t].store(acc + j * n + d0 + t * W);
}

template <int H, class Elem>
void value_heads(float* acc, uint64_t n, const Elem* v, const float* w, uint64_t group,
                 uint64_t count) {
  constexpr uint64_t W = Vec::kWidth;
  constexpr int D = kTileVectors / H > 8 ? 8 : kTileVectors / H;
  uint64_t d = 0;
  for (; d + D * W <= n; d += D * W) value_tile<H, D>(acc, n, v, w, group, count, d);
  for (; d + W <= n; d += W) value_tile<H, 1>(acc, n, v, w, group, count, d);
  for (; d < n; ++d) {  // the elements past the last whole vector
    for (uint64_t p = 0; p < count; ++p) {
      const float x = widen(v[p * n + d]);
      for (int j = 0; j < H; ++j) acc[j * n + d] = fma1(x, w[p * group + j], acc[j * n + d]);
    }
  }
}

// Adds `count` value rows starting at v, with weights w[p * group + j], to
// the accumulators of all query heads, up to eight heads per pass.
template <class Elem>
void add_values(const Running& r, const Elem* v, const float* w, uint64_t count) {
  if (count == 0) return;
  const uint64_t group = r.group, n = r.n;
  uint64_t j = 0;
  for (; j + 8 <= group; j += 8) value_heads<8>(r.acc + j * n, n, v, w + j, group, count);
  if (j + 4 <= group) {
    value_heads<4>(r.acc + j * n, n, v, w + j, group, count);
    j += 4;
  }
  if (j + 2 <= group) {
    value_heads<2>(r.acc + j * n, n, v, w + j, group, count);
    j += 2;
  }
  if (j < group) value_heads<1>(r.acc + j * n, n, v, w + j, group, count);
}

void rescale(float* a, uint64_t n, float f) {
  constexpr uint64_t W = Vec::kWidth;
  const Vec fv = Vec::splat(f);
  uint64_t d = 0;
  for (; d + W <= n; d += W) Vec::mul(Vec::load(a + d), fv).store(a + d);
  for (; d < n; ++d) a[d] = a[d] * f;
}

// sum_j = w_j + sum_j for the positions of a batch, in position order.
void add_weights(const Running& r, uint64_t count) {
  constexpr uint64_t W = HeadVec::kWidth;
  const uint64_t group = r.group;
  uint64_t j = 0;
  for (; j + W <= group; j += W) {
    HeadVec s = HeadVec::load(r.sum + j);
    for (uint64_t i = 0; i < count; ++i) s = HeadVec::add(HeadVec::load(r.arg + i * group + j), s);
    s.store(r.sum + j);
  }
  for (; j < group; ++j) {
    float s = r.sum[j];
    for (uint64_t i = 0; i < count; ++i) s = r.arg[i * group + j] + s;
    r.sum[j] = s;
  }
}

// The softmax of a batch whose maxima stay as they are: w = expf(x - max),
// called back to back (unrolled, so that little but the calls remains).
template <class Elem>
void softmax_steady(const Running& r, const Elem* v, uint64_t count) {
  float* a = r.arg;
  const uint64_t total = count * r.group;
  uint64_t t = 0;
  for (; t + 4 <= total; t += 4) {
    a[t] = expf(a[t]);
    a[t + 1] = expf(a[t + 1]);
    a[t + 2] = expf(a[t + 2]);
    a[t + 3] = expf(a[t + 3]);
  }
  for (; t < total; ++t) a[t] = expf(a[t]);
  add_weights(r, count);
  add_values(r, v, r.arg, count);
}

// The softmax of a batch in which some maximum rises, one position and head
// at a time. Before a head's accumulator is rescaled, the value rows of the
// earlier positions of the batch are added.
template <class Elem>
void softmax_rising(const Running& r, const Elem* v, uint64_t count) {
  const uint64_t group = r.group, n = r.n;
  uint64_t pending = 0;  // first position whose values are not added yet
  for (uint64_t i = 0; i < count; ++i) {
    const float* x = r.x + i * group;
    float* w = r.arg + i * group;
    for (uint64_t j = 0; j < group; ++j) {
      const float m = r.max[j];
      if (x[j] > m) {
        const float f = expf(m - x[j]);
        add_values(r, v + pending * n, r.arg + pending * group, i - pending);
        pending = i;
        rescale(r.acc + j * n, n, f);
        r.sum[j] = f * r.sum[j] + 1.0f;  // the product rounded before the sum
        r.max[j] = x[j];
        w[j] = 1.0f;
      } else {
        w[j] = expf(x[j] - m);
        r.sum[j] = w[j] + r.sum[j];
      }
    }
  }
  add_values(r, v + pending * n, r.arg + pending * group, count - pending);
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

  float local[2 * kStackFloats];
  HeapFloats heap;
  float* buf = local;
  uint64_t batch;
  if (group <= kStackFloats) {
    batch = smaller(kMaxBatch, kStackFloats / group);
  } else {
    heap.p = static_cast<float*>(allocate(checked_bytes(2 * group, sizeof(float))));
    buf = heap.p;
    batch = 1;
  }
  const Running r{record,
                  record + group * n,
                  record + group * n + group,
                  group,
                  n,
                  cx.scale,
                  buf,
                  buf + batch * group};

  for (uint64_t p0 = 0; p0 < len; p0 += batch) {
    const uint64_t count = smaller(batch, len - p0);
    const uint64_t ahead = smaller(batch, len - p0 - count);
    const Elem* vb = v + p0 * n;
    const Fetch<Elem> fetch{vb, k + (p0 + count) * n, ahead, n};
    scores(q, k + p0 * n, fetch, count, r);
    if (scale_scores(r, count)) {
      softmax_rising(r, vb, count);
    } else {
      softmax_steady(r, vb, count);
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
