// The whole-row passes of a row, one set per instruction-set level, and the
// draw's candidates. Every result is either a unique number or an exact
// integer sum, so nothing depends on the width the passes work at; the
// sampler reads the process's level only to run them at the widest.
//
// Kernel units include this header, so it holds data types and
// declarations only (no inline code; see isa/lanes.h).
#pragma once

#include <cstdint>

#include "frame/isa.h"
#include "math/runtime_math.h"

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
};

// The most entries one collect_span call looks at.
inline constexpr uint64_t kSpan = 1024;

// The Gumbel-max draw so far: the largest noisy value and its index.
struct Draw {
  float best;
  uint64_t chosen;
};

// Entries whose noise may let them win, gathered so that their logarithms
// are taken many at a time: index, scaled value and noise bits u.
struct Candidates {
  static constexpr uint32_t kCapacity = 32;
  uint32_t count;
  uint64_t index[kCapacity];
  float value[kCapacity];
  uint32_t bits[kCapacity];
  // The runtime's logf for a batch, at the process's level and variant.
  void (*logf_batch)(float* x, uint64_t n, MathVariant variant);
  MathVariant variant;
};

// Offers every candidate to the draw and empties the list. The winner is
// the largest noisy value v - g, g = ln(-ln U), the lower index among equal
// ones, never NaN, and nobody when all are -inf (then index 0 stays); so
// the result depends neither on the order in which entries are offered nor
// on an entry being offered twice.
void offer_candidates(Candidates& c, Draw& draw);

// The nucleus weights of a row: their total, and the part of it carried by
// entries whose key is at least a probe key.
struct NucleusSums {
  uint64_t total;
  uint64_t above;
};

// The passes of one level over a row of n logits x (any alignment), each
// scaled by `scale` as it is read.
struct RowKernels {
  // The largest scaled value, ignoring NaN; -inf when there is none (the
  // sign of a zero result is unspecified). Fills the blocks' max and top.
  float (*scaled_max)(const float* x, uint64_t n, float scale, const Blocks& blocks);
  // The index of the first largest logit (unscaled): NaN never counts, and
  // a row with no entry above -inf gives 0.
  uint64_t (*first_greatest)(const float* x, uint64_t n);
  // Appends to `list`, in increasing order, every index whose scaled value
  // has an order key at least `lower`, visiting only blocks whose top
  // reaches it. Returns their number, or capacity + 1 as soon as they do not
  // fit (the scan stops there), as also for rows whose indices do not fit
  // in 32 bits.
  uint64_t (*collect_at_least)(const float* x, uint64_t n, float scale, const Blocks& blocks,
                               uint32_t lower, uint32_t* list, uint64_t capacity);
  // Writes to `offsets`, in increasing order, i - first for every index i in
  // [first, end) whose scaled value has an order key at least `lower`
  // (end - first <= kSpan); any of the kSpan entries of `offsets` may be
  // written. Returns their number.
  uint64_t (*collect_span)(const float* x, uint64_t first, uint64_t end, float scale,
                           uint32_t lower, uint32_t* offsets);
  // Writes to `values`, in increasing index order, the scaled value of every
  // entry whose key lies from `lower` (above 0) to `upper`, visiting only
  // blocks whose top reaches `lower`. Returns their number, or capacity + 1
  // as soon as they do not fit (the scan stops there); nothing is written
  // past values[capacity - 1].
  uint64_t (*collect_band)(const float* x, uint64_t n, float scale, const Blocks& blocks,
                           uint32_t lower, uint32_t upper, float* values, uint64_t capacity);
  // Adds the nucleus weight of every entry with key at least `lower` and
  // scaled value v with v - m >= -21 into even[b] (even indices) or odd[b]
  // (odd indices), b = (key >> shift) & 0x7FF. even and odd may be the same
  // array.
  void (*weigh_row)(const float* x, uint64_t n, float scale, float m, uint32_t lower, int shift,
                    uint64_t* even, uint64_t* odd);
  // The weights of weigh_row with shift 21 for the entries whose key is at
  // least `probe` (> 0) alone, added into even[b] or odd[b]; returns the
  // total of all the entries that weigh.
  uint64_t (*weigh_above)(const float* x, uint64_t n, float scale, float m, uint32_t lower,
                          uint32_t probe, uint64_t* even, uint64_t* odd);
  // The weights of weigh_row summed: all of them, and those of keys at
  // least `probe`.
  NucleusSums (*nucleus_sums)(const float* x, uint64_t n, float scale, float m, uint32_t lower,
                              uint32_t probe);
  // Offers every entry of the row within 21 of m with key at least
  // `threshold`, and whose noise may let it win, to the draw through `c`
  // (left empty), skipping blocks that cannot beat its best.
  void (*draw_row)(const float* x, uint64_t n, float scale, const Blocks& blocks, float m,
                   uint32_t threshold, uint64_t seed, Candidates& c, Draw& draw);
  void (*logf_batch)(float* x, uint64_t n, MathVariant variant);
};

const RowKernels& row_kernels(IsaLevel level);

}  // namespace qel::sample

namespace qel::avx512 {
extern const sample::RowKernels kSampleRowKernels;
}
namespace qel::avx2 {
extern const sample::RowKernels kSampleRowKernels;
}
namespace qel::portable {
extern const sample::RowKernels kSampleRowKernels;
}
