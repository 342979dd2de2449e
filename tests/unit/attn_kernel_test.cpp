// Every level's attention chunk kernels, run over all records and merged,
// against the reference bit for bit; the chunk plan against its examples.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "attn/attn.h"
#include "attn_reference.h"
#include "levels.h"
#include "random.h"
#include "reference.h"

namespace {

using qel::IsaLevel;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

template <class Elem>
qel::AttnChunkKernel<Elem> kernel_for(IsaLevel level) {
  switch (level) {
    case IsaLevel::kAvx512: return qel::avx512::attn_chunk;
    case IsaLevel::kAvx2: return qel::avx2::attn_chunk;
    default: return qel::portable::attn_chunk;
  }
}

template <class Elem>
qel::AttnPieceKernel<Elem> piece_for(IsaLevel level) {
  switch (level) {
    case IsaLevel::kAvx512: return qel::avx512::attn_piece;
    case IsaLevel::kAvx2: return qel::avx2::attn_piece;
    default: return qel::portable::attn_piece;
  }
}

using Merge = void (*)(const float*, float*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
Merge merge_for(IsaLevel level) {
  switch (level) {
    case IsaLevel::kAvx512: return qel::avx512::attn_merge_level;
    case IsaLevel::kAvx2: return qel::avx2::attn_merge_level;
    default: return qel::portable::attn_merge_level;
  }
}

ref::AttnLevel ref_level(IsaLevel level) { return static_cast<ref::AttnLevel>(level); }

// Equal bits, or NaN on both sides (NaN payloads are not fixed).
bool same(float a, float b) { return ref::bits_of(a) == ref::bits_of(b) || (a != a && b != b); }

struct Shape {
  uint64_t n_pos, n_heads, n_kv_heads, head_dim;
  uint64_t stride_pad;  // elements between the end of one cache head and the next
  float scale;
};

// A cache of n_kv_heads heads of n_pos x head_dim elements at `stride`, the
// gaps filled with NaN so that a read outside the heads shows in the output.
std::vector<float> cache(const Shape& s, uint64_t stride, uint32_t seed, float trend) {
  const auto values = ref::random_floats(s.n_kv_heads * s.n_pos * s.head_dim, seed);
  std::vector<float> c(s.n_kv_heads * stride, kNaN);
  for (uint64_t g = 0; g < s.n_kv_heads; ++g)
    for (uint64_t p = 0; p < s.n_pos; ++p)
      for (uint64_t d = 0; d < s.head_dim; ++d) {
        const float x = values[(g * s.n_pos + p) * s.head_dim + d] / 32.0f;
        // A rising trend makes new maxima frequent, inside batches too.
        c[g * stride + p * s.head_dim + d] = x + trend * static_cast<float>(p);
      }
  return c;
}

std::vector<uint16_t> to_bf16(const std::vector<float>& f) {
  std::vector<uint16_t> w(f.size());
  for (size_t i = 0; i < f.size(); ++i) w[i] = static_cast<uint16_t>(ref::bits_of(f[i]) >> 16);
  return w;
}

// The call's work as the exports do it, with the records run in reverse
// order: the result must not depend on it.
template <class Elem>
std::vector<float> run_kernels(IsaLevel level, uint64_t threads, const Shape& s,
                               const std::vector<float>& q, const std::vector<Elem>& k,
                               const std::vector<Elem>& v, uint64_t stride) {
  const uint64_t group = s.n_heads / s.n_kv_heads;
  const qel::AttnPlan plan = qel::attn_plan(s.n_pos, s.n_kv_heads, threads);
  const uint64_t record_len = qel::attn_record_len(group, s.head_dim);
  const uint64_t n_records = s.n_kv_heads * plan.n_chunks;
  std::vector<float> records(n_records * record_len, 123.0f);
  qel::attn_init_records(records.data(), n_records, group, s.head_dim, record_len);
  const qel::AttnContext<Elem> cx{q.data(), k.data(), v.data(), s.head_dim,
                                  group,    stride,   stride,   s.scale};
  const auto kernel = kernel_for<Elem>(level);
  for (uint64_t r = n_records; r-- > 0;) {
    kernel(cx, r, plan.n_chunks, plan.chunk_len, s.n_pos, nullptr, records.data() + r * record_len);
  }
  std::vector<float> out(s.n_heads * s.head_dim, 55.0f);
  merge_for(level)(records.data(), out.data(), s.n_kv_heads, group, s.head_dim, plan.n_chunks,
                  record_len);
  return out;
}

// The inputs of one shape: queries, and caches in f32 and rounded to bf16.
struct Inputs {
  uint64_t stride;
  std::vector<float> q, kf, vf;
  std::vector<uint16_t> kb, vb;
};

Inputs inputs_of(const Shape& s, float trend) {
  Inputs in;
  in.stride = s.n_pos * s.head_dim + s.stride_pad;
  in.q = ref::random_floats(s.n_heads * s.head_dim, static_cast<uint32_t>(s.n_pos + 7));
  in.kf = cache(s, in.stride, static_cast<uint32_t>(s.head_dim * 3 + 1), trend);
  in.vf = cache(s, in.stride, static_cast<uint32_t>(s.n_heads * 5 + 2), 0.0f);
  in.kb = to_bf16(in.kf);
  in.vb = to_bf16(in.vf);
  return in;
}

void check_shape(IsaLevel level, const Shape& s, float trend, const std::string& what,
                 std::initializer_list<uint64_t> thread_counts = {1, 2, 3, 8, 33}) {
  const Inputs in = inputs_of(s, trend);
  const uint64_t stride = in.stride;
  // The bf16 kernels see the same values rounded to bf16; the reference
  // reads their exact widening.
  const auto kw = ref::widen_bf16(in.kb), vw = ref::widen_bf16(in.vb);
  for (uint64_t threads : thread_counts) {
    std::vector<float> want(s.n_heads * s.head_dim), want_b(want.size());
    ref::attn_decode(ref_level(level), threads, in.q.data(), in.kf.data(), in.vf.data(), s.n_pos,
                     s.n_heads, s.n_kv_heads, s.head_dim, stride, stride, s.scale, want.data());
    ref::attn_decode(ref_level(level), threads, in.q.data(), kw.data(), vw.data(), s.n_pos,
                     s.n_heads, s.n_kv_heads, s.head_dim, stride, stride, s.scale,
                     want_b.data());
    const auto got = run_kernels(level, threads, s, in.q, in.kf, in.vf, stride);
    const auto got_b = run_kernels(level, threads, s, in.q, in.kb, in.vb, stride);
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(same(got[i], want[i]))
          << what << " f32 T=" << threads << " index " << i << ": want " << want[i] << " got "
          << got[i];
      ASSERT_TRUE(same(got_b[i], want_b[i]))
          << what << " bf16 T=" << threads << " index " << i << ": want " << want_b[i]
          << " got " << got_b[i];
    }
  }
}

// Head sizes around the 16-element block and the value tiles; groups around
// the 8/4/2/1 head split (with odd batch lengths for the two-row dot
// products), above the stack buffer's 32-position batch and above its 512
// heads of one position, and above the 2048 query floats a record arranges
// on the stack; chunks of one position up to several batches.
const Shape kShapes[] = {
    {1, 1, 1, 1, 0, 0.5f},       {5, 2, 1, 7, 3, 0.25f},      {64, 3, 1, 16, 0, 0.125f},
    {65, 4, 4, 17, 1, 0.1f},     {100, 5, 1, 33, 0, -0.2f},   {200, 8, 2, 64, 16, 0.125f},
    {130, 6, 3, 128, 0, 0.088f}, {97, 7, 1, 80, 5, 0.1f},     {300, 9, 1, 24, 0, 0.2f},
    {40, 33, 1, 20, 0, 0.3f},    {70, 16, 2, 136, 2, 0.09f},  {3, 600, 1, 3, 0, 0.5f},
    {1000, 4, 2, 32, 0, 0.125f}, {77, 16, 2, 40, 3, 0.15f},  {50, 12, 1, 32, 0, 0.2f},
    {20, 20, 1, 115, 0, 0.1f},
};

std::string describe(const Shape& s) {
  return "n_pos=" + std::to_string(s.n_pos) + " heads=" + std::to_string(s.n_heads) + "/" +
         std::to_string(s.n_kv_heads) + " dim=" + std::to_string(s.head_dim);
}

class AttnKernel : public qel_test::LevelTest {};

TEST_P(AttnKernel, MatchesReferenceAtEveryThreadCount) {
  for (const Shape& s : kShapes) {
    check_shape(GetParam(), s, 0.0f, describe(s));
    check_shape(GetParam(), s, 0.01f, describe(s) + " rising");
  }
}

// The records of a call on one thread, each shared: before its owner runs,
// helpers take `helped` pieces from its back (as many as they may, if
// fewer are open) and compute their scores.
template <class Elem>
std::vector<float> run_shared(IsaLevel level, uint64_t threads, const Shape& s,
                              const std::vector<float>& q, const std::vector<Elem>& k,
                              const std::vector<Elem>& v, uint64_t stride, uint64_t helped) {
  const uint64_t group = s.n_heads / s.n_kv_heads;
  const qel::AttnPlan plan = qel::attn_plan(s.n_pos, s.n_kv_heads, threads);
  const uint64_t record_len = qel::attn_record_len(group, s.head_dim);
  const uint64_t n_records = s.n_kv_heads * plan.n_chunks;
  const uint64_t pieces = (plan.chunk_len + qel::kAttnPiece - 1) / qel::kAttnPiece;
  std::vector<float> records(n_records * record_len), scores(plan.chunk_len * group, 77.0f);
  qel::attn_init_records(records.data(), n_records, group, s.head_dim, record_len);
  const qel::AttnContext<Elem> cx{q.data(), k.data(), v.data(), s.head_dim,
                                  group,    stride,   stride,   s.scale};
  for (uint64_t r = 0; r < n_records; ++r) {
    std::vector<std::atomic<uint32_t>> done(pieces);
    qel::AttnShare share;
    share.start(pieces, done.data(), scores.data());
    uint64_t piece;
    for (uint64_t h = 0; h < helped && share.claim_back(&piece); ++h) {
      piece_for<Elem>(level)(cx, r, plan.n_chunks, plan.chunk_len, s.n_pos, share, piece);
    }
    kernel_for<Elem>(level)(cx, r, plan.n_chunks, plan.chunk_len, s.n_pos, &share,
                            records.data() + r * record_len);
  }
  std::vector<float> out(s.n_heads * s.head_dim, 55.0f);
  merge_for(level)(records.data(), out.data(), s.n_kv_heads, group, s.head_dim, plan.n_chunks,
                   record_len);
  return out;
}

// A shared record gives the bits of the same record run alone, whichever
// pieces helpers computed: none, some, or all they may take (all but the
// first, when they come before the owner starts), with maxima that rise
// inside helped pieces too, and a last piece shorter than the rest.
TEST_P(AttnKernel, SharedRecordsGiveTheSameBitsWhoeverHelps) {
  const Shape shapes[] = {{1100, 6, 2, 40, 0, 0.2f}, {1800, 3, 1, 130, 3, 0.1f}};
  for (const Shape& s : shapes) {
    for (const float trend : {0.0f, 0.01f}) {
      const Inputs in = inputs_of(s, trend);
      for (uint64_t threads : {1u, 2u}) {
        const auto want = run_kernels(GetParam(), threads, s, in.q, in.kf, in.vf, in.stride);
        const auto want_b = run_kernels(GetParam(), threads, s, in.q, in.kb, in.vb, in.stride);
        for (uint64_t helped : {0u, 1u, 2u, 100u}) {
          const std::string what = describe(s) + " trend " + std::to_string(trend) +
                                   " threads " + std::to_string(threads) + " helped " +
                                   std::to_string(helped);
          const auto got =
              run_shared(GetParam(), threads, s, in.q, in.kf, in.vf, in.stride, helped);
          const auto got_b =
              run_shared(GetParam(), threads, s, in.q, in.kb, in.vb, in.stride, helped);
          for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(ref::bits_of(got[i]), ref::bits_of(want[i])) << what << " f32 " << i;
            ASSERT_EQ(ref::bits_of(got_b[i]), ref::bits_of(want_b[i])) << what << " bf16 " << i;
          }
        }
      }
    }
  }
}

