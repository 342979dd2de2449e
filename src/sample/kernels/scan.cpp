// The sampler's whole-row passes at one level, written once over the
// vectors of lanes.h: the scale and maximum, the first maximum of the greedy
// choice, the list of entries above a key, the nucleus weights by bin, and
// the Gumbel-max draw's screening of every entry. Lane by lane they do the
// scalar rules' operations (sample/noise.h, sample/weight.h,
// sample/order_key.h), so the results are those rules' at every width.
//
// A vector is kWidth consecutive entries; the last few entries of a range go
// through a copy padded to a whole vector, and a mask of the real lanes.
#include <math.h>

#include <cstdint>
#include <cstring>

#include "math/runtime_math.h"
#include "sample/kernels/lanes.h"
#include "sample/scan.h"

namespace qel::QEL_ISA_NS {
namespace {

using sample::Blocks;
using sample::Candidates;
using sample::Draw;

constexpr float kReach = 21.0f;  // entries further below the maximum never draw

inline uint64_t block_first(const Blocks& b, uint64_t i) { return i * b.size; }
inline uint64_t block_end(const Blocks& b, uint64_t i, uint64_t n) {
  return n - i * b.size > b.size ? (i + 1) * b.size : n;
}

inline uint32_t float_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}
inline float bits_float(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// The real lanes of a vector at i of a range ending at `end`.
inline uint32_t lanes_before(uint64_t i, uint64_t end) {
  const uint64_t left = end - i;
  return left >= kWidth ? (1u << kWidth) - 1 : (1u << left) - 1;
}

// kWidth entries from p, of which `count` are real; the others are `fill`.
inline F load_part(const float* p, uint64_t count, float fill) {
  if (count >= kWidth) return load(p);
  float lanes[kWidth];
  for (uint64_t l = 0; l < kWidth; ++l) lanes[l] = fill;
  std::memcpy(lanes, p, count * sizeof(float));
  return load(lanes);
}

// order_key(v) XOR 0x80000000, which compares as a signed integer the way
// the key compares unsigned.
inline I signed_keys(F v) {
  const I b = bits_of(v);
  return xor_i(b, and_i(shift_right_arith(b, 31), splat_i(0x7FFFFFFF)));
}

// Lanes whose key is at least `lower` (> 0): signed key > (lower ^ 2^31) - 1.
inline I signed_bound(uint32_t lower) {
  return splat_i(static_cast<int32_t>(lower ^ 0x80000000u) - 1);
}

// Vectors a pass works on side by side: the weights and the noise are long
// chains of dependent operations, and several independent chains next to
// each other keep the processor busy while each waits (AVX-512 has the
// registers for four, the others for two).
constexpr int kLockstep = QEL_ISA_LEVEL == 0 ? 4 : 2;

// nucleus_weight(d) in every lane of N vectors, one step across all N at a
// time: the scalar rule's operations in its order, but for how the vector
// levels round x to n. Lanes outside [-21, 0] give unspecified values.
template <int N>
inline void weights(const F (&d)[N], I (&w)[N]) {
  F x[N], t[N], r[N], p[N];
  I n[N];
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) x[k] = mul(d[k], splat(bits_float(0x3FB8AA3Bu)));
#if QEL_ISA_LEVEL <= 1
  // n is x rounded to the nearest integer, halves down: the rule's
  // truncation and step down by one give ceil(x - 0.5) for x <= 0, and the
  // float x - 0.5 rounds only where it enters the next binade down, never
  // past an integer. Two operations on the path to r instead of six (the
  // pass is bound by that path: 1.13x at both levels). t may be -0 where
  // the rule has +0 (x in (-0.5, 0]); r then differs from the rule's at
  // most in the sign of a zero, which the first addition of a coefficient
  // takes away. Checked for every float d in [-21, 0]: the same weights.
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    t[k] = round_up(sub(x[k], splat(0.5f)));
    n[k] = truncate(t[k]);
  }
#else
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) n[k] = truncate(x[k]);
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    n[k] = decrement(less_equal(sub(x[k], to_float(n[k])), splat(-0.5f)), n[k]);
    t[k] = to_float(n[k]);
  }
#endif
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    r[k] = add(mul(t[k], splat(bits_float(0xBF317200u))), d[k]);
    r[k] = add(mul(t[k], splat(bits_float(0xB5BFBE8Eu))), r[k]);
  }
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    p[k] = add(mul(splat(bits_float(0x39500D01u)), r[k]), splat(bits_float(0x3AB60B62u)));
  }
  const uint32_t coefficients[] = {0x3C088889u, 0x3D2AAAABu, 0x3E2AAAABu, 0x3F000000u,
                                   0x3F800000u, 0x3F800000u};  // 1/120 1/24 1/6 1/2 1 1
