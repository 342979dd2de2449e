// The job of one key head of the delta step, written once over the vectors of
// delta/kernels/vectors.h and compiled once per level. The portable path runs
// 4-wide SSE vectors, the AVX2 path (also taken at the AVX-512 level) 8-wide
// ones; both finish a span with smaller vectors and single elements. Every
// value is a chain of single-rounding operations whose order does not depend
// on the width, and no multiply-add is fused, so both paths give the same
// bits.
//
// Each value head's state matrix is passed over twice: once for the read-out
// r = (S * decay)^T kn, and once for the update S = delta kn^T + S * decay
// with the output o = S^T qn accumulated from the freshly written rows. At
// 128 x 128 the matrix (64 KiB) stays in the core's cache between the two
// passes, so memory sees it read once and written once. Both passes take the
// rows in blocks of four, every column's chain in ascending row order, the
// sums of a block kept in registers: a quarter of the accumulator traffic of
// going row by row, and one sequential stream for memory.
//
// Memory stays busy through software prefetches: the read-out asks for the
// rows two blocks ahead, and the update (which works from cache) asks for
// the matrix this thread takes next when that is known. Finishing a block of
// columns through both passes before the next (a column's values depend only
// on that column) was tried and measured slower: 128-byte row pieces at a
// 512-byte stride stream worse than whole rows.
#include <math.h>

#include "delta/kernels/delta.h"
#include "delta/kernels/vectors.h"