// 300 threads cut 33000 positions of one head into 516 chunks, more than
// the merge keeps the factors of on the stack (4 KiB).
TEST_P(AttnKernel, MergesMoreChunksThanItsStackHolds) {
  const Shape s{33000, 2, 1, 8, 0, 0.3f};
  ASSERT_GT(qel::attn_plan(s.n_pos, s.n_kv_heads, 300).n_chunks, qel::kMergeStackChunks);
  check_shape(GetParam(), s, 0.001f, describe(s) + " rising", {300});
}

// Softmax attention in double precision, straight from its definition:
// out = sum_p exp(x_p - max) v_p / sum_p exp(x_p - max), x_p = scale (q . k_p).
// Beside each output it gives the error that float arithmetic may leave:
// the rounding of every score (a dot product of head_dim terms, then the
// scale) moves its weight by that much relatively, and the sums of weights
// and weighted values round once per position.
struct Exact {
  std::vector<double> out, bound;
};

template <class Elem>
Exact exact_attention(const Shape& s, const std::vector<float>& q, const std::vector<Elem>& k,
                      const std::vector<Elem>& v, uint64_t stride) {
  const auto widen = [](Elem e) -> double {
    if constexpr (std::is_same_v<Elem, float>) {
      return e;
    } else {
      return ref::bf16_to_f32(e);
    }
  };
  const uint64_t group = s.n_heads / s.n_kv_heads, D = s.head_dim;
  const double eps = std::ldexp(1.0, -24);
  Exact e{std::vector<double>(s.n_heads * D), std::vector<double>(s.n_heads * D)};
  std::vector<double> x(s.n_pos), x_err(s.n_pos), w(s.n_pos);
  for (uint64_t h = 0; h < s.n_heads; ++h) {
    const uint64_t g = h / group;
    for (uint64_t p = 0; p < s.n_pos; ++p) {
      double dot = 0, magnitude = 0;
      for (uint64_t d = 0; d < D; ++d) {
        const double t = q[h * D + d] * widen(k[g * stride + p * D + d]);
        dot += t;
        magnitude += std::fabs(t);
      }
      x[p] = s.scale * dot;
      x_err[p] = std::fabs(s.scale) * magnitude * (D + 2) * eps;
    }
    const double max = *std::max_element(x.begin(), x.end());
    double sum = 0;
    for (uint64_t p = 0; p < s.n_pos; ++p) sum += w[p] = std::exp(x[p] - max);
    for (uint64_t d = 0; d < D; ++d) {
      double acc = 0, spread = 0, size = 0;
      for (uint64_t p = 0; p < s.n_pos; ++p) acc += w[p] * widen(v[g * stride + p * D + d]);
      const double o = acc / sum;
      for (uint64_t p = 0; p < s.n_pos; ++p) {
        const double vp = widen(v[g * stride + p * D + d]);
        spread += w[p] * 2 * x_err[p] * std::fabs(vp - o);
        size += w[p] * std::fabs(vp);
      }
      e.out[h * D + d] = o;
      // Four times the sum of the score errors and of one rounding per
      // position, plus a few for the merge and the final division.
      e.bound[h * D + d] =
          4 * (spread / sum + (static_cast<double>(s.n_pos) + 8) * 2 * eps * size / sum);
    }
  }
  return e;
}