#pragma GCC unroll 6
  for (const uint32_t c : coefficients) {
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) p[k] = add(mul(p[k], r[k]), splat(bits_float(c)));
  }
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    const F scale = float_of(shift_left(add_i(n[k], splat_i(127)), 23));
    w[k] = truncate(mul(mul(scale, p[k]), splat(1073741824.0f)));
  }
}

// noise_ceiling(u) in every lane, with the same operations in the same order.
inline F ceilings(I u) {
  const F q = mul(add(to_float(sub_i(splat_i(8388607), u)), splat(0.5f)), splat(0x1p-23f));
  const F below = to_float(sub_i(splat_i(0x3F800000), bits_of(q)));
  return add(mul(below, splat(0x1.62e430p-24f)), splat(0x1p-10f));
}

// noise_bits(seed, i + l) in lane l. The hash runs in 64-bit lanes, two
// vectors of them: `low` takes lanes 4k and 4k + 1, `high` lanes 4k + 2 and
// 4k + 3, so that pack_q puts the results back in lane order.
struct Noise {
  static constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
  uint64_t seed;
  uint64_t low_step[kWidth / 2];
  uint64_t high_step[kWidth / 2];
  static constexpr uint64_t kMul1 = 0xBF58476D1CE4E5B9ull;
  static constexpr uint64_t kMul2 = 0x94D049BB133111EBull;
  explicit Noise(uint64_t s) : seed(s) {
    for (uint64_t k = 0; k < kWidth / 2; ++k) {
      const uint64_t lane = 4 * (k / 2) + k % 2;
      low_step[k] = lane * kGolden;
      high_step[k] = (lane + 2) * kGolden;
    }
  }
#if QEL_ISA_LEVEL <= 1
  // The bits of the N vectors of entries from i. After the first step each
  // 64-bit value is held as two vectors of 32-bit halves, lane l of both
  // for entry i + l: a product modulo 2^64 then takes five multiplications
  // of 32-bit lanes per vector of entries instead of six of 64-bit lanes,
  // and the last one, of which only the high half counts, four. Temperature
  // 1 over 201088 entries draws 1.13x (AVX-512) to 1.18x (AVX2) faster.
  template <int N>
  void at(uint64_t i, I (&u)[N]) const {
    const Q s = splat_q(seed), low = load_q(low_step), high = load_q(high_step);
    I lo[N], hi[N];
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
      const Q base = splat_q((i + k * kWidth) * kGolden);
      halves(xor_q(s, add_q(base, low)), xor_q(s, add_q(base, high)), lo[k], hi[k]);
    }
    finish(lo, hi, u);
  }

  // The same for the entries first + offsets[l], l = 0 .. N * kWidth - 1.
  template <int N>
  void at_offsets(uint64_t first, const uint32_t* offsets, I (&u)[N]) const {
    const Q s = splat_q(seed), base = splat_q(first * kGolden);
    const Q golden_lo = splat_q(kGolden & 0xFFFFFFFFu), golden_hi = splat_q(kGolden >> 32);
    // offset * kGolden modulo 2^64, offset < 2^32: lo*lo + ((lo*hi) << 32).
    const auto times_golden = [&](Q o) {
      return add_q(mul_low_q(o, golden_lo), shift_left_q(mul_low_q(o, golden_hi), 32));
    };
    I lo[N], hi[N];
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
      const I o = load_i(offsets + k * kWidth);
      halves(xor_q(s, add_q(base, times_golden(widen_low(o)))),
             xor_q(s, add_q(base, times_golden(widen_high(o)))), lo[k], hi[k]);
    }
    finish(lo, hi, u);
  }

 private:
  // The first step's z ^ (z >> 32) as 32-bit halves in lane order, from
  // the two vectors of 64-bit values pack_q takes apart.
  static void halves(Q a, Q b, I& lo, I& hi) {
    hi = pack_high_q(a, b);
    lo = xor_i(pack_q(a, b), hi);
  }

  // The two multiplications and shifts after the first step.
  template <int N>
  static void finish(I (&lo)[N], I (&hi)[N], I (&u)[N]) {
    // The 32-bit halves of the factors, kept in registers: GCC would
    // otherwise build each again from an immediate (three instructions)
    // wherever it is used.
    I mul1_lo = splat_i(static_cast<int32_t>(kMul1 & 0xFFFFFFFFu));
    I mul1_hi = splat_i(static_cast<int32_t>(kMul1 >> 32));
    I mul2_lo = splat_i(static_cast<int32_t>(kMul2 & 0xFFFFFFFFu));
    I mul2_hi = splat_i(static_cast<int32_t>(kMul2 >> 32));
    keep_in_register(mul1_lo);
    keep_in_register(mul1_hi);
    keep_in_register(mul2_lo);
    keep_in_register(mul2_hi);
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
      // z * kMul1 modulo 2^64, then z ^ (z >> 29); the two shifted parts of
      // the low half share no bit, so xor joins them.
      const I l = mul_i(lo[k], mul1_lo);
      const I h = add_i(add_i(mul_high_u(lo[k], mul1_lo), mul_i(hi[k], mul1_lo)),
                        mul_i(lo[k], mul1_hi));
      lo[k] = xor_i(l, xor_i(shift_right(l, 29), shift_left(h, 3)));
      hi[k] = xor_i(h, shift_right(h, 29));
    }
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
      // The high half of z * kMul2, and its top 23 bits.
      const I h = add_i(add_i(mul_high_u(lo[k], mul2_lo), mul_i(hi[k], mul2_lo)),
                        mul_i(lo[k], mul2_hi));
      u[k] = shift_right(h, 9);
    }
  }
