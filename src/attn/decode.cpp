// qel_attn_decode_f32 and qel_attn_decode_bf16: one new position of every
// query head against a key/value cache of f32 or bf16 elements.
//
// Checks in order, then the chunk plan from the resolved thread count, the
// partial records in one per-call array, one attn_chunk per record (on the
// calling thread, or one parallel loop over the records), and the merge on
// the calling thread. The records are small (about two per worker, each
// group x (head_dim + 2) floats), so the array stays well below the sizes
// the heap serves straight from the operating system.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "attn/attn.h"
#include "frame/checks.h"
#include "frame/guard.h"
#include "frame/isa.h"
#include "frame/memory.h"
#include "frame/status.h"
#include "isa/dispatch.h"
#include "pool/parallel.h"
#include "qel_native.h"

namespace qel {
namespace {

template <class Elem>
bool misaligned_element(const Elem* p) {
  return sizeof(Elem) == 4 ? misaligned4(p) : misaligned2(p);
}

// The records of one parallel call and what their workers share. Once every
// record has a worker, the loop's last T items go to the workers that have
// none: they take pieces from the back of the records still running and
// compute their scores (AttnShare), so that a record does not keep its
// worker busy long after the others have finished. That happens when the
// threads draw unequal shares of the memory (on a shared machine one thread
// can read a quarter of what another does) or the records do not divide
// evenly among them. Not shared: records of fewer than kMinPieces pieces
// (the owner claims one ahead and leaves helpers only the pieces past its
// next, so shorter ones would hardly ever be helped), groups whose query
// rows the kernels arrange on the heap, and calls whose scores would take
// more than kMaxScoreFloats (a buffer the calling thread keeps).
template <class Elem>
class SharedRecords {
 public:
  static constexpr uint64_t kMinPieces = 4;
  static constexpr uint64_t kMaxScoreFloats = uint64_t{1} << 23;  // 32 MiB

  SharedRecords(const AttnContext<Elem>& cx, const AttnPlan& plan, uint64_t n_pos,
                uint64_t n_records, IsaLevel level)
      : cx_(cx), plan_(plan), n_pos_(n_pos), n_records_(n_records),
        pieces_((plan.chunk_len + kAttnPiece - 1) / kAttnPiece),
        piece_(by_level<AttnPieceKernel<Elem>>(level, avx512::attn_piece, avx2::attn_piece,
                                               portable::attn_piece)) {
    if (pieces_ < kMinPieces || cx.group * cx.head_dim > kAttnArrangedStackFloats) return;
    if (product_overflows(n_records, plan.chunk_len) ||
        product_overflows(n_records * plan.chunk_len, cx.group) ||
        n_records * plan.chunk_len * cx.group > kMaxScoreFloats) {
      return;
    }
    // The scores buffer stays with the calling thread between calls.
    float* scores = thread_floats(n_records * plan.chunk_len * cx.group);
    if (scores == nullptr) return;
    shares_.reset(new AttnShare[n_records]);
    done_.reset(new std::atomic<uint32_t>[n_records * pieces_]());
    for (uint64_t r = 0; r < n_records; ++r) {
      shares_[r].start(pieces_, done_.get() + r * pieces_,
                       scores + r * plan.chunk_len * cx.group);
    }
  }

  bool on() const { return shares_ != nullptr; }
  AttnShare* share(uint64_t r) const { return on() ? &shares_[r] : nullptr; }

  // Pieces of the record with the most left open, until none is.
  void help() const {
    for (;;) {
      uint64_t best = n_records_, most = 0;
      for (uint64_t r = 0; r < n_records_; ++r) {
        const uint64_t open = shares_[r].open();
        if (open > most) {
          most = open;
          best = r;
        }
      }
      if (best == n_records_) return;
      uint64_t piece;
      if (shares_[best].claim_back(&piece)) {
        piece_(cx_, best, plan_.n_chunks, plan_.chunk_len, n_pos_, shares_[best], piece);
      }
    }
  }