// The kernels against the definition rather than against the reference, so
// that a mistake the two share (a position left out, a chunk merged twice, a
// weight taken before its maximum) cannot hide. The shapes above give peaked
// weights (scores of tens); two near-flat ones make every position count.
TEST_P(AttnKernel, CloseToDoublePrecisionSoftmax) {
  std::vector<Shape> shapes(std::begin(kShapes), std::end(kShapes));
  shapes.push_back({200, 4, 2, 24, 0, 0.001f});
  shapes.push_back({129, 6, 1, 40, 2, -0.002f});
  for (const Shape& s : shapes) {
    for (const float trend : {0.0f, 0.01f}) {
      const Inputs in = inputs_of(s, trend);
      const Exact want = exact_attention(s, in.q, in.kf, in.vf, in.stride);
      const Exact want_b = exact_attention(s, in.q, in.kb, in.vb, in.stride);
      for (uint64_t threads : {1u, 3u, 8u}) {
        const auto got = run_kernels(GetParam(), threads, s, in.q, in.kf, in.vf, in.stride);
        const auto got_b = run_kernels(GetParam(), threads, s, in.q, in.kb, in.vb, in.stride);
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_LE(std::fabs(got[i] - want.out[i]), want.bound[i])
              << describe(s) << " trend " << trend << " f32 T=" << threads << " index " << i
              << ": exact " << want.out[i] << " got " << got[i];
          ASSERT_LE(std::fabs(got_b[i] - want_b.out[i]), want_b.bound[i])
              << describe(s) << " trend " << trend << " bf16 T=" << threads << " index " << i
              << ": exact " << want_b.out[i] << " got " << got_b[i];
        }
      }
    }
  }
}