#else
  // The bits of the N vectors of entries from i.
  template <int N>
  void at(uint64_t i, I (&u)[N]) const {
    const Q s = splat_q(seed), low = load_q(low_step), high = load_q(high_step);
    Q z[2 * N];
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
      const Q base = splat_q((i + k * kWidth) * kGolden);
      z[2 * k] = xor_q(s, add_q(base, low));
      z[2 * k + 1] = xor_q(s, add_q(base, high));
    }
#pragma GCC unroll 8
    for (int k = 0; k < 2 * N; ++k) z[k] = mul_q(xor_q(z[k], shift_right_q(z[k], 32)), kMul1);
#pragma GCC unroll 8
    for (int k = 0; k < 2 * N; ++k) z[k] = mul_q(xor_q(z[k], shift_right_q(z[k], 29)), kMul2);
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
      u[k] = pack_q(shift_right_q(z[2 * k], 41), shift_right_q(z[2 * k + 1], 41));
    }
  }
#endif
};

struct RangeMax {
  float max;
  bool nan;
};

// max(v, m) keeps m where v is NaN, and the result is always one of the
// operands. Four accumulators keep four maxima in flight.
RangeMax max_of_range(const float* p, uint64_t first, uint64_t end, float scale) {
  const F s = splat(scale);
  F m0 = splat(-INFINITY), m1 = m0, m2 = m0, m3 = m0;
  uint32_t nan = 0;
  uint64_t i = first;
  for (; i + 4 * kWidth <= end; i += 4 * kWidth) {
    const F v0 = mul(load(p + i), s);
    const F v1 = mul(load(p + i + kWidth), s);
    const F v2 = mul(load(p + i + 2 * kWidth), s);
    const F v3 = mul(load(p + i + 3 * kWidth), s);
    nan |= bits(unordered(v0, v1)) | bits(unordered(v2, v3));
    m0 = max(v0, m0);
    m1 = max(v1, m1);
    m2 = max(v2, m2);
    m3 = max(v3, m3);
  }
  for (; i < end; i += kWidth) {  // padded with -inf, which changes no maximum
    const F v = mul(load_part(p + i, end - i, -INFINITY), s);
    nan |= bits(unordered(v, v));
    m0 = max(v, m0);
  }
  // The accumulators hold no NaN, so the lanes fold in any order.
  float lanes[kWidth];
  store(lanes, max(max(m0, m1), max(m2, m3)));
  RangeMax r{lanes[0], nan != 0};
  for (uint64_t l = 1; l < kWidth; ++l) {
    if (lanes[l] > r.max) r.max = lanes[l];
  }
  return r;
}

float scaled_max(const float* x, uint64_t n, float scale, const Blocks& blocks) {
  float m = -INFINITY;
  for (uint64_t b = 0; b < blocks.count; ++b) {
    const RangeMax r = max_of_range(x, block_first(blocks, b), block_end(blocks, b, n), scale);
    blocks.max[b] = r.max;
    // A NaN with its sign bit clear has a key above every number; -0 and +0
    // are equal as maxima, and +0 has the higher key.
    const uint32_t bits = float_bits(r.max == 0.0f ? 0.0f : r.max);
    blocks.top[b] = r.nan ? UINT32_MAX : (bits & 0x80000000u) == 0 ? (bits | 0x80000000u) : ~bits;
    if (r.max > m) m = r.max;
  }
  return m;
}

