// The draw's candidates, and the choice of the row passes by level.
#include <cmath>

#include "isa/dispatch.h"
#include "sample/noise.h"
#include "sample/scan.h"

namespace qel::sample {

void offer_candidates(Candidates& c, Draw& draw) {
  // An entry whose v plus the ceiling of its noise stays below the best
  // (which may have risen since it was gathered) cannot win: it skips the
  // logarithms.
  float g[Candidates::kCapacity];
  uint32_t n = 0;
  for (uint32_t k = 0; k < c.count; ++k) {
    if (!(c.value[k] + noise_ceiling(c.bits[k]) >= draw.best)) continue;
    c.index[n] = c.index[k];
    c.value[n] = c.value[k];
    g[n] = uniform_of(c.bits[k]);
    ++n;
  }
  c.count = 0;
  if (n == 0) return;
  // g = ln(-ln U), both logarithms the runtime's.
  c.logf_batch(g, n, c.variant);
  for (uint32_t k = 0; k < n; ++k) g[k] = -g[k];
  c.logf_batch(g, n, c.variant);
  for (uint32_t k = 0; k < n; ++k) {
    const float y = c.value[k] - g[k];
    if (y > draw.best || (y == draw.best && y > -INFINITY && c.index[k] < draw.chosen)) {
      draw.best = y;
      draw.chosen = c.index[k];
    }
  }
}

const RowKernels& row_kernels(IsaLevel level) {
  return *by_level<const RowKernels*>(level, &avx512::kSampleRowKernels,
                                      &avx2::kSampleRowKernels, &portable::kSampleRowKernels);
}

}  // namespace qel::sample
