// One row of logits reduced to one token index.
#pragma once

#include <cstdint>

#include "sample/order_key.h"
#include "sample/part_sums.h"
#include "sample/scan.h"

namespace qel::sample {

// The sampling parameters of one call, shared read-only by all its rows.
struct Params {
  float inv_temperature;  // 0 selects the greedy choice
  uint32_t top_k;         // 0, or not below the row length: no top-k cut
  float top_p;            // 1 or above: no nucleus cut
  const RowKernels* kernels;  // the whole-row passes, at the process's level
  MathVariant logf;           // how they and the draw take the runtime's logf
};

inline constexpr int kBins = 2048;
// Entries a row keeps in a list once a threshold bounds the survivors; a row
// whose survivors do not fit keeps scanning all of its entries.
inline constexpr uint64_t kListCapacity = 4096;
// The row's maximum is also kept per block of entries, at most this many.
inline constexpr uint64_t kMaxBlocks = 1024;

// Spans of PartSums::kSpanLength entries, evenly spaced, sampled where a
// nucleus runs deeper than the probe, to find a key below its threshold;
// the stride between their starts in a row of n entries (n of at least
// 16 spans).
inline constexpr uint64_t kDeepSpans = 8;
inline constexpr uint64_t deep_stride(uint64_t n) {
  return n / kDeepSpans / PartSums::kSpanLength * PartSums::kSpanLength;
}

// Scaled values of one bin of the nucleus walk a row keeps, where more
// entries reach the bin than the list holds.
inline constexpr uint64_t kBandCapacity = 8192;

// The working memory of one row, about 72 KiB: small enough for the stack of
// the thread that runs the row, so no call touches fresh pages from the
// system. `sub` holds interleaved partial histograms (entries alternate
// between them so that a run of one bin does not wait on its own stores),
// folded into `bins`, or the values of one bin.
struct RowScratch {
  uint64_t bins[kBins];
  union {
    uint32_t counts[2][kBins];
    uint64_t sums[kBins];
    float values[kBandCapacity];
  } sub;
  uint32_t list[kListCapacity];
  float block_max[kMaxBlocks];
  uint32_t block_top[kMaxBlocks];
};

uint64_t pick_row(const Logits& x, uint64_t seed, const Params& params, RowScratch& scratch);

}  // namespace qel::sample