uint64_t first_greatest(const float* x, uint64_t n) {
  // "Replace only when strictly greater" keeps the first entry equal to the
  // maximum; -0 and +0 are equal here as there.
  const float m = max_of_range(x, 0, n, 1.0f).max;
  if (!(m > -INFINITY)) return 0;
  const F target = splat(m);
  for (uint64_t i = 0; i < n; i += kWidth) {
    const uint32_t hit = bits(equal(load_part(x + i, n - i, -INFINITY), target));
    if (hit != 0) return i + static_cast<uint64_t>(__builtin_ctz(hit));
  }
  return 0;  // not reached: m is one of the entries
}

// The lanes of the vector at i of a range ending at `end` whose scaled
// value has a key above `bound` (signed_bound of the lowest key), as bits.
inline uint32_t hits_at(const float* x, uint64_t i, uint64_t end, F scale, I bound) {
  const F v = mul(load_part(x + i, end - i, 0.0f), scale);
  return bits(greater_i(signed_keys(v), bound)) & lanes_before(i, end);
}

// Calls put(i) for every index i in [first, end) whose key is at least
// `lower`, in increasing order, until put returns false; false then.
template <class Put>
bool each_at_least(const float* x, uint64_t first, uint64_t end, float scale, uint32_t lower,
                   const Put& put) {
  const F s = splat(scale);
  const I bound = signed_bound(lower);
  for (uint64_t i = first; i < end; i += kWidth) {
    for (uint32_t hit = hits_at(x, i, end, s, bound); hit != 0; hit &= hit - 1) {
      if (!put(i + static_cast<uint64_t>(__builtin_ctz(hit)))) return false;
    }
  }
  return true;
}

uint64_t collect_span(const float* x, uint64_t first, uint64_t end, float scale, uint32_t lower,
                      uint32_t* offsets) {
#if QEL_ISA_LEVEL <= 1
  // Every vector is compressed into the list, without a branch on its hits:
  // on a model's row they come at random, and a loop over the hit bits
  // mispredicted its exit once a vector. A store runs at most kWidth - 1
  // past the last offset, inside the span's kSpan entries.
  const F s = splat(scale);
  const I bound = signed_bound(lower);
  uint32_t count = 0;
  for (uint64_t i = first; i < end; i += kWidth) {
    const I at = add_i(splat_i(static_cast<int32_t>(i - first)), lane_numbers());
    count += compress(hits_at(x, i, end, s, bound), at, offsets + count);
  }
  return count;
#else
  uint64_t count = 0;
  each_at_least(x, first, end, scale, lower, [&](uint64_t i) {
    offsets[count++] = static_cast<uint32_t>(i - first);
    return true;
  });
  return count;
#endif
}

uint64_t collect_at_least(const float* x, uint64_t n, float scale, const Blocks& blocks,
                          uint32_t lower, uint32_t* list, uint64_t capacity) {
  if (n > uint64_t{1} << 32) return capacity + 1;
  uint64_t count = 0;
  for (uint64_t b = 0; b < blocks.count; ++b) {
    if (blocks.top[b] < lower) continue;
    const bool fit = each_at_least(x, block_first(blocks, b), block_end(blocks, b, n), scale,
                                   lower, [&](uint64_t i) {
                                     if (count == capacity) return false;
                                     list[count++] = static_cast<uint32_t>(i);
                                     return true;
                                   });
    if (!fit) return capacity + 1;
  }
  return count;
}

// A band holds a small share of a row, spread all over it: every vector is
// compressed into the list without a branch on its hits, as in
// collect_span, in blocks with room for all of their entries; the last
// blocks are filled vector by vector, the last few places lane by lane.
uint64_t collect_band(const float* x, uint64_t n, float scale, const Blocks& blocks,
                      uint32_t lower, uint32_t upper, float* values, uint64_t capacity) {
  const F s = splat(scale);
  const I bound = signed_bound(lower);
  const I ceiling = splat_i(static_cast<int32_t>(upper ^ 0x80000000u));
  const auto hits_in = [&](F v) {
    const I keys = signed_keys(v);
    return bits(greater_i(keys, bound)) & ~bits(greater_i(keys, ceiling));
  };
  uint32_t* out = reinterpret_cast<uint32_t*>(values);  // the values' bits
  uint64_t count = 0;
  for (uint64_t b = 0; b < blocks.count; ++b) {
    if (blocks.top[b] < lower) continue;
    const uint64_t first = block_first(blocks, b), end = block_end(blocks, b, n);
    uint64_t i = first;
    if (capacity - count >= end - first + kWidth) {
      for (; i + kWidth <= end; i += kWidth) {
        const F v = mul(load(x + i), s);
        count += compress(hits_in(v), bits_of(v), out + count);
      }
    }
    for (; i < end; i += kWidth) {
      const F v = mul(load_part(x + i, end - i, 0.0f), s);
      const uint32_t hits = hits_in(v) & lanes_before(i, end);
      const uint64_t found = static_cast<uint64_t>(__builtin_popcount(hits));
      if (found > capacity - count) return capacity + 1;
      if (capacity - count >= kWidth) {
        compress(hits, bits_of(v), out + count);
      } else {
        uint32_t lanes[kWidth];
        store_i(lanes, bits_of(v));
        uint64_t at = count;
        for (uint32_t h = hits; h != 0; h &= h - 1) out[at++] = lanes[__builtin_ctz(h)];
      }
      count += found;
    }
  }
  return count;
}

