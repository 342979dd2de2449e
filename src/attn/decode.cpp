// qel_attn_decode_f32 and qel_attn_decode_bf16: one new position of every
// query head against a key/value cache of f32 or bf16 elements.
//
// Checks in order, then the chunk plan from the resolved thread count, the
// partial records in one per-call array, one attn_chunk per record (on the
// calling thread, or one parallel loop over the records), and the merge on
// the calling thread. The records are small (about two per worker, each
// group x (head_dim + 2) floats), so the array stays well below the sizes
// the heap serves straight from the operating system.
#include <cstdint>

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

    // 2^61 floats or more cannot be allocated: raised, and returned as -7.
    const Scratch<float> records(n_records * record_len);
    attn_init_records(records.data(), n_records, group, head_dim);

    const AttnChunkKernel<Elem> kernel = by_level<AttnChunkKernel<Elem>>(
        isa_level(), avx512::attn_chunk, avx2::attn_chunk, portable::attn_chunk);
    const AttnContext<Elem> context{q,     k_cache,       v_cache,       head_dim,
                                    group, k_head_stride, v_head_stride, scale};
    const auto run = [&](uint64_t r) {
      kernel(context, r, plan.n_chunks, plan.chunk_len, n_pos, records.data() + r * record_len);
    };
    if (t < 2 || n_records == 1) {
      for (uint64_t r = 0; r < n_records; ++r) run(r);
    } else {
      parallel_for(t, n_records, run);
    }
    attn_merge(records.data(), out, n_kv_heads, group, head_dim, plan.n_chunks, record_len);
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