namespace qel::QEL_ISA_NS {
namespace {

// SiLU(y) = y / (1 + E), E a polynomial approximation of exp(-y).
constexpr float kSiluFloor = -88.0f;  // below it SiLU is exactly 0
constexpr float kExpArgMin = -104.0f;
constexpr float kExpArgMax = 0x1.62ccccp+6f;  // 88.7f, 0x42B16666
constexpr float kLog2e = 0x1.715476p+0f;      // 0x3FB8AA3B
constexpr float kRound = 12582912.0f;         // 1.5 * 2^23
constexpr float kLn2Hi = -0x1.62e4p-1f;       // 0xBF317200
constexpr float kLn2Lo = -0x1.7f7d1cp-20f;    // 0xB5BFBE8E
constexpr float kC7 = 0x1.a01a02p-13f;        // 1/5040, 0x39500D01
constexpr float kC6 = 0x1.6c16c2p-10f;        // 1/720,  0x3AB60B61
constexpr float kC5 = 0x1.111112p-7f;         // 1/120,  0x3C088889
constexpr float kC4 = 0x1.555556p-5f;         // 1/24,   0x3D2AAAAB
constexpr float kC3 = 0x1.555556p-3f;         // 1/6,    0x3E2AAAAB
constexpr float kNormEps = 0x1.0c6f7ap-20f;   // 1e-6f,  0x358637BD
constexpr float kSoftplusLinear = 20.0f;      // above it softplus(s) is s

template <class V>
[[gnu::always_inline]] inline V silu(V y) {
  const V u = V::min(V::max(V::negate(y), V::set(kExpArgMin)), V::set(kExpArgMax));
  const V w = u * V::set(kLog2e) + V::set(kRound);  // round(u log2 e) in the low bits
  const V t = w - V::set(kRound);
  const V r = (u + t * V::set(kLn2Hi)) + t * V::set(kLn2Lo);
  V p = V::set(kC7) * r + V::set(kC6);
  p = p * r + V::set(kC5);
  p = p * r + V::set(kC4);
  p = p * r + V::set(kC3);
  p = p * r + V::set(0.5f);
  p = p * r + V::set(1.0f);
  p = p * r + V::set(1.0f);
  V lo, hi;
  V::pow2_halves(w, &lo, &hi);
  const V e = (p * lo) * hi;
  return V::zero_where_below(y / (V::set(1.0f) + e), y, kSiluFloor);
}

// Eight lanes start at 0; x[e]^2 goes to lane e mod 8 for the whole blocks
// of eight and the last n mod 8 to lanes 0, 1, ...; then
// ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)).
float sum_squares(const float* x, uint64_t n) {
  constexpr int kParts = 8 / Wide::kWidth;
  Wide acc[kParts];
  for (int p = 0; p < kParts; ++p) acc[p] = Wide::set(0.0f);
  const uint64_t whole = n & ~uint64_t{7};
  for (uint64_t e = 0; e < whole; e += 8) {
    for (int p = 0; p < kParts; ++p) {
      const Wide v = Wide::load(x + e + p * Wide::kWidth);
      acc[p] = acc[p] + v * v;
    }
  }
  float lane[8];
  for (int p = 0; p < kParts; ++p) acc[p].store(lane + p * Wide::kWidth);
  for (uint64_t e = whole; e < n; ++e) lane[e - whole] = lane[e - whole] + x[e] * x[e];
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// SiLU in place over x[0, n), two vectors at a time: the activation is one
// long chain of dependent operations, and two chains side by side keep the
// pipes busier than one.
void silu_span(float* x, uint64_t n) {
  uint64_t i = 0;
  for (; i + 2 * Wide::kWidth <= n; i += 2 * Wide::kWidth) {
    const Wide a = Wide::canonical(silu(Wide::load(x + i)));
    const Wide b = Wide::canonical(silu(Wide::load(x + i + Wide::kWidth)));
    a.store(x + i);
    b.store(x + i + Wide::kWidth);
  }
  for_spans(n - i, [&](auto tag, uint64_t k) {
    using V = decltype(tag);
    V::canonical(silu(V::load(x + i + k))).store(x + i + k);
  });
}

// Channels [first, first + n): shift each window by one, append the new
// input, y = bias + sum of tap * slot in slot order, then qkv = SiLU(y).
// Every value stored into the window or qkv has its NaN made canonical
// (frame/nan.h), as has every value of state and out below.
void convolve(const DeltaStep& s, uint64_t first, uint64_t n) {
  const uint64_t K = s.kernel;
  float* x = s.qkv + first;
  float* window = s.conv_state + first * K;
  const float* taps = s.conv_weight + first * K;
  const float* bias = s.conv_bias != nullptr ? s.conv_bias + first : nullptr;
  if (K == 4) {
    // Four taps, the common case: the windows of a span of channels are
    // transposed into one vector per slot.
    for_spans(n, [&](auto tag, uint64_t c) {
      using V = decltype(tag);
      V slot[4], tap[4];
      V::load_windows4(window + 4 * c, slot);
      const V shifted[4] = {V::canonical(slot[1]), V::canonical(slot[2]),
                            V::canonical(slot[3]), V::canonical(V::load(x + c))};
      V::store_windows4(window + 4 * c, shifted);
      V::load_windows4(taps + 4 * c, tap);
      V y = bias != nullptr ? V::load(bias + c) : V::set(0.0f);
      for (int j = 0; j < 4; ++j) y = y + tap[j] * shifted[j];
      y.store(x + c);
    });
  } else {
    for (uint64_t c = 0; c < n; ++c, window += K, taps += K) {
      for (uint64_t j = 0; j + 1 < K; ++j) window[j] = F1::canonical({window[j + 1]}).v;
      window[K - 1] = F1::canonical({x[c]}).v;
      float y = bias != nullptr ? bias[c] : 0.0f;
      for (uint64_t j = 0; j < K; ++j) y = y + taps[j] * window[j];
      x[c] = y;
    }
  }
  silu_span(x, n);
}

// x[0, n) with every NaN made canonical.
void canonical_span(float* x, uint64_t n) {
  for_spans(n, [&](auto tag, uint64_t i) {
    using V = decltype(tag);
    V::canonical(V::load(x + i)).store(x + i);
  });
}

bool any_nan(const float* x, uint64_t n) {
  bool nan = false;
  for_spans(n, [&](auto tag, uint64_t i) {
    using V = decltype(tag);
    nan = nan || V::any_nan(V::load(x + i));
  });
  return nan;
}

// Asks for the cache lines holding p[0, floats). Always inlined: GCC takes
// a function whose only effect is a prefetch for one without effects and
// drops its calls.
[[gnu::always_inline]] inline void prefetch(const float* p, uint64_t floats) {
  const char* bytes = reinterpret_cast<const char*>(p);
  for (uint64_t at = 0; at < floats * sizeof(float); at += 64) {
    _mm_prefetch(bytes + at, _MM_HINT_T0);
  }
}

// r[c] += (S[j][c] * decay) * kn[j] for the R rows j of this block.
template <int R>
void readout_rows(const float* rows, uint64_t vd, const float* kn, float decay, float* r) {
  for_spans(vd, [&](auto tag, uint64_t c) {
    using V = decltype(tag);
    const V d = V::set(decay);
    V acc = V::load(r + c);
    for (int i = 0; i < R; ++i) acc = acc + (V::load(rows + i * vd + c) * d) * V::set(kn[i]);
    acc.store(r + c);
  });
}

// S[j][c] = delta[c] * kn[j] + S[j][c] * decay, written back, and
// o[c] += S[j][c] * qn[j], for the R rows j of this block.
template <int R>
void update_rows(float* rows, uint64_t vd, const float* kn, const float* qn, float decay,
                 const float* delta, float* o, const float* warm) {
  if (warm != nullptr) prefetch(warm, R * vd);
  for_spans(vd, [&](auto tag, uint64_t c) {
    using V = decltype(tag);
    const V d = V::set(decay);
    const V dc = V::load(delta + c);
    V acc = V::load(o + c);
    for (int i = 0; i < R; ++i) {
      float* at = rows + i * vd + c;
      const V updated = dc * V::set(kn[i]) + V::load(at) * d;
      updated.store(at);
      acc = acc + updated * V::set(qn[i]);
    }
    acc.store(o + c);
  });
}

constexpr int kRowBlock = 4;
// The read-out asks for the row block this many blocks ahead of the one it
// reads: the hardware prefetchers stop at page boundaries, which at 512-byte
// rows come every eight rows. Two blocks measured about a tenth faster on
// streamed states than none; four and eight gained nothing more.
constexpr uint64_t kReadAhead = 2;

// Value head h with its group's normalised query qn and key kn. `next`, when
// not null, is the state matrix this thread takes next: its rows are asked
// for during the update pass, which works from cache and would otherwise
// leave memory idle.
void value_head(const DeltaStep& s, uint64_t h, const float* qn, const float* kn,
                const float* next) {
  const uint64_t kd = s.key_dim, vd = s.value_dim;
  alignas(32) float r[kMaxHeadDim];
  alignas(32) float delta[kMaxHeadDim];
  alignas(32) float o[kMaxHeadDim];

  const float beta = 1.0f / (::expf(-s.beta_logit[h]) + 1.0f);
  const float a = ::expf(s.a_log[h]);
  const float sum = s.dt[h] + s.dt_bias[h];
  const float softplus = sum > kSoftplusLinear ? sum : ::log1pf(::expf(sum));
  const float decay = ::expf(-a * softplus);

  float* S = s.state + h * kd * vd;
  for (uint64_t c = 0; c < vd; ++c) r[c] = 0.0f;
  uint64_t j = 0;
  for (; j + kRowBlock <= kd; j += kRowBlock) {
    const uint64_t ahead = j + kReadAhead * kRowBlock;
    if (ahead + kRowBlock <= kd) prefetch(S + ahead * vd, kRowBlock * vd);
    readout_rows<kRowBlock>(S + j * vd, vd, kn + j, decay, r);
  }
  for (; j < kd; ++j) readout_rows<1>(S + j * vd, vd, kn + j, decay, r);

  const float* v = s.qkv + 2 * s.k_heads * kd + h * vd;
  for_spans(vd, [&](auto tag, uint64_t c) {
    using V = decltype(tag);
    ((V::load(v + c) - V::load(r + c)) * V::set(beta)).store(delta + c);
  });

  for (uint64_t c = 0; c < vd; ++c) o[c] = 0.0f;
  for (j = 0; j + kRowBlock <= kd; j += kRowBlock) {
    update_rows<kRowBlock>(S + j * vd, vd, kn + j, qn + j, decay, delta, o,
                           next != nullptr ? next + j * vd : nullptr);
  }
  for (; j < kd; ++j) {
    update_rows<1>(S + j * vd, vd, kn + j, qn + j, decay, delta, o,
                   next != nullptr ? next + j * vd : nullptr);
  }

  // A NaN written into the matrix shows in o: o[c] adds every new S[j][c]
  // times qn[j], and a NaN term makes the sum NaN. So the matrix is swept to
  // make its NaNs canonical only when o holds one, never on finite data,
  // and the update pass stays as it is.
  if (any_nan(o, vd)) canonical_span(S, kd * vd);

  // Gated RMS normalisation.
  const float mean = sum_squares(o, vd) / static_cast<float>(vd) + s.eps;
  const float inverse = 1.0f / ::sqrtf(mean);
  const float* g = s.gate + h * vd;
  float* out = s.out + h * vd;
  for_spans(vd, [&](auto tag, uint64_t c) {
    using V = decltype(tag);
    const V scaled = (V::load(o + c) * V::set(inverse)) * V::load(s.norm_weight + c);
    V::canonical(scaled * silu(V::load(g + c))).store(out + c);
  });
}

}  // namespace

void delta_job(const DeltaStep& s, uint64_t key_head) {
  const uint64_t kd = s.key_dim, vd = s.value_dim;
  const uint64_t group = s.v_heads / s.k_heads;
  const uint64_t q_first = key_head * kd;
  const uint64_t k_first = s.k_heads * kd + key_head * kd;
  const uint64_t v_first = 2 * s.k_heads * kd + key_head * group * vd;
  convolve(s, q_first, kd);
  convolve(s, k_first, kd);
  convolve(s, v_first, group * vd);

  // The normalised query and key are the same for every value head of the
  // group, so they are made once.
  const float* q = s.qkv + q_first;
  const float* k = s.qkv + k_first;
  const float inv_q = 1.0f / ::sqrtf(sum_squares(q, kd) + kNormEps);
  const float inv_k = 1.0f / ::sqrtf(sum_squares(k, kd) + kNormEps);
  const float scale = static_cast<float>(1.0 / ::sqrt(static_cast<double>(kd)));
  alignas(32) float qn[kMaxHeadDim];
  alignas(32) float kn[kMaxHeadDim];
  for_spans(kd, [&](auto tag, uint64_t j) {
    using V = decltype(tag);
    ((V::load(q + j) * V::set(inv_q)) * V::set(scale)).store(qn + j);
    (V::load(k + j) * V::set(inv_k)).store(kn + j);
  });

  const uint64_t last = (key_head + 1) * group - 1;
  const uint64_t matrix = s.key_dim * s.value_dim;
  for (uint64_t h = key_head * group; h <= last; ++h) {
    const bool warm = h < last || (s.jobs_in_order && h + 1 < s.v_heads);
    value_head(s, h, qn, kn, warm ? s.state + (h + 1) * matrix : nullptr);
  }
}

}  // namespace qel::QEL_ISA_NS