// The lanes of a vector at i of a range ending at `end` that are real, as
// bits (0 past the end).
inline uint32_t real_lanes(uint64_t i, uint64_t end) { return i < end ? lanes_before(i, end) : 0; }

// N vectors of entries from x + i, scaled, of a range ending at `end`;
// lanes past the end hold fill * scale.
template <int N>
inline void load_scaled(const float* x, uint64_t i, uint64_t end, F scale, float fill,
                        F (&v)[N]) {
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    const uint64_t at = i + k * kWidth;
    const uint64_t count = at < end ? end - at : 0;
    v[k] = mul(count < kWidth ? load_part(x + at, count, fill) : load(x + at), scale);
  }
}

// Which entries weigh: within kReach of the maximum and, when `lower` is
// not 0, with a key at least `lower`.
struct Weighing {
  F scale, max, reach;
  I bound;  // unused when lower = 0
  uint32_t lower;
  Weighing(float s, float m, uint32_t low)
      : scale(splat(s)),
        max(splat(m)),
        reach(splat(-kReach)),
        bound(signed_bound(low == 0 ? 1 : low)),
        lower(low) {}
  M takes(F d, I keys) const {
    const M take = greater_equal(d, reach);
    return lower != 0 ? both(take, greater_i(keys, bound)) : take;
  }
};

// Nucleus weights of kRun entries at a time: their weights and bins are
// computed into two small arrays, then added to the bins from there
// (stores and plain loads, where extracting lane by lane from registers
// would queue on one port).
constexpr uint64_t kRun = kLockstep * kWidth;

// The N vectors of entries from `start` of a row of n, padded with -inf
// (which never weighs: its d is -inf or NaN): their keys, which of them
// weigh, and their weights there (0 elsewhere). False, with the weights
// left unset, when none of them weighs.
template <int N>
inline bool weigh_run(const float* x, uint64_t start, uint64_t n, const Weighing& weighing,
                      I (&keys)[N], M (&take)[N], I (&weight)[N]) {
  F v[N], d[N];
  load_scaled(x, start, n, weighing.scale, -INFINITY, v);
  uint32_t any = 0;
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    d[k] = sub(v[k], weighing.max);
    keys[k] = signed_keys(v[k]);
    take[k] = weighing.takes(d[k], keys[k]);
    any |= bits(take[k]);
  }
  if (any == 0) return false;
  weights(d, weight);
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) weight[k] = keep(take[k], weight[k]);
  return true;
}

void weigh_row(const float* x, uint64_t n, float scale, float m, uint32_t lower, int shift,
               uint64_t* even, uint64_t* odd) {
  const Weighing weighing(scale, m, lower);
  alignas(64) uint32_t w[kRun], bin[kRun];
  for (uint64_t start = 0; start < n; start += kRun) {
    I keys[kLockstep], weight[kLockstep];
    M take[kLockstep];
    if (!weigh_run(x, start, n, weighing, keys, take, weight)) continue;
#pragma GCC unroll 4
    for (int k = 0; k < kLockstep; ++k) {
      store_i(w + k * kWidth, weight[k]);
      store_i(bin + k * kWidth,
              and_i(shift_right(xor_i(keys[k], splat_i(INT32_MIN)), shift), splat_i(0x7FF)));
    }
    // Runs start at multiples of kRun, so the parity of l is the index's.
    const uint64_t count = n - start < kRun ? n - start : kRun;
    uint64_t l = 0;
    for (; l + 2 <= count; l += 2) {
      even[bin[l]] += w[l];
      odd[bin[l + 1]] += w[l + 1];
    }
    if (l < count) even[bin[l]] += w[l];
  }
}

// Four vectors side by side at AVX2 too in the passes that sum weights:
// they only sum, and the longer run hides more of the weight's chain (1.13x
// at AVX2 over two; the draw keeps two, where four spill).
constexpr int kSumLockstep = QEL_ISA_LEVEL <= 1 ? 4 : kLockstep;

