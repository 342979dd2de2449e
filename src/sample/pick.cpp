// qel_sample_pick: one token index per row of logits.
#include <cstring>

#include "frame/checks.h"
#include "frame/guard.h"
#include "frame/isa.h"
#include "frame/memory.h"
#include "frame/status.h"
#include "pool/parallel.h"
#include "qel_native.h"
#include "sample/row.h"

using namespace qel;

namespace {

void pick_one(const float* logits, uint64_t vocab, const uint64_t* seeds,
              const sample::Params& params, int32_t* out_tokens, uint64_t r,
              sample::RowScratch& scratch) {
  // Rows start at any byte: the host's pointers need no alignment.
  const auto* row = reinterpret_cast<const unsigned char*>(logits) + r * vocab * sizeof(float);
  uint64_t seed;
  std::memcpy(&seed, reinterpret_cast<const unsigned char*>(seeds) + r * sizeof seed, sizeof seed);
  const uint64_t chosen = sample::pick_row(
      sample::Logits(reinterpret_cast<const float*>(row), vocab), seed, params, scratch);
  const int32_t token = static_cast<int32_t>(static_cast<uint32_t>(chosen));
  std::memcpy(reinterpret_cast<unsigned char*>(out_tokens) + r * sizeof token, &token,
              sizeof token);
}

}  // namespace

extern "C" QEL_API int32_t qel_sample_pick(const float* logits, uint64_t rows, uint64_t vocab,
                                           const uint64_t* seeds, float temperature,
                                           int32_t top_k, float top_p, int32_t* out_tokens,
                                           uint64_t threads) {
  return guarded([&]() -> int32_t {
    if (logits == nullptr || seeds == nullptr || out_tokens == nullptr) return kNullPointer;
    if (rows == 0 || vocab == 0) return kInvalidArgument;
    if (product_overflows(rows, vocab)) return kInvalidArgument;
    if (not_finite(temperature) || not_finite(top_p)) return kInvalidArgument;
    // D is read only for threads = 0 here, and again only if rows go parallel.
    uint64_t t;
    if (!resolve_threads(threads, &t, /*read_default_first=*/false)) return kInvalidArgument;
    // A row's working size is counted as 8 bytes per entry: rows of 2^60
    // entries or more have no representable size and are refused (raised,
    // so -7) before anything is read.
    checked_bytes(vocab, sizeof(uint64_t));

    // The level and the runtime's logf only decide how fast the row passes
    // run: every level gives the same token.
    const sample::Params params{temperature > 0.0f ? 1.0f / temperature : 0.0f,
                                static_cast<uint32_t>(top_k), top_p,
                                &sample::row_kernels(isa_level()), runtime_math().logf};
    if (rows == 1 || t <= 1) {
      sample::RowScratch scratch;
      for (uint64_t r = 0; r < rows; ++r) {
        pick_one(logits, vocab, seeds, params, out_tokens, r, scratch);
      }
      return kOk;
    }
    // One item per row, always on the default pool; the numeric value of
    // threads only chose between the two ways.
    global_pool().run(rows, [&](uint64_t r) {
      sample::RowScratch scratch;
      pick_one(logits, vocab, seeds, params, out_tokens, r, scratch);
    });
    return kOk;
  });
}
