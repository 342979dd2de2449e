#include "sample/scan.h"

#include <emmintrin.h>

#include <cmath>

namespace qel::sample {

float scaled_max(const Logits& x, float scale) {
  const float* p = x.data();
  const uint64_t n = x.size();
  const __m128 s = _mm_set1_ps(scale);
  // maxps(a, b) is a > b ? a : b, so a NaN in a leaves b. Four accumulators
  // keep four maxps in flight.
  __m128 m0 = _mm_set1_ps(-INFINITY), m1 = m0, m2 = m0, m3 = m0;
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    m0 = _mm_max_ps(_mm_mul_ps(_mm_loadu_ps(p + i), s), m0);
    m1 = _mm_max_ps(_mm_mul_ps(_mm_loadu_ps(p + i + 4), s), m1);
    m2 = _mm_max_ps(_mm_mul_ps(_mm_loadu_ps(p + i + 8), s), m2);
    m3 = _mm_max_ps(_mm_mul_ps(_mm_loadu_ps(p + i + 12), s), m3);
  }
  alignas(16) float lanes[16];
  _mm_store_ps(lanes, m0);
  _mm_store_ps(lanes + 4, m1);
  _mm_store_ps(lanes + 8, m2);
  _mm_store_ps(lanes + 12, m3);
  float m = -INFINITY;
  for (float lane : lanes) {
    if (lane > m) m = lane;
  }
  for (; i < n; ++i) {
    const float v = x[i] * scale;
    if (v > m) m = v;
  }
  return m;
}

uint64_t first_greatest(const Logits& x) {
  // The sequential rule "replace only when strictly greater" picks the first
  // entry equal to the maximum; -0 and +0 are equal here as there.
  const float m = scaled_max(x, 1.0f);
  if (!(m > -INFINITY)) return 0;
  const float* p = x.data();
  const uint64_t n = x.size();
  const __m128 target = _mm_set1_ps(m);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const int lo = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(p + i), target));
    const int hi = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(p + i + 4), target));
    const int mask = lo | (hi << 4);
    if (mask != 0) return i + static_cast<uint64_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  for (; i < n; ++i) {
    if (x[i] == m) return i;
  }
  return 0;  // not reached: m is one of the entries
}

}  // namespace qel::sample
