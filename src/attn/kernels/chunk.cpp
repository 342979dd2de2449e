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
// Positions go in batches of up to kMaxBatch, each in four passes:
//   1. the scores of the batch: one load of each key block serves several
//      query heads, and at AVX-512 sixteen dot products (4 heads x 4 rows)
//      share one transpose for their in-order lane sums;
//   2. per head, position by position, x = s * scale against the running
//      maximum, which fixes the argument of every expf of the batch
//      (max - x where x rises above it, x - max elsewhere) and the positions
//      that rescale;
//   3. all the batch's exponentials at once, by the runtime's expf many
//      lanes at a time where the library has established that the vector
//      routine gives its bits (math/runtime_math.h), else call by call;
//   4. per head, in position order, the sums (f * sum + 1 where the
//      maximum rose, w + sum elsewhere), then the value rows of the batch
//      added with each accumulator block held in a register across the
//      batch; where a maximum rose, the positions before it are added
//      first and the accumulator is rescaled, so every accumulator sees
//      exactly the sequence of operations above.
// Grouping heads and positions this way changes no result: every score,
// weight and accumulator element is computed by the same operations in the
// same order.
//
// A shared record (attn.h, AttnShare) goes in pieces of kAttnPiece
// positions, batches never crossing a piece; for a piece a helper took, the
// first pass is skipped and its scores come from the helper, who computed
// them with the same dot products.
#include <math.h>

#include <atomic>

#include "attn/attn.h"
#include "attn/kernels/ops.h"
#include "frame/memory.h"
#include "math/runtime_math.h"
#include "platform/platform.h"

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
static_assert(kMaxBatch <= 64, "a batch's rising positions are bits of one word");

inline uint64_t smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Asks for the cache lines of `bytes` bytes from p, ahead of their use.
inline void prefetch(const void* p, uint64_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (uint64_t b = 0; b < bytes; b += 64) __builtin_prefetch(c + b, 0, 3);
}

// The key rows of the next batch (its value rows where a helper has its
// scores), requested a share at a time over the value pass of this one.
// The score pass already requests the batch's value rows; requesting the
// keys there too piled up more misses than a core keeps in flight, and the
// value pass then ran with none: 1.4-1.6x slower at 32768 positions, one
// thread or two, either vector level.
class KeyFetch {
 public:
  KeyFetch(const void* rows, uint64_t bytes)
      : p_(static_cast<const char*>(rows)), bytes_(bytes) {}
  // Requests up to `share` more bytes.
  void step(uint64_t share) {
    const uint64_t end = bytes_ - done_ > share ? done_ + share : bytes_;
    prefetch(p_ + done_, end - done_);
    done_ = end;
  }
  void rest() { step(bytes_ - done_); }
  uint64_t bytes() const { return bytes_; }

 private:
  const char* p_;
  uint64_t bytes_;
  uint64_t done_ = 0;
};

// The running state of one record and the batch's working buffers.
struct Running {
  float* acc;  // group rows of n
  float* max;  // group
  float* sum;  // group
  uint64_t group;
  uint64_t n;  // head_dim
  float scale;
  MathVariant exp;  // how the batch's expf are computed
  float* x;    // batch x group: scores, then where the maximum rose, then rescale factors
  float* arg;  // batch x group: expf arguments, then exponentials, then weights
  KeyFetch* keys;  // the next batch's rows, requested during the value pass
};

// Rows of the cache to request from memory while scoring a batch: the value
// rows of the same positions (the value pass reads them a block of columns
// at a time, a pattern the hardware does not prefetch), one per position,
// spread over the work so that the requests do not pile up.
template <class Elem>
struct Fetch {
  const Elem* v;
  uint64_t n;  // elements per row
  void row(uint64_t i) const { prefetch(v + i * n, n * sizeof(Elem)); }
};

