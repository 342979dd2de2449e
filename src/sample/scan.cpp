#include "sample/scan.h"

#include <emmintrin.h>

#include <cmath>

#include "sample/draw.h"
#include "sample/weight.h"

namespace qel::sample {
namespace {

// order_key(v) XOR 0x80000000, which compares as a signed integer the way
// the key compares unsigned.
inline __m128i signed_keys(__m128 v) {
  const __m128i b = _mm_castps_si128(v);
  return _mm_xor_si128(b, _mm_and_si128(_mm_srai_epi32(b, 31), _mm_set1_epi32(0x7FFFFFFF)));
}

// Lanes whose key is at least `lower` (> 0): signed key > (lower ^ 2^31) - 1.
inline __m128i signed_bound(uint32_t lower) {
  return _mm_set1_epi32(static_cast<int32_t>(lower ^ 0x80000000u) - 1);
}

// Four nucleus_weight(d) at once, with the same operations in the same
// order. Lanes outside [-21, 0] give unspecified values.
inline __m128i weights4(__m128 d) {
  const __m128 x = _mm_mul_ps(d, _mm_set1_ps(float_bits(0x3FB8AA3Bu)));
  __m128i n = _mm_cvttps_epi32(x);
  const __m128 frac = _mm_sub_ps(x, _mm_cvtepi32_ps(n));
  n = _mm_add_epi32(n, _mm_castps_si128(_mm_cmple_ps(frac, _mm_set1_ps(-0.5f))));
  const __m128 t = _mm_cvtepi32_ps(n);
  const __m128 r1 = _mm_add_ps(_mm_mul_ps(t, _mm_set1_ps(float_bits(0xBF317200u))), d);
  const __m128 r = _mm_add_ps(_mm_mul_ps(t, _mm_set1_ps(float_bits(0xB5BFBE8Eu))), r1);
  __m128 p = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(float_bits(0x39500D01u)), r),
                        _mm_set1_ps(float_bits(0x3AB60B62u)));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(float_bits(0x3C088889u)));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(float_bits(0x3D2AAAABu)));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(float_bits(0x3E2AAAABu)));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(0.5f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.0f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.0f));
  const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23));
  return _mm_cvttps_epi32(_mm_mul_ps(_mm_mul_ps(scale, p), _mm_set1_ps(1073741824.0f)));
}

// Four noise_ceiling(u) at once, with the same operations in the same order.
inline __m128 ceilings4(__m128i u) {
  const __m128 q = _mm_mul_ps(
      _mm_add_ps(_mm_cvtepi32_ps(_mm_sub_epi32(_mm_set1_epi32(8388607), u)), _mm_set1_ps(0.5f)),
      _mm_set1_ps(0x1p-23f));
  const __m128 below =
      _mm_cvtepi32_ps(_mm_sub_epi32(_mm_set1_epi32(0x3F800000), _mm_castps_si128(q)));
  return _mm_add_ps(_mm_mul_ps(below, _mm_set1_ps(0x1.62e430p-24f)), _mm_set1_ps(0x1p-10f));
}

float load(const float* p, uint64_t i) {
  float f;
  std::memcpy(&f, p + i, sizeof f);
  return f;
}

struct RangeMax {
  float max;
  bool nan;
};

// maxps(a, b) is a > b ? a : b, so a NaN in a leaves b, and the result is
// always one of the operands. Four accumulators keep four maxps in flight.
RangeMax max_of_range(const float* p, uint64_t first, uint64_t end, float scale) {
  const __m128 s = _mm_set1_ps(scale);
  __m128 m0 = _mm_set1_ps(-INFINITY), m1 = m0, m2 = m0, m3 = m0;
  __m128 nan = _mm_setzero_ps();
  uint64_t i = first;
  for (; i + 16 <= end; i += 16) {
    const __m128 v0 = _mm_mul_ps(_mm_loadu_ps(p + i), s);
    const __m128 v1 = _mm_mul_ps(_mm_loadu_ps(p + i + 4), s);
    const __m128 v2 = _mm_mul_ps(_mm_loadu_ps(p + i + 8), s);
    const __m128 v3 = _mm_mul_ps(_mm_loadu_ps(p + i + 12), s);
    nan = _mm_or_ps(nan, _mm_or_ps(_mm_cmpunord_ps(v0, v1), _mm_cmpunord_ps(v2, v3)));
    m0 = _mm_max_ps(v0, m0);
    m1 = _mm_max_ps(v1, m1);
    m2 = _mm_max_ps(v2, m2);
    m3 = _mm_max_ps(v3, m3);
  }
  // The accumulators hold no NaN, so the lanes fold in any order.
  __m128 m = _mm_max_ps(_mm_max_ps(m0, m1), _mm_max_ps(m2, m3));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  RangeMax r{_mm_cvtss_f32(m), _mm_movemask_ps(nan) != 0};
  for (; i < end; ++i) {
    const float v = load(p, i) * scale;
    if (v > r.max) r.max = v;
    if (v != v) r.nan = true;
  }
  return r;
}

