// The attention exports through the public header, as a host calls them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include "attn_reference.h"
#include "qel_native.h"
#include "random.h"
#include "reference.h"

namespace {

using ref::AttnLevel;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The level this process runs at: the processor's, lowered by QEL_NATIVE_ISA.
AttnLevel process_level() {
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") &&
                      __builtin_cpu_supports("avx512bw");
  const char* cap = std::getenv("QEL_NATIVE_ISA");
  if (cap != nullptr && std::strcmp(cap, "scalar") == 0) return AttnLevel::kScalar;
  if (cap != nullptr && std::strcmp(cap, "avx2") == 0) {
    return avx2 ? AttnLevel::kAvx2 : AttnLevel::kScalar;
  }
  return avx512 ? AttnLevel::kAvx512 : avx2 ? AttnLevel::kAvx2 : AttnLevel::kScalar;
}

// What threads = 0 resolves to: the logical processors of this process.
uint64_t default_threads() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

uint64_t resolved(uint64_t threads) { return threads == 0 ? default_threads() : threads; }

float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// One problem: queries, both caches in f32 and bf16 (holding the same
// values), and the gaps between cache heads filled with NaN.
struct Problem {
  uint64_t n_pos, n_heads, n_kv_heads, head_dim, stride;
  float scale;
  std::vector<float> q, k, v;
  std::vector<uint16_t> kb, vb;

