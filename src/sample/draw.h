// One entry's part in the Gumbel-max draw.
#pragma once

#include <cmath>
#include <cstdint>

#include "sample/noise.h"
#include "sample/scan.h"

namespace qel::sample {

// Offers entry i, with scaled value v and noise bits u, to the draw. The
// winner is the largest noisy value v - g, the lower index among equal ones,
// never NaN, and nobody when all are -inf (then index 0 stays). Stated this
// way the result depends neither on the order in which entries are offered
// nor on an entry being offered twice. An entry whose v plus the ceiling of
// its noise stays below the best cannot win, so it skips the logarithms.
inline void offer(Draw& draw, uint64_t i, float v, uint32_t u) {
  if (!(v + noise_ceiling(u) >= draw.best)) return;
  const float y = v - gumbel_of(u);
  if (y > draw.best || (y == draw.best && y > -INFINITY && i < draw.chosen)) {
    draw.best = y;
    draw.chosen = i;
  }
}

}  // namespace qel::sample
