// Attention decode internals shared by the exports, the chunk kernels and the
// merge: the job context, the chunk plan and the layout of partial records.
//
// The positions of every key/value head are cut into chunks. Each
// (key/value head g, chunk c) pair is reduced by the online softmax into one
// partial record, record index r = g * n_chunks + c; all records live in one
// f32 array, record r at r * stride, where the stride is record_len rounded
// up to whole cache lines (attn_record_stride). A record holds, for the
// `group` query heads of its key/value head:
//   acc  group * head_dim  unnormalised weighted sum of value rows (row j at j * head_dim)
//   max  group             running maximum of the scaled scores   (starts at -inf)
//   sum  group             running sum of exp(score - max)        (starts at 0)
#pragma once

#include <atomic>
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
// Records start on cache lines of their own: workers run neighbouring
// records at once and write them at every batch, and a line shared by two
// records went back and forth between their cores. On AMD EPYC (Zen 5),
// 32768 positions, head_dim 64 (records of 2 to 4 heads, 528 to 1056 bytes),
// calls in turn: 1.07-1.26x faster on 15 threads and on 2, at both vector
// levels. (The array is 64-byte aligned; 16 floats are 64 bytes.)
inline uint64_t attn_record_stride(uint64_t record_len) { return (record_len + 15) & ~uint64_t{15}; }

// Sets every record (`stride` floats apart) to its starting values: acc
// and sum 0, max -inf.
void attn_init_records(float* scratch, uint64_t n_records, uint64_t group, uint64_t head_dim,
                       uint64_t stride);

// A record's positions shared between the worker that runs it (the owner)
// and workers left without a record of their own (helpers). The chunk is
// cut into pieces of kAttnPiece positions. The owner claims pieces from the
// front, one ahead of the one it works on, and runs them whole; helpers
// claim pieces from the back, compute only their scores into `scores`, and
// mark them done; the owner then takes those scores and goes on as before.
// Every score is the same dot product whoever computes it, so the record's
// bits do not depend on who helped. Helpers never wait, and the owner waits
// only for a piece a helper has claimed, which is being computed.
inline constexpr uint64_t kAttnPiece = 256;
// Query floats a record arranges on the stack (8 KiB: sixteen heads of 128);
// more go to the heap. Only records within it are shared, so that a helper
// allocates nothing and cannot fail while an owner waits for it.
inline constexpr uint64_t kAttnArrangedStackFloats = 2048;
// Each on a cache line of its own: owners write their claims while helpers
// read every record's.
struct alignas(64) AttnShare {
  // Low half: pieces the owner has claimed; high half: the first piece
  // helpers have claimed (every piece from there on is theirs).
  std::atomic<uint64_t> claims{0};
  std::atomic<uint32_t>* done = nullptr;  // per piece: its scores are in
  float* scores = nullptr;                // position p's group scores at p * group

  void start(uint64_t pieces, std::atomic<uint32_t>* done_flags, float* scores_out) {
    claims.store(pieces << 32, std::memory_order_relaxed);
    done = done_flags;
    scores = scores_out;
  }
  // The owner's claim of `piece` (it claims them in order); false once the
  // piece is the helpers'.
  bool claim_front(uint64_t piece) {
    uint64_t w = claims.load(std::memory_order_relaxed);
    while ((w >> 32) > piece) {
      if (claims.compare_exchange_weak(w, (w >> 32) << 32 | (piece + 1),
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  // Pieces a helper may still take: those past the owner's next.
  uint64_t open() const {
    const uint64_t w = claims.load(std::memory_order_relaxed);
    const uint64_t front = w & 0xFFFFFFFFu, back = w >> 32;
    return back > front + 1 ? back - front - 1 : 0;
  }
  // A helper's claim of the last open piece; false when none is open.
  bool claim_back(uint64_t* piece) {
    uint64_t w = claims.load(std::memory_order_relaxed);
    for (;;) {
      const uint64_t front = w & 0xFFFFFFFFu, back = w >> 32;
      if (back <= front + 1) return false;
      if (claims.compare_exchange_weak(w, (back - 1) << 32 | front,
                                       std::memory_order_relaxed)) {
        *piece = back - 1;
        return true;
      }
    }
  }
};

// Fills record `record_index` from positions
// [c * chunk_len, min(n_pos, (c + 1) * chunk_len)) of its key/value head, in
// increasing order. Records start as attn_init_records leaves them. With a
// share (already started), helpers may compute the scores of some pieces.
template <class Elem>
using AttnChunkKernel = void (*)(const AttnContext<Elem>& context, uint64_t record_index,
                                 uint64_t n_chunks, uint64_t chunk_len, uint64_t n_pos,
                                 AttnShare* share, float* record);
// A helper's part: the scores of piece `piece` of the record into
// share.scores, then the piece marked done.
template <class Elem>
using AttnPieceKernel = void (*)(const AttnContext<Elem>& context, uint64_t record_index,
                                 uint64_t n_chunks, uint64_t chunk_len, uint64_t n_pos,
                                 AttnShare& share, uint64_t piece);

// One kernel per level and cache type; they differ only in the summation
// order of the key dot products (see kernels/chunk.cpp).
#define QEL_ATTN_CHUNK_KERNELS(Elem)                                                       \
  void attn_chunk(const AttnContext<Elem>&, uint64_t, uint64_t, uint64_t, uint64_t,        \
                  AttnShare*, float*);                                                     \
  void attn_piece(const AttnContext<Elem>&, uint64_t, uint64_t, uint64_t, uint64_t,        \
                  AttnShare&, uint64_t);
namespace avx512 {
QEL_ATTN_CHUNK_KERNELS(float)
QEL_ATTN_CHUNK_KERNELS(uint16_t)
}  // namespace avx512
namespace avx2 {
QEL_ATTN_CHUNK_KERNELS(float)
QEL_ATTN_CHUNK_KERNELS(uint16_t)
}  // namespace avx2
namespace portable {
QEL_ATTN_CHUNK_KERNELS(float)
QEL_ATTN_CHUNK_KERNELS(uint16_t)
}  // namespace portable
#undef QEL_ATTN_CHUNK_KERNELS

// The merge keeps the factors of up to this many chunks on the stack; more
// go to the heap.
inline constexpr uint64_t kMergeStackChunks = 512;

// Writes out (n_kv_heads * group rows of head_dim) from all records,
// combining the chunks of each query head in chunk order on the calling
// thread, by the level's merge (the same bits at every level). Every NaN it
// writes is the canonical one (frame/nan.h).
void attn_merge(const float* scratch, float* out, uint64_t n_kv_heads, uint64_t group,
                uint64_t head_dim, uint64_t n_chunks, uint64_t stride);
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