// The total of the nucleus weights of a row, after each run of
// kSumLockstep vectors that weighs is also handed to `run(keys, take,
// weight)` (weights 0 where not taken).
template <class Run>
inline uint64_t sum_weights(const float* x, uint64_t n, float scale, float m, uint32_t lower,
                            const Run& run) {
  constexpr int N = kSumLockstep;
  const Weighing weighing(scale, m, lower);
  Q total_even = splat_q(0), total_odd = total_even;
  for (uint64_t start = 0; start < n; start += N * kWidth) {
    I keys[N], weight[N];
    M take[N];
    if (!weigh_run(x, start, n, weighing, keys, take, weight)) continue;
    // A weight is at most 2^30, so two add in a 32-bit lane before they
    // are widened into the 64-bit sums.
    static_assert(N % 2 == 0);
#pragma GCC unroll 4
    for (int k = 0; k < N; k += 2) add_wide(add_i(weight[k], weight[k + 1]), total_even, total_odd);
    run(keys, take, weight);
  }
  return sum_q(total_even) + sum_q(total_odd);
}

sample::NucleusSums nucleus_sums(const float* x, uint64_t n, float scale, float m,
                                 uint32_t lower, uint32_t probe) {
  constexpr int N = kSumLockstep;
  const I probe_bound = signed_bound(probe);
  Q above_even = splat_q(0), above_odd = above_even;
  const uint64_t total =
      sum_weights(x, n, scale, m, lower, [&](const I(&keys)[N], const M(&)[N], const I(&weight)[N]) {
#pragma GCC unroll 4
        for (int k = 0; k < N; k += 2) {
          add_wide(add_i(keep(greater_i(keys[k], probe_bound), weight[k]),
                         keep(greater_i(keys[k + 1], probe_bound), weight[k + 1])),
                   above_even, above_odd);
        }
      });
  return {total, sum_q(above_even) + sum_q(above_odd)};
}

// Weighs as nucleus_sums does and returns the total; the weights of entries
// with a key at least `probe` (> 0) also go into the bins of key bits 21-31.
// Those entries are picked out of each vector (compressed), so only they
// are added to the bins one by one, alternately into `even` and `odd`.
// Every vector is compressed, one with no entry to pick too: a branch that
// skipped those mispredicts on rows it has not seen before, and over eight
// flat rows in turn (201088 entries) calls ran 1.1-1.3x slower at AVX2 with
// it. (A row drawn again and again teaches the predictor its pattern and
// hides that cost.)
uint64_t weigh_above(const float* x, uint64_t n, float scale, float m, uint32_t lower,
                     uint32_t probe, uint64_t* even, uint64_t* odd) {
  constexpr int N = kSumLockstep;
  constexpr uint32_t kFlush = 512;  // picked entries held before they go to the bins
  const I probe_bound = signed_bound(probe);
  alignas(64) uint32_t picked_weight[kFlush + N * kWidth], picked_bin[kFlush + N * kWidth];
  uint32_t picked = 0;
  const auto flush = [&] {
    uint32_t l = 0;
    for (; l + 2 <= picked; l += 2) {
      even[picked_bin[l]] += picked_weight[l];
      odd[picked_bin[l + 1]] += picked_weight[l + 1];
    }
    if (l < picked) even[picked_bin[l]] += picked_weight[l];
    picked = 0;
  };
  const uint64_t total =
      sum_weights(x, n, scale, m, lower, [&](const I(&keys)[N], const M(&take)[N], const I(&weight)[N]) {
#pragma GCC unroll 4
        for (int k = 0; k < N; ++k) {
          const uint32_t above = bits(both(take[k], greater_i(keys[k], probe_bound)));
          const I bin = shift_right(xor_i(keys[k], splat_i(INT32_MIN)), 21);
          compress(above, weight[k], picked_weight + picked);
          picked += compress(above, bin, picked_bin + picked);
        }
        if (picked >= kFlush) flush();
      });
  flush();
  return total;
}

// The largest noise ceiling, that of the largest bits (about 16.6).
inline float largest_ceiling() {
  float lanes[kWidth];
  store(lanes, ceilings(splat_i(8388607)));
  return lanes[0];
}

// Adds the lanes of `hit` to the candidates: entry index entry[l], scaled
// value v, noise bits u. Offers them whenever the list is full, which may
// raise `best`.
inline void gather_candidates(uint32_t hit, const uint64_t* entry, F v, I u, Candidates& c,
                              Draw& draw, F& best) {
  float v_lanes[kWidth];
  uint32_t u_lanes[kWidth];
  store(v_lanes, v);
  store_i(u_lanes, u);
  for (; hit != 0; hit &= hit - 1) {
    const unsigned l = static_cast<unsigned>(__builtin_ctz(hit));
    c.index[c.count] = entry[l];
    c.value[c.count] = v_lanes[l];
    c.bits[c.count] = u_lanes[l];
    if (++c.count == Candidates::kCapacity) {
      sample::offer_candidates(c, draw);
      best = splat(draw.best);
    }
  }
}