TEST_P(AttnKernel, SpecialValuesFollowTheArithmetic) {
  // Infinite and NaN keys give scores of +-inf and NaN: chunks whose maximum
  // is not finite drop out of the merge, NaN spreads through its head only.
  const Shape s{150, 8, 2, 20, 0, 0.5f};
  const uint64_t stride = s.n_pos * s.head_dim;
  for (const float special : {kInf, -kInf, kNaN}) {
    for (const uint64_t where : {0u, 7u, 140u}) {
      auto q = ref::random_floats(s.n_heads * s.head_dim, 3);
      auto k = cache(s, stride, 4, 0.0f);
      const auto v = cache(s, stride, 5, 0.0f);
      k[where * s.head_dim + 2] = special;  // key/value head 0, position `where`
      q[5 * s.head_dim + 1] = special;      // query head 5 (key/value head 1)
      const IsaLevel level = GetParam();
      for (uint64_t threads : {1u, 4u}) {
        std::vector<float> want(s.n_heads * s.head_dim);
        ref::attn_decode(ref_level(level), threads, q.data(), k.data(), v.data(), s.n_pos,
                         s.n_heads, s.n_kv_heads, s.head_dim, stride, stride, s.scale,
                         want.data());
        const auto got = run_kernels(level, threads, s, q, k, v, stride);
        for (size_t i = 0; i < want.size(); ++i) {
          ASSERT_TRUE(same(got[i], want[i]))
              << special << " at " << where << " T=" << threads << " index " << i << ": want "
              << want[i] << " got " << got[i];
        }
      }
    }
  }
}