// Appends the indices in [first, end) whose key is at least `lower`; false
// once the list is full.
bool collect_range(const float* p, uint64_t first, uint64_t end, float scale, uint32_t lower,
                   uint32_t* list, uint64_t capacity, uint64_t* count) {
  const __m128 s = _mm_set1_ps(scale);
  const __m128i bound = signed_bound(lower);
  uint64_t i = first;
  for (; i + 16 <= end; i += 16) {
    unsigned mask = 0;
    for (int q = 0; q < 4; ++q) {
      const __m128i keys = signed_keys(_mm_mul_ps(_mm_loadu_ps(p + i + 4 * q), s));
      mask |= static_cast<unsigned>(
                  _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(keys, bound))))
              << (4 * q);
    }
    while (mask != 0) {
      if (*count == capacity) return false;
      list[(*count)++] = static_cast<uint32_t>(i + static_cast<uint64_t>(__builtin_ctz(mask)));
      mask &= mask - 1;
    }
  }
  for (; i < end; ++i) {
    if (order_key(load(p, i) * scale) >= lower) {
      if (*count == capacity) return false;
      list[(*count)++] = static_cast<uint32_t>(i);
    }
  }
  return true;
}

}  // namespace

float scaled_max(const Logits& x, float scale, const Blocks& blocks) {
  const uint64_t n = x.size();
  float m = -INFINITY;
  for (uint64_t b = 0; b < blocks.count; ++b) {
    const RangeMax r = max_of_range(x.data(), blocks.first(b), blocks.end(b, n), scale);
    blocks.max[b] = r.max;
    // A NaN with its sign bit clear has a key above every number; -0 and +0
    // are equal as maxima, and +0 has the higher key.
    blocks.top[b] = r.nan ? UINT32_MAX : order_key(r.max == 0.0f ? 0.0f : r.max);
    if (r.max > m) m = r.max;
  }
  return m;
}

uint64_t first_greatest(const Logits& x) {
  // "Replace only when strictly greater" keeps the first entry equal to the
  // maximum; -0 and +0 are equal here as there.
  const float* p = x.data();
  const uint64_t n = x.size();
  const float m = max_of_range(p, 0, n, 1.0f).max;
  if (!(m > -INFINITY)) return 0;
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

uint64_t collect_at_least(const Logits& x, float scale, const Blocks& blocks, uint32_t lower,
                          uint32_t* list, uint64_t capacity) {
  const uint64_t n = x.size();
  if (n > uint64_t{1} << 32) return capacity + 1;
  uint64_t count = 0;
  for (uint64_t b = 0; b < blocks.count; ++b) {
    if (blocks.top[b] < lower) continue;
    if (!collect_range(x.data(), blocks.first(b), blocks.end(b, n), scale, lower, list, capacity,
                       &count)) {
      return capacity + 1;
    }
  }
  return count;
}

void weigh_row(const Logits& x, float scale, float m, uint32_t lower, uint64_t* even,
               uint64_t* odd) {
  const uint64_t n = x.size();
  const float* p = x.data();
  const __m128 s = _mm_set1_ps(scale);
  const __m128 max = _mm_set1_ps(m);
  const __m128 reach = _mm_set1_ps(-kReach);
  const __m128i bound = signed_bound(lower == 0 ? 1 : lower);  // unused when lower = 0
  const __m128i all = _mm_set1_epi32(-1);
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_mul_ps(_mm_loadu_ps(p + i), s);
    const __m128 d = _mm_sub_ps(v, max);
    const __m128i keys = signed_keys(v);
    const __m128i above = lower == 0 ? all : _mm_cmpgt_epi32(keys, bound);
    const __m128i take = _mm_and_si128(_mm_castps_si128(_mm_cmpge_ps(d, reach)), above);
    if (_mm_movemask_ps(_mm_castsi128_ps(take)) == 0) continue;
    alignas(16) uint32_t w[4], bin[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(w), _mm_and_si128(weights4(d), take));
    _mm_store_si128(reinterpret_cast<__m128i*>(bin),
                    _mm_srli_epi32(_mm_xor_si128(keys, _mm_set1_epi32(INT32_MIN)), 21));
    even[bin[0]] += w[0];
    odd[bin[1]] += w[1];
    even[bin[2]] += w[2];
    odd[bin[3]] += w[3];
  }
  for (; i < n; ++i) {
    const float v = load(p, i) * scale;
    const float d = v - m;
    const uint32_t key = order_key(v);
    if (key >= lower && d >= -kReach) (i % 2 == 0 ? even : odd)[key >> 21] += nucleus_weight(d);
  }
}

