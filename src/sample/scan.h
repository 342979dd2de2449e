// Whole-row scans in 128-bit vectors (SSE2, the x86-64 baseline): the
// maximum of the scaled row and the greedy choice. Both results are unique
// numbers, so they do not depend on how the row is split into lanes.
#pragma once

#include <cstdint>

#include "sample/order_key.h"

namespace qel::sample {

// The largest x[i] * scale, ignoring NaN; -inf when there is none. The sign
// of a zero result is unspecified.
float scaled_max(const Logits& x, float scale);

// The index of the first largest logit: NaN never counts, and a row with no
// entry above -inf gives 0.
uint64_t first_greatest(const Logits& x);

}  // namespace qel::sample