QEL_INSTANTIATE_PER_LEVEL(AttnKernel);

TEST(AttnPlan, ChunkExamples) {
  struct Case {
    uint64_t threads, n_kv_heads, n_pos, chunk_len, n_chunks;
  };
  const Case cases[] = {
      {8, 8, 1000, 500, 2},   // parts 2
      {8, 1, 1000, 64, 16},   // ceil(1000 / 16) = 63, raised to 64
      {8, 2, 100, 64, 2},     // parts 8
      {1, 8, 1000, 1000, 1},  // one worker: one chunk per head
      {0, 8, 1000, 1000, 1},
      {2, 1, 64, 64, 1},      // 64 positions or fewer: one chunk
      {1024, 1, 32768, 64, 512},
      {2, 4, 32768, 32768, 1},  // parts = ceil(4 / 4) = 1
      {2, 3, 10, 64, 1},
      {3, 1, 1000, 167, 6},   // parts 6
  };
  for (const Case& c : cases) {
    const qel::AttnPlan plan = qel::attn_plan(c.n_pos, c.n_kv_heads, c.threads);
    EXPECT_EQ(plan.chunk_len, c.chunk_len) << c.threads << " " << c.n_kv_heads << " " << c.n_pos;
    EXPECT_EQ(plan.n_chunks, c.n_chunks) << c.threads << " " << c.n_kv_heads << " " << c.n_pos;
    const ref::AttnChunks r = ref::attn_chunks(c.n_pos, c.n_kv_heads, c.threads);
    EXPECT_EQ(r.len, c.chunk_len);
    EXPECT_EQ(r.count, c.n_chunks);
  }
}

}  // namespace