#if QEL_ISA_LEVEL <= 1
// Entries screened per list of the draw.
constexpr uint64_t kListed = 1024;

// The tests of the draw that need no noise: within reach of the maximum,
// with kKeys a key at least the threshold, and v plus the largest noise at
// least the best.
struct Screen {
  F scale, max, reach, ceiling;
  I bound;

  template <bool kKeys>
  uint32_t passing(F v, F best) const {
    M pass = both(not_greater(reach, sub(v, max)), greater_equal(add(v, ceiling), best));
    if constexpr (kKeys) pass = both(pass, greater_i(signed_keys(v), bound));
    return bits(pass);
  }

  // Lists the offsets (from `first`) and scaled values of the entries of
  // [first, stop) that pass, in increasing order; returns their number.
  // Up to kWidth elements past the returned number may be written.
  template <bool kKeys>
  uint32_t list(const float* x, uint64_t first, uint64_t stop, F best, uint32_t* offset,
                float* value) const {
    uint32_t count = 0;
    uint64_t i = first;
    // Every vector is compressed, one without a passing entry too: on a
    // model's row at temperature 1 whether a vector has one is close to a
    // coin toss, and the branch that skipped the empty ones cost more than
    // the stores it saved (160 -> 119 us per 201088 entries).
    const auto add_lanes = [&](uint32_t lanes, uint64_t at, F v) {
      const I offsets = add_i(splat_i(static_cast<int32_t>(at - first)), lane_numbers());
      count += compress(lanes, offsets, v, offset + count, value + count);
    };
    for (; stop - i >= kRun; i += kRun) {
      F v[kLockstep];
#pragma GCC unroll 4
      for (int k = 0; k < kLockstep; ++k) v[k] = mul(load(x + i + k * kWidth), scale);
#pragma GCC unroll 4
      for (int k = 0; k < kLockstep; ++k)
        add_lanes(passing<kKeys>(v[k], best), i + k * kWidth, v[k]);
    }
    for (; i < stop; i += kWidth) {
      const F v = mul(load_part(x + i, stop - i, 0.0f), scale);
      add_lanes(passing<kKeys>(v, best) & lanes_before(i, stop), i, v);
    }
    return count;
  }
};

// The draw in two steps per stretch of up to kListed entries: first the
// entries that pass the screen are listed, offsets and values, then the
// noise is computed for the listed entries only, whole vectors of them at a
// time. With a best well above most of the row that hashes a share of the
// entries, where hashing every run with at least one passing entry hashed
// nearly all of them. The best a stretch is listed against may be older
// than the one its noise is tested against; it only rises, so the list
// holds every entry that can still win.
void draw_listed(const float* x, uint64_t n, float scale, const Blocks& blocks, float m,
                 uint32_t threshold, uint64_t seed, Candidates& c, Draw& draw) {
  const Noise noise(seed);
  const float ceiling_max = largest_ceiling();
  const Screen screen{splat(scale), splat(m), splat(-kReach), splat(ceiling_max),
                      signed_bound(threshold == 0 ? 1 : threshold)};  // bound unused for 0
  alignas(64) uint32_t offset[kListed + kRun];
  alignas(64) float value[kListed + kRun];
  // Whether block b may hold an entry that passes.
  const auto may_pass = [&](uint64_t b) {
    return blocks.top[b] >= threshold && blocks.max[b] + ceiling_max >= draw.best;
  };
  for (uint64_t b = 0; b < blocks.count; ++b) {
    if (!may_pass(b)) continue;
    // The blocks that follow and may pass join the stretch while it stays
    // within one list: a list per block of a few hundred entries spent more
    // on setting up and finishing it than on its entries.
    const uint64_t start = block_first(blocks, b);
    while (b + 1 < blocks.count && block_end(blocks, b + 1, n) - start <= kListed &&
           may_pass(b + 1)) {
      ++b;
    }
    const uint64_t end = block_end(blocks, b, n);
    for (uint64_t first = start; first < end; first += kListed) {
      const uint64_t stop = end - first > kListed ? first + kListed : end;
      F best = splat(draw.best);
      const uint32_t count =
          threshold != 0 ? screen.list<true>(x, first, stop, best, offset, value)
                         : screen.list<false>(x, first, stop, best, offset, value);
      // Whole vectors past the list's end: offset 0 (any entry would do),
      // their lanes masked off below.
#pragma GCC unroll 4
      for (int k = 0; k < kLockstep; ++k) {
        store_i(offset + count + k * kWidth, splat_i(0));
        store(value + count + k * kWidth, splat(0.0f));
      }
      for (uint32_t j = 0; j < count; j += kRun) {
        I u[kLockstep];
        noise.at_offsets(first, offset + j, u);
#pragma GCC unroll 4
        for (int k = 0; k < kLockstep; ++k) {
          const uint32_t at = j + k * kWidth;
          const F v = load(value + at);
          const uint32_t hit =
              bits(greater_equal(add(v, ceilings(u[k])), best)) & real_lanes(at, count);
          if (hit == 0) continue;
          uint64_t entry[kWidth];
          for (uint64_t l = 0; l < kWidth; ++l) entry[l] = first + offset[at + l];
          gather_candidates(hit, entry, v, u[k], c, draw, best);
        }
      }
    }
  }
  sample::offer_candidates(c, draw);
}
#endif

