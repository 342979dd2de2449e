// Whole-row passes in 128-bit vectors (SSE2, the x86-64 baseline, so the
// sampler needs no instruction-set level). Every result is either a unique
// number or an exact integer sum, so nothing depends on how the row is cut
// into lanes.
#pragma once

#include <cstdint>

#include "sample/order_key.h"

namespace qel::sample {

// The row cut into runs of `size` entries (the last one may be shorter), with
// what the first pass learnt about each: `max`, the largest scaled value
// ignoring NaN (-inf when there is none), which is the value of one of its
// entries unless -inf; and `top`, a key that no entry of the block exceeds.
struct Blocks {
  uint64_t size;
  uint64_t count;
  float* max;
  uint32_t* top;
  uint64_t first(uint64_t b) const { return b * size; }
  uint64_t end(uint64_t b, uint64_t n) const { return n - b * size > size ? (b + 1) * size : n; }
};

// The largest x[i] * scale, ignoring NaN; -inf when there is none (the sign
// of a zero result is unspecified). Also fills the blocks' max and top.
float scaled_max(const Logits& x, float scale, const Blocks& blocks);

// The index of the first largest logit: NaN never counts, and a row with no
// entry above -inf gives 0.
uint64_t first_greatest(const Logits& x);

// Appends to `list`, in increasing order, every index whose scaled value has
// an order key at least `lower`, visiting only blocks whose top reaches it.
// Returns their number, or capacity + 1 as soon as they do not fit (the scan
// stops there), as also for rows whose indices do not fit in 32 bits.
uint64_t collect_at_least(const Logits& x, float scale, const Blocks& blocks, uint32_t lower,
                          uint32_t* list, uint64_t capacity);

// Adds the nucleus weight of every entry with key at least `lower` and scaled
// value v with v - m >= -21 into even[key >> 21] (even indices) or
// odd[key >> 21] (odd indices).
void weigh_row(const Logits& x, float scale, float m, uint32_t lower, uint64_t* even,
               uint64_t* odd);

// The Gumbel-max draw so far: the largest noisy value and its index.
struct Draw {
  float best;
  uint64_t chosen;
};

// Offers every entry of the row within kReach of m with key at least
// `threshold` to the draw, skipping blocks that cannot beat its best.
void draw_row(const Logits& x, float scale, const Blocks& blocks, float m, uint32_t threshold,
              uint64_t seed, Draw& draw);

}  // namespace qel::sample