  Problem(uint64_t n_pos_, uint64_t n_heads_, uint64_t n_kv_heads_, uint64_t head_dim_,
          uint64_t pad, float scale_, uint32_t seed)
      : n_pos(n_pos_), n_heads(n_heads_), n_kv_heads(n_kv_heads_), head_dim(head_dim_),
        stride(n_pos_ * head_dim_ + pad), scale(scale_) {
    q = ref::random_floats(n_heads * head_dim, seed);
    k = fill(seed + 1);
    v = fill(seed + 2);
    kb = to_bf16(k);
    vb = to_bf16(v);
    k = ref::widen_bf16(kb);  // so that both exports see the same values
    v = ref::widen_bf16(vb);
  }
  std::vector<float> fill(uint32_t seed) const {
    const auto values = ref::random_floats(n_kv_heads * n_pos * head_dim, seed);
    std::vector<float> c(n_kv_heads * stride, kNaN);
    for (uint64_t g = 0; g < n_kv_heads; ++g)
      for (uint64_t i = 0; i < n_pos * head_dim; ++i) {
        c[g * stride + i] = values[g * n_pos * head_dim + i] / 16.0f;
      }
    return c;
  }
  static std::vector<uint16_t> to_bf16(const std::vector<float>& f) {
    std::vector<uint16_t> w(f.size());
    for (size_t i = 0; i < f.size(); ++i) w[i] = static_cast<uint16_t>(ref::bits_of(f[i]) >> 16);
    return w;
  }
  std::vector<float> reference(uint64_t threads) const {
    std::vector<float> out(n_heads * head_dim);
    ref::attn_decode(process_level(), resolved(threads), q.data(), k.data(), v.data(), n_pos,
                     n_heads, n_kv_heads, head_dim, stride, stride, scale, out.data());
    return out;
  }
  int32_t run_f32(uint64_t threads, std::vector<float>& out) const {
    out.assign(n_heads * head_dim, 77.0f);
    return qel_attn_decode_f32(q.data(), k.data(), v.data(), n_pos, n_heads, n_kv_heads,
                               head_dim, stride, stride, scale, out.data(), threads);
  }
  int32_t run_bf16(uint64_t threads, std::vector<float>& out) const {
    out.assign(n_heads * head_dim, 77.0f);
    return qel_attn_decode_bf16(q.data(), kb.data(), vb.data(), n_pos, n_heads, n_kv_heads,
                                head_dim, stride, stride, scale, out.data(), threads);
  }
};

TEST(AttnDecode, BadArgumentsReturnFirstFailingCheckAndWriteNothing) {
  alignas(16) float qf[64] = {}, kf[64] = {}, vf[64] = {};
  alignas(16) uint16_t kw[64] = {}, vw[64] = {};
  alignas(16) float out[64];
  const auto shift = [](const void* p, int bytes) {
    return reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(bytes);
  };
  const uint64_t big = uint64_t{1} << 31;
  const uint64_t limit = uint64_t{1} << 61;
  // Arguments of one call; the byte offsets misalign a pointer on purpose.
  struct Case {
    const char* what;
    bool null_q, null_k, null_v, null_out;
    int q_off, k_off, v_off, out_off;
    uint64_t n_pos, n_heads, n_kv_heads, head_dim, k_stride, v_stride;
    float scale;
    uint64_t threads;
    int32_t f32_status, bf16_status;
  };
  const int32_t NUL = QEL_NULL_POINTER, BAD = QEL_INVALID_ARGUMENT, OK = QEL_OK,
                FAIL = QEL_INTERNAL_FAILURE;
  const Case cases[] = {
      {"valid", 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 2, 4, 8, 8, 1.0f, 1, OK, OK},
      {"null q", 1, 0, 0, 0, 0, 0, 0, 0, 2, 4, 2, 4, 8, 8, 1.0f, 1, NUL, NUL},
      {"null k", 0, 1, 0, 0, 0, 0, 0, 0, 2, 4, 2, 4, 8, 8, 1.0f, 1, NUL, NUL},
      {"null v", 0, 0, 1, 0, 0, 0, 0, 0, 2, 4, 2, 4, 8, 8, 1.0f, 1, NUL, NUL},
      {"null out", 0, 0, 0, 1, 0, 0, 0, 0, 2, 4, 2, 4, 8, 8, 1.0f, 1, NUL, NUL},
      {"null before zero counts", 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNaN, 5000, NUL, NUL},
      {"zero n_pos", 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 2, 4, 8, 8, 1.0f, 1, BAD, BAD},
      {"zero n_heads", 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 4, 8, 8, 1.0f, 1, BAD, BAD},
      {"zero n_kv_heads", 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 0, 4, 8, 8, 1.0f, 1, BAD, BAD},
      {"zero head_dim", 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 2, 0, 8, 8, 1.0f, 1, BAD, BAD},
      {"heads not a multiple", 0, 0, 0, 0, 0, 0, 0, 0, 2, 5, 2, 4, 8, 8, 1.0f, 1, BAD, BAD},
      {"scale +inf", 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 2, 4, 8, 8, kInf, 1, BAD, BAD},
      {"scale -inf", 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 2, 4, 8, 8, -kInf, 1, BAD, BAD},
      {"scale NaN", 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 2, 4, 8, 8, kNaN, 1, BAD, BAD},
      {"negative scale", 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 2, 4, 8, 8, -3.0f, 1, OK, OK},
      {"q at 2 mod 4", 0, 0, 0, 0, 2, 0, 0, 0, 2, 4, 2, 4, 8, 8, 1.0f, 1, BAD, BAD},
      {"k at 2 mod 4", 0, 0, 0, 0, 0, 2, 0, 0, 2, 4, 2, 4, 8, 8, 1.0f, 1, BAD, OK},
      {"v at 2 mod 4", 0, 0, 0, 0, 0, 0, 2, 0, 2, 4, 2, 4, 8, 8, 1.0f, 1, BAD, OK},
      {"k at an odd address", 0, 0, 0, 0, 0, 1, 0, 0, 2, 4, 2, 4, 8, 8, 1.0f, 1, BAD, BAD},
      {"v at an odd address", 0, 0, 0, 0, 0, 0, 1, 0, 2, 4, 2, 4, 8, 8, 1.0f, 1, BAD, BAD},
      {"out at 2 mod 4", 0, 0, 0, 0, 0, 0, 0, 2, 2, 4, 2, 4, 8, 8, 1.0f, 1, BAD, BAD},
      {"dense strides", 0, 0, 0, 0, 0, 0, 0, 0, 3, 2, 2, 4, 12, 12, 1.0f, 1, OK, OK},
      {"k stride one short", 0, 0, 0, 0, 0, 0, 0, 0, 3, 2, 2, 4, 11, 12, 1.0f, 1, BAD, BAD},
      {"v stride one short", 0, 0, 0, 0, 0, 0, 0, 0, 3, 2, 2, 4, 12, 11, 1.0f, 1, BAD, BAD},
      {"n_pos x head_dim overflows", 0, 0, 0, 0, 0, 0, 0, 0, uint64_t{1} << 40, 1, 1,
       uint64_t{1} << 30, UINT64_MAX, UINT64_MAX, 1.0f, 1, BAD, BAD},
      {"n_heads x head_dim = 2^61", 0, 0, 0, 0, 0, 0, 0, 0, 1, big, 1, big / 2, big / 2, big / 2,
       1.0f, 1, BAD, BAD},
      {"n_kv_heads x k_stride = 2^61", 0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 4, 1, limit / 4, 1, 1.0f, 1,
       BAD, BAD},
      {"n_kv_heads x v_stride = 2^61", 0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 4, 1, 1, limit / 4, 1.0f, 1,
       BAD, BAD},
      {"threads 1025", 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 2, 4, 8, 8, 1.0f, 1025, BAD, BAD},
      {"threads 2^64-1", 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 2, 4, 8, 8, 1.0f, UINT64_MAX, BAD, BAD},
      {"threads 1024", 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 2, 4, 8, 8, 1.0f, 1024, OK, OK},
      // 2^60 heads of one element pass every size check, but their records
      // of 3 x 2^60 floats cannot be allocated; nothing is read before that.
      {"records of 2^61 floats or more", 0, 0, 0, 0, 0, 0, 0, 0, 1, uint64_t{1} << 60, 1, 1, 1, 1,
       1.0f, 1, FAIL, FAIL},
      // So products just below 2^61 show that they pass by reaching the
      // allocation: a record of 2^61 + 1 floats for a head of 2^61 - 1.
      {"n_heads x head_dim = 2^61 - 1 passes", 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, limit - 1,
       limit - 1, limit - 1, 1.0f, 1, FAIL, FAIL},
      {"n_kv_heads x strides = 2^61 - 2 pass", 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 2, limit / 2 - 2,
       limit / 2 - 1, limit / 2 - 1, 1.0f, 1, FAIL, FAIL},
      // and every check comes before it.
      {"misaligned out before the records", 0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 1, limit - 1,
       limit - 1, limit - 1, 1.0f, 1, BAD, BAD},
      {"threads 1025 before the records", 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, limit - 1, limit - 1,
       limit - 1, 1.0f, 1025, BAD, BAD},
      {"n_kv_heads x k_stride = 2^61 before the records", 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 2,
       limit / 2 - 2, limit / 2, limit / 2 - 1, 1.0f, 1, BAD, BAD},
  };
  for (const Case& c : cases) {
    for (const bool bf16 : {false, true}) {
      std::memset(out, 0x5A, sizeof out);
      const auto* q = c.null_q ? nullptr : reinterpret_cast<const float*>(shift(qf, c.q_off));
      auto* o = c.null_out ? nullptr : reinterpret_cast<float*>(shift(out, c.out_off));
      int32_t status;
      if (bf16) {
        const auto* k = c.null_k ? nullptr : reinterpret_cast<const uint16_t*>(shift(kw, c.k_off));
        const auto* v = c.null_v ? nullptr : reinterpret_cast<const uint16_t*>(shift(vw, c.v_off));
        status = qel_attn_decode_bf16(q, k, v, c.n_pos, c.n_heads, c.n_kv_heads, c.head_dim,
                                      c.k_stride, c.v_stride, c.scale, o, c.threads);
        EXPECT_EQ(status, c.bf16_status) << "bf16: " << c.what;
      } else {
        const auto* k = c.null_k ? nullptr : reinterpret_cast<const float*>(shift(kf, c.k_off));
        const auto* v = c.null_v ? nullptr : reinterpret_cast<const float*>(shift(vf, c.v_off));
        status = qel_attn_decode_f32(q, k, v, c.n_pos, c.n_heads, c.n_kv_heads, c.head_dim,
                                     c.k_stride, c.v_stride, c.scale, o, c.threads);
        EXPECT_EQ(status, c.f32_status) << "f32: " << c.what;
      }
      if (status == QEL_OK) continue;
      for (size_t i = 0; i < sizeof out; ++i) {
        ASSERT_EQ(reinterpret_cast<uint8_t*>(out)[i], 0x5A)
            << (bf16 ? "bf16: " : "f32: ") << c.what << ": output written";
      }
    }
  }
}

TEST(AttnDecode, MatchesReferenceForEveryShapeAndThreadCount) {
  struct Shape {
    uint64_t n_pos, n_heads, n_kv_heads, head_dim, pad;
    float scale;
  };
  const Shape shapes[] = {
      {1, 2, 1, 16, 0, 0.25f},      {63, 4, 4, 8, 3, 0.35f},      // group 1
      {100, 8, 1, 20, 0, 0.22f},   // one key/value head for all
      {257, 12, 4, 64, 16, 0.125f}, {520, 8, 2, 128, 0, 0.088f},
      {1000, 6, 2, 40, 1, -0.15f},  {150, 40, 1, 9, 0, 0.3f},   // group above 32
      {6000, 4, 1, 32, 0, 0.1f},   // chunks of 1000 and more: shared records
  };
  for (const Shape& s : shapes) {
    const Problem p(s.n_pos, s.n_heads, s.n_kv_heads, s.head_dim, s.pad, s.scale,
                    static_cast<uint32_t>(s.n_pos * 13 + s.head_dim));
    for (uint64_t threads : {1u, 2u, 3u, 5u, 0u}) {
      const auto want = p.reference(threads);
      std::vector<float> got;
      const std::string what = "n_pos=" + std::to_string(s.n_pos) + " heads=" +
                               std::to_string(s.n_heads) + "/" + std::to_string(s.n_kv_heads) +
                               " dim=" + std::to_string(s.head_dim) +
                               " threads=" + std::to_string(threads);
      ASSERT_EQ(p.run_f32(threads, got), QEL_OK);
      EXPECT_TRUE(same_bits(got, want)) << "f32 " << what;
      ASSERT_EQ(p.run_bf16(threads, got), QEL_OK);
      EXPECT_TRUE(same_bits(got, want)) << "bf16 " << what;
    }
  }
}

TEST(AttnDecode, OnePositionGivesItsValueRow) {
  // Weight 1 and sum 1: each output row is the value row bit for bit, except
  // that -0 comes out as +0 (it is added to the accumulator's +0).
  Problem p(1, 6, 3, 24, 5, 0.3f, 9);
  p.v[2] = -0.0f;  // key/value head 0, component 2
  p.vb = Problem::to_bf16(p.v);
  for (uint64_t threads : {1u, 4u}) {
    std::vector<float> got;
    ASSERT_EQ(p.run_f32(threads, got), QEL_OK);
    std::vector<float> got_b;
    ASSERT_EQ(p.run_bf16(threads, got_b), QEL_OK);
    for (uint64_t h = 0; h < p.n_heads; ++h) {
      for (uint64_t d = 0; d < p.head_dim; ++d) {
        const float v = p.v[(h / 2) * p.stride + d];
        const uint32_t want = v == 0.0f ? 0u : ref::bits_of(v);
        EXPECT_EQ(ref::bits_of(got[h * p.head_dim + d]), want) << "f32 h=" << h << " d=" << d;
        EXPECT_EQ(ref::bits_of(got_b[h * p.head_dim + d]), want) << "bf16 h=" << h << " d=" << d;
      }
    }
  }
}

TEST(AttnDecode, ZeroScaleAveragesTheValueRows) {
  // Every weight is 1: one chunk sums the value rows in position order and
  // multiplies by the rounded reciprocal of n_pos.
  const Problem p(37, 4, 2, 19, 2, 0.0f, 10);
  std::vector<float> got;
  ASSERT_EQ(p.run_f32(1, got), QEL_OK);
  for (uint64_t h = 0; h < p.n_heads; ++h) {
    for (uint64_t d = 0; d < p.head_dim; ++d) {
      float s = 0.0f;
      for (uint64_t pos = 0; pos < p.n_pos; ++pos) s = p.v[(h / 2) * p.stride + pos * p.head_dim + d] + s;
      const float want = (1.0f / static_cast<float>(p.n_pos)) * s;
      EXPECT_EQ(ref::bits_of(got[h * p.head_dim + d]), ref::bits_of(want)) << h << " " << d;
    }
  }
}

TEST(AttnDecode, NaNScoresStayInTheirHead) {
  Problem p(300, 8, 2, 32, 0, 0.2f, 11);
  p.q[5 * p.head_dim + 3] = kNaN;  // query head 5 shares key/value head 1 with heads 4, 6, 7
  for (uint64_t threads : {1u, 2u, 0u}) {
    std::vector<float> got;
    ASSERT_EQ(p.run_bf16(threads, got), QEL_OK);
    const auto want_others = p.reference(threads);
    for (uint64_t h = 0; h < p.n_heads; ++h) {
      for (uint64_t d = 0; d < p.head_dim; ++d) {
        const float x = got[h * p.head_dim + d];
        if (h == 5) {
          EXPECT_TRUE(std::isnan(x)) << "threads " << threads << " d=" << d;
        } else {
          EXPECT_EQ(ref::bits_of(x), ref::bits_of(want_others[h * p.head_dim + d]))
              << "threads " << threads << " h=" << h << " d=" << d;
        }
      }
    }
  }
}

// Every NaN attention writes is the positive quiet NaN with no payload,
// 0x7FC00000, whatever NaN came in (sign, payload, signalling; the bf16
// export sees the upper halves, NaNs as well) and wherever it sat: in a
// query, a key or a value, in the first or second 16-element block of a
// head or in its tail (head_dim 37), at every thread count (150 positions
// make several chunks from T = 2). Everything else matches the reference.
TEST(AttnDecode, EveryNaNWrittenIsTheCanonicalOne) {
  const Problem base(150, 6, 2, 37, 3, 0.2f, 21);
  const uint32_t nans[] = {0x7FC12340u, 0xFFC00000u, 0xFFA50000u, 0x7F810000u};
  int placed = 0;
  for (const char where : {'q', 'k', 'v'}) {
    for (const uint64_t d : {3u, 17u, 35u}) {
      Problem p = base;
      const float nan = from_bits(nans[placed++ % std::size(nans)]);
      const uint64_t at = 1 * p.stride + 70 * p.head_dim + d;  // kv head 1, position 70
      if (where == 'q') p.q[4 * p.head_dim + d] = nan;          // query head 4 (kv head 1)
      if (where == 'k') p.k[at] = nan;
      if (where == 'v') p.v[at] = nan;
      p.kb = Problem::to_bf16(p.k);
      p.vb = Problem::to_bf16(p.v);
      for (const uint64_t threads : {1u, 2u, 3u, 0u}) {
        const auto want = p.reference(threads);
        for (const bool bf16 : {false, true}) {
          std::vector<float> got;
          ASSERT_EQ(bf16 ? p.run_bf16(threads, got) : p.run_f32(threads, got), QEL_OK);
          size_t nan_count = 0;
          for (size_t i = 0; i < got.size(); ++i) {
            const std::string what = std::string(1, where) + " d=" + std::to_string(d) +
                                     (bf16 ? " bf16" : " f32") + " threads " +
                                     std::to_string(threads) + " index " + std::to_string(i);
            if (std::isnan(want[i])) {
              ++nan_count;
              ASSERT_EQ(ref::bits_of(got[i]), 0x7FC00000u) << what;
            } else {
              ASSERT_EQ(ref::bits_of(got[i]), ref::bits_of(want[i])) << what;
            }
          }
          EXPECT_GT(nan_count, 0u);
        }
      }
    }
  }
}

TEST(AttnDecode, ChunkingFollowsTheResolvedThreadCountOnly) {
  // 64 positions or fewer are one chunk per head whatever the thread count,
  // so every thread count gives the serial result.
  const Problem short_cache(64, 8, 2, 48, 0, 0.3f, 12);
  std::vector<float> serial, got;
  ASSERT_EQ(short_cache.run_f32(1, serial), QEL_OK);
  for (uint64_t threads : {2u, 8u, 1024u, 0u}) {
    ASSERT_EQ(short_cache.run_f32(threads, got), QEL_OK);
    EXPECT_TRUE(same_bits(got, serial)) << "threads " << threads;
  }
  // Longer caches are cut by T: 1 and 8 may differ in the last bits, but each
  // matches the reference chunked for its own T, and T = 8 asked as 8 or as
  // the default pool (when that has 8 workers) is the same computation.
  const Problem long_cache(1000, 8, 1, 64, 0, 0.3f, 13);
  for (uint64_t threads : {1u, 8u, 1024u}) {
    ASSERT_EQ(long_cache.run_bf16(threads, got), QEL_OK);
    EXPECT_TRUE(same_bits(got, long_cache.reference(threads))) << "threads " << threads;
  }
}

TEST(AttnDecode, SameResultWhateverTheSchedule) {
  // Many host threads at once, each asking for the same resolved thread
  // count: every call gives the first call's bits, also where idle workers
  // compute scores of the records still running (chunks of 2000 positions
  // at T = 3).
  for (const Problem& p : {Problem(1000, 16, 4, 64, 8, 0.125f, 14),
                           Problem(4000, 8, 4, 32, 0, 0.2f, 16)}) {
    for (uint64_t threads : {3u, 0u}) {
      std::vector<float> first;
      ASSERT_EQ(p.run_bf16(threads, first), QEL_OK);
      ASSERT_TRUE(same_bits(first, p.reference(threads)));
      std::vector<int> failures(6, 0);
      std::vector<std::thread> hosts;
      for (int h = 0; h < 6; ++h) {
        hosts.emplace_back([&, h] {
          for (int round = 0; round < 5; ++round) {
            std::vector<float> got;
            const int32_t status = h % 2 ? p.run_bf16(threads, got) : p.run_f32(threads, got);
            if (status != QEL_OK || !same_bits(got, first)) ++failures[h];
          }
        });
      }
      for (auto& t : hosts) t.join();
      for (int h = 0; h < 6; ++h) {
        EXPECT_EQ(failures[h], 0) << "threads " << threads << " host " << h;
      }
    }
  }
}

// Small enough to run under emulation of older processors.
TEST(EmulatedSmoke, AttnDecode) {
  const Problem p(70, 6, 2, 21, 2, 0.3f, 15);
  for (uint64_t threads : {1u, 2u, 0u}) {
    const auto want = p.reference(threads);
    std::vector<float> got;
    ASSERT_EQ(p.run_f32(threads, got), QEL_OK);
    EXPECT_TRUE(same_bits(got, want)) << "f32 threads " << threads;
    ASSERT_EQ(p.run_bf16(threads, got), QEL_OK);
    EXPECT_TRUE(same_bits(got, want)) << "bf16 threads " << threads;
  }
}

}  // namespace