#if QEL_ISA_LEVEL != 1
// The draw run by run: every run of kRun entries in which an entry passes
// the screen is hashed whole.
void draw_runs(const float* x, uint64_t n, float scale, const Blocks& blocks, float m,
               uint32_t threshold, uint64_t seed, Candidates& c, Draw& draw) {
  const Noise noise(seed);
  const float ceiling_max = largest_ceiling();
  const F s = splat(scale), max = splat(m), reach = splat(-kReach), ceiling = splat(ceiling_max);
  const I bound = signed_bound(threshold == 0 ? 1 : threshold);  // unused for 0
  for (uint64_t b = 0; b < blocks.count; ++b) {
    // No entry of the block reaches the threshold, or none can beat the best
    // even with the largest noise (NaN never wins).
    if (blocks.top[b] < threshold || !(blocks.max[b] + ceiling_max >= draw.best)) continue;
    const uint64_t end = block_end(blocks, b, n);
    F best = splat(draw.best);
    for (uint64_t i = block_first(blocks, b); i < end; i += kRun) {
      // Entries more than 21 below the maximum never draw (a NaN difference
      // does not exclude), nor do keys below the threshold, nor entries whose
      // v plus the largest noise stays below the best.
      F v[kLockstep];
      M candidates[kLockstep];
      load_scaled(x, i, end, s, 0.0f, v);
      uint32_t any = 0;
#pragma GCC unroll 4
      for (int k = 0; k < kLockstep; ++k) {
        candidates[k] =
            both(not_greater(reach, sub(v[k], max)), greater_equal(add(v[k], ceiling), best));
        if (threshold != 0) candidates[k] = both(candidates[k], greater_i(signed_keys(v[k]), bound));
        any |= bits(candidates[k]) & real_lanes(i + k * kWidth, end);
      }
      if (any == 0) continue;
      // The same test with each entry's own noise ceiling.
      I u[kLockstep];
      noise.at(i, u);
#pragma GCC unroll 4
      for (int k = 0; k < kLockstep; ++k) {
        const uint64_t at = i + k * kWidth;
        uint32_t hit = bits(both(candidates[k], greater_equal(add(v[k], ceilings(u[k])), best))) &
                       real_lanes(at, end);
        if (hit == 0) continue;
        uint64_t entry[kWidth];
        for (uint64_t l = 0; l < kWidth; ++l) entry[l] = at + l;
        gather_candidates(hit, entry, v[k], u[k], c, draw, best);
      }
    }
  }
  sample::offer_candidates(c, draw);
}
#endif

// AVX2 hashes 8 lanes at a time and lists whenever it draws. At AVX-512,
// with 16 lanes per hash, the list costs as much as it saves on a row with
// no threshold (temperature alone); with a threshold (top-p whose nucleus
// runs deep into the bulk, the one case that draws over the whole row) a
// few percent of the entries pass but most runs of 64 hold one, and the
// calls on such rows ran up to 1.2x faster with the list (eight flat rows
// of 201088 entries in turn).
void draw_row(const float* x, uint64_t n, float scale, const Blocks& blocks, float m,
              uint32_t threshold, uint64_t seed, Candidates& c, Draw& draw) {
#if QEL_ISA_LEVEL == 1
  draw_listed(x, n, scale, blocks, m, threshold, seed, c, draw);
#elif QEL_ISA_LEVEL == 0
  if (threshold != 0) {
    draw_listed(x, n, scale, blocks, m, threshold, seed, c, draw);
  } else {
    draw_runs(x, n, scale, blocks, m, threshold, seed, c, draw);
  }
#else
  draw_runs(x, n, scale, blocks, m, threshold, seed, c, draw);
#endif
}

}  // namespace

const sample::RowKernels kSampleRowKernels{
    scaled_max,   first_greatest, collect_at_least, collect_span, collect_band,
    weigh_row,    weigh_above,    nucleus_sums,     draw_row,     logf_in_place};

}  // namespace qel::QEL_ISA_NS