 private:
  const AttnContext<Elem>& cx_;
  const AttnPlan& plan_;
  uint64_t n_pos_, n_records_, pieces_;
  AttnPieceKernel<Elem> piece_;
  std::unique_ptr<AttnShare[]> shares_;
  std::unique_ptr<std::atomic<uint32_t>[]> done_;
};

template <class Elem>
int32_t attn_decode(const float* q, const Elem* k_cache, const Elem* v_cache, uint64_t n_pos,
                    uint64_t n_heads, uint64_t n_kv_heads, uint64_t head_dim,
                    uint64_t k_head_stride, uint64_t v_head_stride, float scale, float* out,
                    uint64_t threads) {
  return guarded([&]() -> int32_t {
    if (q == nullptr || k_cache == nullptr || v_cache == nullptr || out == nullptr) {
      return kNullPointer;
    }
    if (n_pos == 0 || n_heads == 0 || n_kv_heads == 0 || head_dim == 0) return kInvalidArgument;
    if (n_heads % n_kv_heads != 0) return kInvalidArgument;
    if (not_finite(scale) || misaligned4(q) || misaligned_element(k_cache)) {
      return kInvalidArgument;
    }
    if (misaligned_element(v_cache) || misaligned4(out)) return kInvalidArgument;
    if (product_overflows(n_pos, head_dim) || k_head_stride < n_pos * head_dim ||
        v_head_stride < n_pos * head_dim) {
      return kInvalidArgument;
    }
    if (product_too_large(n_heads, head_dim)) return kInvalidArgument;
    if (product_too_large(n_kv_heads, k_head_stride)) return kInvalidArgument;
    if (product_too_large(n_kv_heads, v_head_stride)) return kInvalidArgument;
    const uint64_t group = n_heads / n_kv_heads;
    if (head_dim > UINT64_MAX - 2 || product_overflows(group, head_dim + 2)) {
      return kInvalidArgument;
    }
    uint64_t t;
    if (!resolve_threads(threads, &t, /*read_default_first=*/false)) return kInvalidArgument;

    const AttnPlan plan = attn_plan(n_pos, n_kv_heads, t);
    const uint64_t record_len = attn_record_len(group, head_dim);
    if (product_overflows(n_kv_heads, plan.n_chunks) ||
        product_overflows(n_kv_heads * plan.n_chunks, record_len)) {
      return kInvalidArgument;
    }
    const uint64_t n_records = n_kv_heads * plan.n_chunks;
    const uint64_t stride = attn_record_stride(record_len);

    // 2^61 floats or more cannot be allocated: raised, and returned as -7
    // (so is a padded count past 2^64, which only such sizes reach).
    if (product_overflows(n_records, stride)) throw std::length_error("attention records");
    const Scratch<float> records(n_records * stride);
    attn_init_records(records.data(), n_records, group, head_dim, stride);

    const IsaLevel level = isa_level();
    const AttnChunkKernel<Elem> kernel = by_level<AttnChunkKernel<Elem>>(
        level, avx512::attn_chunk, avx2::attn_chunk, portable::attn_chunk);
    const AttnContext<Elem> context{q,     k_cache,       v_cache,       head_dim,
                                    group, k_head_stride, v_head_stride, scale};
    if (t < 2 || n_records == 1) {
      for (uint64_t r = 0; r < n_records; ++r) {
        kernel(context, r, plan.n_chunks, plan.chunk_len, n_pos, nullptr,
               records.data() + r * stride);
      }
    } else {
      SharedRecords<Elem> shared(context, plan, n_pos, n_records, level);
      parallel_for(t, n_records + (shared.on() ? t : 0), [&](uint64_t i) {
        if (i < n_records) {
          kernel(context, i, plan.n_chunks, plan.chunk_len, n_pos, shared.share(i),
                 records.data() + i * stride);
        } else {
          shared.help();
        }
      });
    }
    attn_merge(records.data(), out, n_kv_heads, group, head_dim, plan.n_chunks, stride);
    return kOk;
  });
}

}  // namespace
}  // namespace qel

extern "C" QEL_API int32_t qel_attn_decode_f32(const float* q, const float* k_cache,
                                               const float* v_cache, uint64_t n_pos,
                                               uint64_t n_heads, uint64_t n_kv_heads,
                                               uint64_t head_dim, uint64_t k_head_stride,
                                               uint64_t v_head_stride, float scale, float* out,
                                               uint64_t threads) {
  return qel::attn_decode(q, k_cache, v_cache, n_pos, n_heads, n_kv_heads, head_dim,
                          k_head_stride, v_head_stride, scale, out, threads);
}

extern "C" QEL_API int32_t qel_attn_decode_bf16(const float* q, const uint16_t* k_cache,
                                                const uint16_t* v_cache, uint64_t n_pos,
                                                uint64_t n_heads, uint64_t n_kv_heads,
                                                uint64_t head_dim, uint64_t k_head_stride,
                                                uint64_t v_head_stride, float scale, float* out,
                                                uint64_t threads) {
  return qel::attn_decode(q, k_cache, v_cache, n_pos, n_heads, n_kv_heads, head_dim,
                          k_head_stride, v_head_stride, scale, out, threads);
}
