// One row of logits reduced to one token index.
#pragma once

#include <cstdint>

#include "sample/order_key.h"

namespace qel::sample {

// The sampling parameters of one call, shared read-only by all its rows.
struct Params {
  float inv_temperature;  // 0 selects the greedy choice
  uint32_t top_k;         // 0, or not below the row length: no top-k cut
  float top_p;            // 1 or above: no nucleus cut
};

// Entries a row keeps in a list once a threshold narrows them down; a row
// whose survivors do not fit keeps scanning all of its entries.
inline constexpr uint64_t kListCapacity = 4096;
inline constexpr int kBins = 2048;

// The working memory of one row: 64 KiB, small enough for the stack of the
// thread that runs the row, so no call touches fresh pages from the system.
// The interleaved sub-histograms let consecutive entries of the same bin
// count without waiting on each other's store.
struct RowScratch {
  union {
    uint32_t counts[4][kBins];
    uint64_t sums[2][kBins];
  } sub;
  uint64_t bins[kBins];
  uint32_t list[kListCapacity];
};

uint64_t pick_row(const Logits& x, uint64_t seed, const Params& params, RowScratch& scratch);

}  // namespace qel::sample