void draw_row(const Logits& x, float scale, const Blocks& blocks, float m, uint32_t threshold,
              uint64_t seed, Draw& draw) {
  const uint64_t n = x.size();
  const float* p = x.data();
  const float ceiling_max = noise_ceiling_max();
  const __m128 s = _mm_set1_ps(scale);
  const __m128 max = _mm_set1_ps(m);
  const __m128 reach = _mm_set1_ps(-kReach);
  const __m128 ceiling = _mm_set1_ps(ceiling_max);
  const __m128i bound = signed_bound(threshold == 0 ? 1 : threshold);  // unused for 0
  const __m128i all = _mm_set1_epi32(-1);
  for (uint64_t b = 0; b < blocks.count; ++b) {
    // No entry of the block reaches the threshold, or none can beat the best
    // even with the largest noise (NaN never wins).
    if (blocks.top[b] < threshold || !(blocks.max[b] + ceiling_max >= draw.best)) continue;
    const uint64_t end = blocks.end(b, n);
    __m128 best = _mm_set1_ps(draw.best);
    uint64_t i = blocks.first(b);
    for (; i + 4 <= end; i += 4) {
      const __m128 v = _mm_mul_ps(_mm_loadu_ps(p + i), s);
      // Entries more than 21 below the maximum never draw (a NaN difference
      // does not exclude), nor do keys below the threshold, nor entries whose
      // v plus the largest noise stays below the best.
      const __m128 in_reach = _mm_cmpngt_ps(reach, _mm_sub_ps(v, max));
      const __m128 may_win = _mm_cmpge_ps(_mm_add_ps(v, ceiling), best);
      const __m128i above = threshold == 0 ? all : _mm_cmpgt_epi32(signed_keys(v), bound);
      const __m128 candidates = _mm_and_ps(_mm_and_ps(in_reach, may_win), _mm_castsi128_ps(above));
      if (_mm_movemask_ps(candidates) == 0) continue;
      // The same test with each entry's own noise ceiling.
      const uint32_t u[4] = {noise_bits(seed, i), noise_bits(seed, i + 1),
                             noise_bits(seed, i + 2), noise_bits(seed, i + 3)};
      // Built from registers: four 32-bit stores read back as one vector
      // would stall store forwarding.
      const __m128i bits = _mm_set_epi32(static_cast<int32_t>(u[3]), static_cast<int32_t>(u[2]),
                                         static_cast<int32_t>(u[1]), static_cast<int32_t>(u[0]));
      unsigned mask = static_cast<unsigned>(_mm_movemask_ps(
          _mm_and_ps(candidates, _mm_cmpge_ps(_mm_add_ps(v, ceilings4(bits)), best))));
      if (mask == 0) continue;
      alignas(16) float lanes[4];
      _mm_store_ps(lanes, v);
      while (mask != 0) {
        const unsigned lane = static_cast<unsigned>(__builtin_ctz(mask));
        offer(draw, i + lane, lanes[lane], u[lane]);
        mask &= mask - 1;
      }
      best = _mm_set1_ps(draw.best);
    }
    for (; i < end; ++i) {
      const float v = load(p, i) * scale;
      if (-kReach > v - m || order_key(v) < threshold) continue;
      if (!(v + ceiling_max >= draw.best)) continue;
      offer(draw, i, v, noise_bits(seed, i));
    }
  }
}

}  // namespace qel::sample