// Scores of H query heads (rows q, q + n, ...) against `count` key rows,
// into x[i * group + j]: kDotRows<H> rows per call, the rest one by one.
// With `fetch`, the batch's requests are issued along the way.
template <int H, class Elem>
[[gnu::always_inline]] inline void head_scores(const float* q, uint64_t n, const Elem* k,
                                               uint64_t count, float* x, uint64_t group,
                                               const Fetch<Elem>* fetch) {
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
// into r.x, heads in blocks of kDotHeads, 2 and 1.
template <class Elem>
[[gnu::always_inline]] inline void scores(const float* q, const Elem* k, const Fetch<Elem>& fetch,
                                          uint64_t count, const Running& r) {
  static_assert(kDotHeads == 4, "the heads past the last block of 4 go in blocks of 2 and 1");
  const uint64_t group = r.group, n = r.n;
  const Fetch<Elem>* first = &fetch;  // the first block of heads issues the requests
  uint64_t j = 0;
  for (; j + kDotHeads <= group; j += kDotHeads, first = nullptr) {
    head_scores<kDotHeads>(q + j * n, n, k, count, r.x + j, group, first);
  }
  if (j + 2 <= group) {
    head_scores<2>(q + j * n, n, k, count, r.x + j, group, first);
    j += 2;
    first = nullptr;
  }
  if (j < group) head_scores<1>(q + j * n, n, k, count, r.x + j, group, first);
}

// Heads [j, j + V::kWidth), positions 0 .. count - 1 in order:
// x = s * scale against the running maximum m, which it updates; where x
// rises above m the argument is m - x (of the rescale factor), elsewhere
// x - m (of the weight). Leaves the masks of the rises in r.x and returns a
// bit per position where some head rose.
template <class V>
uint64_t track_heads(const Running& r, uint64_t count, uint64_t j) {
  const uint64_t group = r.group;
  const V scale = V::splat(r.scale);
  V m = V::load(r.max + j);
  uint64_t rises = 0;
  for (uint64_t i = 0; i < count; ++i) {
    float* x = r.x + i * group + j;
    const V xs = V::mul(V::load(x), scale);
    const V up = V::greater(xs, m);
    V::select(up, V::sub(m, xs), V::sub(xs, m)).store(r.arg + i * group + j);
    up.store(x);
    if (V::any(up)) rises |= uint64_t{1} << i;
    m = V::select(up, xs, m);
  }
  m.store(r.max + j);
  return rises;
}

uint64_t track_maxima(const Running& r, uint64_t count) {
  constexpr uint64_t W = HeadVec::kWidth;
  uint64_t rises = 0, j = 0;
  for (; j + W <= r.group; j += W) rises |= track_heads<HeadVec>(r, count, j);
  for (; j < r.group; ++j) rises |= track_heads<HeadOne>(r, count, j);
  return rises;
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
                 uint64_t count, KeyFetch* keys) {
  constexpr uint64_t W = Vec::kWidth;
  constexpr int D = kTileVectors / H > 8 ? 8 : kTileVectors / H;
  uint64_t d = 0;
  const uint64_t share = keys != nullptr ? keys->bytes() / (n / (D * W) + 1) + 64 : 0;
  for (; d + D * W <= n; d += D * W) {
    value_tile<H, D>(acc, n, v, w, group, count, d);
    if (keys != nullptr) keys->step(share);
  }
  for (; d + W <= n; d += W) value_tile<H, 1>(acc, n, v, w, group, count, d);
  for (; d < n; ++d) {  // the elements past the last whole vector
    for (uint64_t p = 0; p < count; ++p) {
      const float x = widen(v[p * n + d]);
      for (int j = 0; j < H; ++j) acc[j * n + d] = fma1(x, w[p * group + j], acc[j * n + d]);
    }
  }
}

// Adds `count` value rows starting at v, with weights w[p * group + j], to
// the accumulators of all query heads, kValueHeads heads per pass, then 4,
// 2 and 1.
template <class Elem>
void add_values(const Running& r, const Elem* v, const float* w, uint64_t count) {
  static_assert(kValueHeads == 4 || kValueHeads == 8);
  if (count == 0) return;
  const uint64_t group = r.group, n = r.n;
  uint64_t j = 0;
  for (; j + kValueHeads <= group; j += kValueHeads) {
    value_heads<kValueHeads>(r.acc + j * n, n, v, w + j, group, count, j == 0 ? r.keys : nullptr);
  }
  if (kValueHeads > 4 && j + 4 <= group) {
    value_heads<4>(r.acc + j * n, n, v, w + j, group, count, j == 0 ? r.keys : nullptr);
    j += 4;
  }
  if (j + 2 <= group) {
    value_heads<2>(r.acc + j * n, n, v, w + j, group, count, j == 0 ? r.keys : nullptr);
    j += 2;
  }
  if (j < group) value_heads<1>(r.acc + j * n, n, v, w + j, group, count, j == 0 ? r.keys : nullptr);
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

// Heads [j, j + V::kWidth) of a batch in which some maximum rose, positions
// in order: with e the exponential and f = e where the maximum rose,
// sum = (f * sum) + 1 and weight 1 there, sum = e + sum and weight e
// elsewhere. Leaves the weights in r.arg and the rescale factors in r.x (1
// where the maximum stayed).
template <class V>
void weigh_heads(const Running& r, uint64_t count, uint64_t j) {
  const uint64_t group = r.group;
  const V one = V::splat(1.0f);
  V s = V::load(r.sum + j);
  for (uint64_t i = 0; i < count; ++i) {
    float* e = r.arg + i * group + j;
    float* x = r.x + i * group + j;
    const V ev = V::load(e), up = V::load(x);
    s = V::select(up, V::add(V::mul(ev, s), one), V::add(ev, s));
    V::select(up, one, ev).store(e);
    V::select(up, ev, one).store(x);
  }
  s.store(r.sum + j);
}

// Adds the value rows of a batch in which the maxima rose at the positions
// of `rises`: the positions before each such position first, then the
// accumulators of the heads that rose there are rescaled.
template <class Elem>
void add_values_rising(const Running& r, const Elem* v, uint64_t count, uint64_t rises) {
  constexpr uint64_t W = HeadVec::kWidth;
  const uint64_t group = r.group, n = r.n;
  uint64_t j = 0;
  for (; j + W <= group; j += W) weigh_heads<HeadVec>(r, count, j);
  for (; j < group; ++j) weigh_heads<HeadOne>(r, count, j);
  uint64_t pending = 0;  // first position whose values are not added yet
  for (; rises != 0; rises &= rises - 1) {
    const uint64_t i = static_cast<uint64_t>(__builtin_ctzll(rises));
    add_values(r, v + pending * n, r.arg + pending * group, i - pending);
    pending = i;
    const float* f = r.x + i * group;
    // A factor of 1 leaves the accumulator as it is.
    for (uint64_t h = 0; h < group; ++h) {
      if (f[h] != 1.0f) rescale(r.acc + h * n, n, f[h]);
    }
  }
  add_values(r, v + pending * n, r.arg + pending * group, count - pending);
}

// The query rows of a record in the order the level's dot products take
// them, on the stack up to kAttnArrangedStackFloats.
template <class Elem>
class ArrangedQuery {
 public:
  ArrangedQuery(const float* q, uint64_t group, uint64_t n) : rows_(q) {
    if constexpr (kArrangedQuery<Elem>) {
      float* to = local_;
      if (group * n > kAttnArrangedStackFloats) {
        heap_.p = static_cast<float*>(allocate(checked_bytes(group * n, sizeof(float))));
        to = heap_.p;
      }
      arrange_query(q, n, group, to);
      rows_ = to;
    }
  }
  const float* rows() const { return rows_; }

 private:
  const float* rows_;
  alignas(64) float local_[kArrangedQuery<Elem> ? kAttnArrangedStackFloats : 1];
  HeapFloats heap_;
};

// Where a record's positions are: its query rows, key and value rows.
template <class Elem>
struct RecordRows {
  const float* q;
  const Elem* k;
  const Elem* v;
  uint64_t len;  // positions of the chunk

  RecordRows(const AttnContext<Elem>& cx, uint64_t record_index, uint64_t n_chunks,
             uint64_t chunk_len, uint64_t n_pos) {
    const uint64_t n = cx.head_dim;
    const uint64_t g = record_index / n_chunks;
    const uint64_t start = (record_index % n_chunks) * chunk_len;
    len = smaller(chunk_len, n_pos - start);
    q = cx.q + g * cx.group * n;
    k = cx.k_cache + g * cx.k_head_stride + start * n;
    v = cx.v_cache + g * cx.v_head_stride + start * n;
  }
};

// Batch length for a group: the stack buffers hold batch x group floats
// each; groups above kStackFloats take one position at a time.
inline uint64_t batch_for(uint64_t group) {
  return group <= kStackFloats ? smaller(kMaxBatch, kStackFloats / group) : 1;
}

// The rest of a batch once its scores are in r.x: the running maxima, the
// exponentials, the sums and the value rows.
template <class Elem>
void fold_batch(const Running& r, const Elem* vb, uint64_t count) {
  const uint64_t rises = track_maxima(r, count);
  expf_in_place(r.arg, count * r.group, r.exp);
  if (rises == 0) {
    add_weights(r, count);
    add_values(r, vb, r.arg, count);
  } else {
    add_values_rising(r, vb, count, rises);
  }
}

template <class Elem>
void chunk(const AttnContext<Elem>& cx, uint64_t record_index, uint64_t n_chunks,
           uint64_t chunk_len, uint64_t n_pos, AttnShare* share, float* record) {
  const uint64_t group = cx.group, n = cx.head_dim;
  const RecordRows<Elem> rows(cx, record_index, n_chunks, chunk_len, n_pos);
  const uint64_t len = rows.len;
  const Elem* const k = rows.k;
  const Elem* const v = rows.v;
  const ArrangedQuery<Elem> arranged(rows.q, group, n);
  const float* const q = arranged.rows();

  float local[2 * kStackFloats];
  HeapFloats heap;
  float* buf = local;
  const uint64_t batch = batch_for(group);
  if (group > kStackFloats) {
    heap.p = static_cast<float*>(allocate(checked_bytes(2 * group, sizeof(float))));
    buf = heap.p;
  }
  Running r{record,
            record + group * n,
            record + group * n + group,
            group,
            n,
            cx.scale,
            runtime_math().expf,
            buf,
            buf + batch * group,
            nullptr};

  // Without a share the chunk is one piece.
  const uint64_t piece_len = share != nullptr ? kAttnPiece : len;
  const uint64_t pieces = (len + piece_len - 1) / piece_len;
  bool mine = share == nullptr || share->claim_front(0);
  for (uint64_t piece = 0; piece < pieces; ++piece) {
    const uint64_t a = piece * piece_len, b = smaller(len, a + piece_len);
    // Claimed one ahead, so that the last batch knows whose rows follow.
    const bool next_mine = piece + 1 < pieces && share->claim_front(piece + 1);
    if (mine) {
      for (uint64_t p0 = a; p0 < b; p0 += batch) {
        const uint64_t count = smaller(batch, b - p0);
        const uint64_t ahead = p0 + count < b ? smaller(batch, b - p0 - count)
                               : next_mine    ? smaller(batch, len - b)
                                              : 0;
        const Elem* vb = v + p0 * n;
        KeyFetch keys(k + (p0 + count) * n, ahead * n * sizeof(Elem));
        r.keys = &keys;
        r.x = buf;
        scores(q, k + p0 * n, Fetch<Elem>{vb, n}, count, r);
        fold_batch(r, vb, count);
        keys.rest();
      }
    } else {
      // A helper's piece: its scores are in the share once it is done, and
      // its value rows are requested a batch ahead during the value pass.
      while (share->done[piece].load(std::memory_order_acquire) == 0) platform::cpu_relax();
      prefetch(v + a * n, smaller(batch, b - a) * n * sizeof(Elem));
      for (uint64_t p0 = a; p0 < b; p0 += batch) {
        const uint64_t count = smaller(batch, b - p0);
        const uint64_t ahead = smaller(batch, b - p0 - count);
        KeyFetch values(v + (p0 + count) * n, ahead * n * sizeof(Elem));
        r.keys = &values;
        r.x = share->scores + p0 * group;
        fold_batch(r, v + p0 * n, count);
        values.rest();
      }
    }
    mine = next_mine;
  }
}

template <class Elem>
void piece_scores(const AttnContext<Elem>& cx, uint64_t record_index, uint64_t n_chunks,
                  uint64_t chunk_len, uint64_t n_pos, AttnShare& share, uint64_t piece) {
  const uint64_t group = cx.group, n = cx.head_dim;
  const RecordRows<Elem> rows(cx, record_index, n_chunks, chunk_len, n_pos);
  const ArrangedQuery<Elem> arranged(rows.q, group, n);
  const uint64_t batch = batch_for(group);
  Running r{nullptr, nullptr, nullptr, group, n, cx.scale, MathVariant{}, nullptr, nullptr,
            nullptr};
  const uint64_t a = piece * kAttnPiece, b = smaller(rows.len, a + kAttnPiece);
  for (uint64_t p0 = a; p0 < b; p0 += batch) {
    const uint64_t count = smaller(batch, b - p0);
    // The next batch's key rows; the piece's last batch asks for its own
    // again (already in the cache) rather than rows it will not read.
    const uint64_t next = p0 + count < b ? p0 + count : p0;
    r.x = share.scores + p0 * group;
    scores(arranged.rows(), rows.k + p0 * n, Fetch<Elem>{rows.k + next * n, n}, count, r);
  }
  share.done[piece].store(1, std::memory_order_release);
}

}  // namespace

void attn_chunk(const AttnContext<float>& cx, uint64_t record_index, uint64_t n_chunks,
                uint64_t chunk_len, uint64_t n_pos, AttnShare* share, float* record) {
  chunk(cx, record_index, n_chunks, chunk_len, n_pos, share, record);
}

void attn_chunk(const AttnContext<uint16_t>& cx, uint64_t record_index, uint64_t n_chunks,
                uint64_t chunk_len, uint64_t n_pos, AttnShare* share, float* record) {
  chunk(cx, record_index, n_chunks, chunk_len, n_pos, share, record);
}

void attn_piece(const AttnContext<float>& cx, uint64_t record_index, uint64_t n_chunks,
                uint64_t chunk_len, uint64_t n_pos, AttnShare& share, uint64_t piece) {
  piece_scores(cx, record_index, n_chunks, chunk_len, n_pos, share, piece);
}

void attn_piece(const AttnContext<uint16_t>& cx, uint64_t record_index, uint64_t n_chunks,
                uint64_t chunk_len, uint64_t n_pos, AttnShare& share, uint64_t piece) {
  piece_scores(cx, record_index, n_chunks, chunk_len, n_pos, share, piece);
}

}  // namespace qel::QEL_ISA_NS
