// qel_delta_step through the public header, as a host calls it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "delta_reference.h"
#include "guard_page.h"
#include "qel_native.h"
#include "reference.h"

namespace {

// The pointers in a refer to the buffers of the layer it came from, so the step's results land in
// that layer. The thread count is passed apart from them so that one set of arguments can be run
// at several counts.
int32_t call(const ref::DeltaArgs& a, uint64_t threads) {
  return qel_delta_step(a.qkv, a.conv_state, a.conv_weight, a.conv_bias, a.conv_dim, a.kernel,
                        a.gate, a.dt, a.beta_logit, a.a_log, a.dt_bias, a.state, a.k_heads,
                        a.v_heads, a.key_dim, a.value_dim, a.norm_weight, a.eps, a.out, threads);
}

// Takes the layer by value: the step updates its buffers in place, so the caller's layer stays as
// the starting point for the runs under test.
ref::DeltaLayer reference_step(ref::DeltaLayer l) {
  ref::delta_step(l.args());
  return l;
}

// A float comparison would reject matching NaNs and accept +0 for -0, so the bytes are compared.
// The && keeps memcmp from running past the shorter vector.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// These are the buffers a step writes. EXPECT rather than ASSERT reports every one that differs,
// which helps to tell a convolution error from a state or read-out error.
void expect_same_layer(const ref::DeltaLayer& got, const ref::DeltaLayer& want,
                       const std::string& what) {
  EXPECT_TRUE(same_bits(got.qkv, want.qkv)) << what << ": qkv";
  EXPECT_TRUE(same_bits(got.conv_state, want.conv_state)) << what << ": conv_state";
  EXPECT_TRUE(same_bits(got.state, want.state)) << what << ": state";
  EXPECT_TRUE(same_bits(got.out, want.out)) << what << ": out";
}

float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// Moves by bytes, not elements. From a float-aligned pointer an offset of 1, 2 or 3 gives an
// address that is not a multiple of 4; it is only handed to the call, never read here.
float* shifted(float* p, int bytes) {
  return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(p) + bytes);
}

TEST(DeltaStep, BadArgumentsReturnFirstFailingCheckAndTouchNothing) {
  // k_heads 2, v_heads 4, key_dim 8, value_dim 8: conv_dim 64.
  ref::DeltaLayer layer = ref::random_delta_layer(2, 4, 8, 8, 4, 1);
  const uint64_t p61 = uint64_t{1} << 61;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  using Edit = std::function<void(ref::DeltaArgs&, uint64_t&)>;
  struct Case {
    const char* what;
    // Edits only the argument struct and the thread count, not the buffers, so the layer's
    // contents can afterwards be compared with the original.
    Edit edit;
    int32_t status;
  };
  const Case cases[] = {
      {"null qkv", [](auto& a, auto&) { a.qkv = nullptr; }, QEL_NULL_POINTER},
      {"null conv_state", [](auto& a, auto&) { a.conv_state = nullptr; }, QEL_NULL_POINTER},
      {"null conv_weight", [](auto& a, auto&) { a.conv_weight = nullptr; }, QEL_NULL_POINTER},
      {"null gate", [](auto& a, auto&) { a.gate = nullptr; }, QEL_NULL_POINTER},
      {"null dt", [](auto& a, auto&) { a.dt = nullptr; }, QEL_NULL_POINTER},
      {"null beta_logit", [](auto& a, auto&) { a.beta_logit = nullptr; }, QEL_NULL_POINTER},
      {"null a_log", [](auto& a, auto&) { a.a_log = nullptr; }, QEL_NULL_POINTER},
      {"null dt_bias", [](auto& a, auto&) { a.dt_bias = nullptr; }, QEL_NULL_POINTER},
      {"null state", [](auto& a, auto&) { a.state = nullptr; }, QEL_NULL_POINTER},
      {"null norm_weight", [](auto& a, auto&) { a.norm_weight = nullptr; }, QEL_NULL_POINTER},
      {"null out", [](auto& a, auto&) { a.out = nullptr; }, QEL_NULL_POINTER},
      {"null out before zero sizes",
       [](auto& a, auto& t) {
         a.out = nullptr;
         a.conv_dim = 0;
         t = 5000;
       },
       QEL_NULL_POINTER},
      {"zero conv_dim", [](auto& a, auto&) { a.conv_dim = 0; }, QEL_INVALID_ARGUMENT},
      {"zero kernel", [](auto& a, auto&) { a.kernel = 0; }, QEL_INVALID_ARGUMENT},
      {"zero k_heads", [](auto& a, auto&) { a.k_heads = 0; }, QEL_INVALID_ARGUMENT},
      {"zero v_heads", [](auto& a, auto&) { a.v_heads = 0; }, QEL_INVALID_ARGUMENT},
      {"zero key_dim", [](auto& a, auto&) { a.key_dim = 0; }, QEL_INVALID_ARGUMENT},
      {"zero value_dim", [](auto& a, auto&) { a.value_dim = 0; }, QEL_INVALID_ARGUMENT},
      {"qkv at 2 mod 4", [](auto& a, auto&) { a.qkv = shifted(a.qkv, 2); }, QEL_INVALID_ARGUMENT},
      {"conv_state at 1 mod 4", [](auto& a, auto&) { a.conv_state = shifted(a.conv_state, 1); },
       QEL_INVALID_ARGUMENT},
      {"conv_bias at 2 mod 4",
       [](auto& a, auto&) { a.conv_bias = shifted(const_cast<float*>(a.conv_bias), 2); },
       QEL_INVALID_ARGUMENT},
      {"state at 2 mod 4", [](auto& a, auto&) { a.state = shifted(a.state, 2); },
       QEL_INVALID_ARGUMENT},
      {"out at 3 mod 4", [](auto& a, auto&) { a.out = shifted(a.out, 3); }, QEL_INVALID_ARGUMENT},
      {"norm_weight at 2 mod 4",
       [](auto& a, auto&) { a.norm_weight = shifted(const_cast<float*>(a.norm_weight), 2); },
       QEL_INVALID_ARGUMENT},
      {"key_dim 257",
       [](auto& a, auto&) {
         // 256 is the largest key_dim accepted. conv_dim must equal 2 x k_heads x key_dim +
         // v_heads x value_dim, so it is raised to 1028 + 32 = 1060; otherwise the mismatch alone
         // could explain the refusal.
         a.key_dim = 257;
         a.conv_dim = 2 * 2 * 257 + 4 * 8;
       },
       QEL_INVALID_ARGUMENT},
      {"value_dim 257",
       [](auto& a, auto&) {
         // The same for value_dim: conv_dim becomes 32 + 1028 = 1060, leaving the width as the
         // only broken rule.
         a.value_dim = 257;
         a.conv_dim = 2 * 2 * 8 + 4 * 257;
       },
       QEL_INVALID_ARGUMENT},
      {"v_heads not a multiple of k_heads",
       [](auto& a, auto&) {
         // 3 value heads cannot be shared evenly among 2 key heads. conv_dim follows at 32 + 24 =
         // 56.
         a.v_heads = 3;
         a.conv_dim = 2 * 2 * 8 + 3 * 8;
       },
       QEL_INVALID_ARGUMENT},
      {"k_heads x key_dim = 2^63",
       [](auto& a, auto&) {
         // 2^55 x 2^8 = 2^63. v_heads equals k_heads, so the multiple rule still holds.
         a.k_heads = uint64_t{1} << 55;
         a.v_heads = uint64_t{1} << 55;
         a.key_dim = 256;
       },
       QEL_INVALID_ARGUMENT},
      {"v_heads x value_dim overflows",
       [](auto& a, auto&) {
         // With value_dim 8 the product is 2^65, which wraps to exactly 0 in 64 bits. One key head
         // makes any v_heads a valid multiple.
         a.k_heads = 1;
         a.v_heads = uint64_t{1} << 62;
       },
       QEL_INVALID_ARGUMENT},
      {"eps negative", [](auto& a, auto&) { a.eps = -1e-6f; }, QEL_INVALID_ARGUMENT},
      {"eps -inf", [&](auto& a, auto&) { a.eps = -inf; }, QEL_INVALID_ARGUMENT},
      {"eps NaN", [&](auto& a, auto&) { a.eps = nan; }, QEL_INVALID_ARGUMENT},
      {"conv_dim one above", [](auto& a, auto&) { a.conv_dim = 65; }, QEL_INVALID_ARGUMENT},
      {"conv_dim one below", [](auto& a, auto&) { a.conv_dim = 63; }, QEL_INVALID_ARGUMENT},
      {"channel count overflows 64 bits",
       [](auto& a, auto&) {
         a.k_heads = uint64_t{1} << 54;  // 2 x 2^62 + 2^63 = 2^64
         a.v_heads = uint64_t{1} << 55;
         a.key_dim = 256;
         a.value_dim = 256;
         // This is 2^64 - 1, the largest value conv_dim can take. The true channel count of 2^64
         // is one more and wraps to 0, so no conv_dim can match it.
         a.conv_dim = 0 - uint64_t{1};
       },
       QEL_INVALID_ARGUMENT},
      {"conv_dim x kernel = 2^61 + 2^10",
       [](auto& a, auto&) {
         // The channel count is right, 2 x 1 x 1 + 2^52 x 1, and the state has only 2^52 elements.
         // That leaves the product with 512 taps as the one that is too large.
         a.k_heads = 1;
         a.v_heads = uint64_t{1} << 52;
         a.key_dim = 1;
         a.value_dim = 1;
         a.conv_dim = (uint64_t{1} << 52) + 2;
         a.kernel = 512;
       },
       QEL_INVALID_ARGUMENT},
      {"state elements = 2^61",
       [&](auto& a, auto&) {
         // The state holds v_heads x key_dim x value_dim = 2^53 x 2^8 x 1 elements. conv_dim
         // matches the heads at 512 + 2^53, and a single tap keeps conv_dim x kernel well under
         // 2^61.
         a.k_heads = 1;
         a.v_heads = uint64_t{1} << 53;
         a.key_dim = 256;
         a.value_dim = 1;
         a.conv_dim = 512 + (uint64_t{1} << 53);
         a.kernel = 1;
       },
       QEL_INVALID_ARGUMENT},
      {"threads 1025", [](auto&, auto& t) { t = 1025; }, QEL_INVALID_ARGUMENT},
      {"threads 2^64 - 1", [](auto&, auto& t) { t = UINT64_MAX; }, QEL_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    // Each case works on its own copy, and args() is taken from that copy, so layer stays
    // untouched as the value to compare against.
    ref::DeltaLayer l = layer;
    ref::DeltaArgs a = l.args();
    uint64_t threads = 1;
    c.edit(a, threads);
    EXPECT_EQ(call(a, threads), c.status) << c.what;
    EXPECT_TRUE(same_bits(l.qkv, layer.qkv)) << c.what << ": qkv written";
    EXPECT_TRUE(same_bits(l.conv_state, layer.conv_state)) << c.what << ": conv_state written";
    EXPECT_TRUE(same_bits(l.state, layer.state)) << c.what << ": state written";
    EXPECT_TRUE(same_bits(l.out, layer.out)) << c.what << ": out written";
  }
}

#if defined(__linux__) && GTEST_HAS_DEATH_TEST
// Sizes just inside their bounds pass every check: the call goes to work on
// the one-page buffers and faults. With the threads check failing as well,
// the same sizes stop there.
TEST(DeltaStepDeathTest, SizesJustBelowTheBoundPassTheirCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const qel_test::GuardPage page;
  // One aligned, non-null pointer serves for every buffer, so the null and alignment checks pass
  // and only the sizes matter.
  float* f = page.at<float>();
  const uint64_t p61 = uint64_t{1} << 61;
  // k_heads is fixed at 1, so any v_heads is a multiple of it and conv_dim must be 2 x key_dim +
  // v_heads x value_dim.
  const auto step = [f](uint64_t conv_dim, uint64_t kernel, uint64_t v_heads, uint64_t key_dim,
                        uint64_t value_dim, uint64_t threads) {
    return qel_delta_step(f, f, f, f, conv_dim, kernel, f, f, f, f, f, f, 1, v_heads, key_dim,
                          value_dim, f, 0.0f, f, threads);
  };
  // State of (2^53 - 1) x 256 x 1 = 2^61 - 256 elements.
  QEL_EXPECT_PASSES_EVERY_CHECK(step(512 + (p61 >> 8) - 1, 1, (p61 >> 8) - 1, 256, 1, 1));
  // conv_dim x kernel = 2^61 - 1: 2 x 1 x 1 + (2^61 - 3) x 1 channels of one tap.
  QEL_EXPECT_PASSES_EVERY_CHECK(step(p61 - 1, 1, p61 - 3, 1, 1, 1));
  QEL_EXPECT_STATUS_IN_CHILD(step(512 + (p61 >> 8) - 1, 1, (p61 >> 8) - 1, 256, 1, 1025),
                             QEL_INVALID_ARGUMENT);
}
#endif

// conv_dim is not listed because the other sizes fix it: {4, 4, 7, 13} gives 2 x 4 x 7 + 4 x 13 =
// 108 channels.
struct Shape {
  uint64_t k_heads, v_heads, key_dim, value_dim, kernel;
  bool bias;
};

TEST(DeltaStep, MatchesReferenceForEveryShapeAndThreadCount) {
  // The shapes cover one, two and three value heads per key head, widths that are not multiples of
  // 8 (7, 13, 20, 12), the largest width of 256, and kernels of 1 to 4 taps, with and without a
  // bias.
  const Shape shapes[] = {
      {1, 1, 16, 16, 4, true},   {4, 4, 7, 13, 4, true},   {3, 9, 13, 7, 1, false},
      {2, 4, 128, 128, 4, true}, {5, 10, 20, 12, 3, true}, {1, 2, 256, 256, 4, false},
      {2, 2, 256, 256, 2, true},
  };
  // hardware_concurrency may return 0 when the count is unknown. That is harmless here, as 0 is a
  // valid thread count and is in the list anyway.
  const uint64_t hardware = std::thread::hardware_concurrency();
  for (const Shape& s : shapes) {
    ref::DeltaLayer start =
        ref::random_delta_layer(s.k_heads, s.v_heads, s.key_dim, s.value_dim, s.kernel,
                                static_cast<uint32_t>(s.k_heads * 100 + s.key_dim));
    // Set before the reference runs, so that both sides use the same choice of bias.
    start.with_bias = s.bias;
    const ref::DeltaLayer want = reference_step(start);
    for (uint64_t threads :
         {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{0}, hardware, uint64_t{7}}) {
      // A step changes its layer in place. Without a fresh copy, the second thread count would
      // start from the first one's results and no longer match want.
      ref::DeltaLayer got = start;
      ASSERT_EQ(call(got.args(), threads), QEL_OK);
      expect_same_layer(
          got, want,
          "k_heads=" + std::to_string(s.k_heads) + " v_heads=" + std::to_string(s.v_heads) +
              " key_dim=" + std::to_string(s.key_dim) +
              " value_dim=" + std::to_string(s.value_dim) + " threads=" + std::to_string(threads));
    }
  }
}

// Every NaN the step writes into qkv, conv_state, state and out is the
// positive quiet NaN with no payload, 0x7FC00000, whatever NaN came in (sign,
// payload, signalling) and wherever it sat: in an 8-wide span, the 4-wide
// span or the last element of a head (widths 13 = 8 + 4 + 1), in a 4-row
// block of a state matrix or its last row, in the window of the 4-tap path
// or of the plain one (3 taps). The result also matches the reference bit
// for bit at every thread count.
TEST(DeltaStep, EveryNaNWrittenIsTheCanonicalOne) {
  // qk is the number of query channels, 2 x 13 = 26, and also the number of key channels. In qkv,
  // queries fill 0 to 25, keys 26 to 51 and values 52 to 103.
  const uint64_t kd = 13, vd = 13, qk = 2 * kd;  // k_heads 2, v_heads 4
  // In order: positive quiet with a payload, negative quiet, negative signalling, positive
  // signalling. None is already the canonical value, so passing one through unchanged would be
  // caught.
  const uint32_t nans[] = {0x7FC12345, 0xFFC00000, 0xFFA00001, 0x7F800001};
  struct Place {
    const char* what;
    // Finds the element in whichever layer it is given. A stored reference would not do, because
    // every case poisons a new copy.
    float& (*at)(ref::DeltaLayer&);
  };
  // Indices follow the row-major layouts. Value channel 12 of head 3 is 52 + 39 + 12 = 103, the
  // last channel; row 5, column 3 of head 1's state is (13 + 5) x 13 + 3 = 237.
  const Place places[] = {
      {"query channel 2", [](ref::DeltaLayer& l) -> float& { return l.qkv[2]; }},
      {"key channel 9 of head 0", [](ref::DeltaLayer& l) -> float& { return l.qkv[qk + 9]; }},
      {"value channel 12 of head 3",
       [](ref::DeltaLayer& l) -> float& { return l.qkv[2 * qk + 3 * vd + 12]; }},
      {"slot 2 of a value channel's window",
       [](ref::DeltaLayer& l) -> float& { return l.conv_state[(2 * qk + 20) * l.kernel + 2]; }},
      {"state of head 1, row 5, column 3",
       [](ref::DeltaLayer& l) -> float& { return l.state[(1 * kd + 5) * vd + 3]; }},
      {"state of head 2, row 12, column 12",
       [](ref::DeltaLayer& l) -> float& { return l.state[(2 * kd + 12) * vd + 12]; }},
      {"gate of head 0, column 11", [](ref::DeltaLayer& l) -> float& { return l.gate[11]; }},
      {"dt of head 2", [](ref::DeltaLayer& l) -> float& { return l.dt[2]; }},
  };
  for (const uint64_t taps : {4u, 3u}) {
    const ref::DeltaLayer start = ref::random_delta_layer(2, 4, kd, vd, taps, 31);
    for (size_t i = 0; i < std::size(places); ++i) {
      ref::DeltaLayer in = start;
      // The eight places go through the four NaNs twice, so place 4, the state of head 1, gets
      // nans[0] again.
      places[i].at(in) = from_bits(nans[i % std::size(nans)]);
      const ref::DeltaLayer want = reference_step(in);
      for (const uint64_t threads : {1u, 2u, 3u, 0u}) {
        const std::string what = std::string(places[i].what) + ", " + std::to_string(taps) +
                                 " taps, threads " + std::to_string(threads);
        ref::DeltaLayer got = in;
        ASSERT_EQ(call(got.args(), threads), QEL_OK) << what;
        // Counted because the bit check alone would pass if no NaN ever reached an output buffer.
        size_t nan_count = 0;
        for (const std::vector<float>* buffer : {&got.qkv, &got.conv_state, &got.state, &got.out}) {
          for (const float x : *buffer) {
            if (x != x) {
              ++nan_count;
              ASSERT_EQ(ref::bits_of(x), 0x7FC00000u) << what;
            }
          }
        }
        EXPECT_GT(nan_count, 0u) << what;
        expect_same_layer(got, want, what);
      }
    }
  }
}

TEST(DeltaStep, NullBiasIsZeroBias) {
  ref::DeltaLayer with_zeros = ref::random_delta_layer(2, 4, 9, 11, 4, 2);
  std::fill(with_zeros.conv_bias.begin(), with_zeros.conv_bias.end(), 0.0f);
  // Copied before either call, since each call overwrites its layer. The runs differ only in the
  // bias and the thread count, and the results must still agree bit for bit.
  ref::DeltaLayer without = with_zeros;
  without.with_bias = false;
  ASSERT_EQ(call(with_zeros.args(), 1), QEL_OK);
  ASSERT_EQ(call(without.args(), 2), QEL_OK);
  expect_same_layer(without, with_zeros, "null bias");
}

// One tap: y = bias + weight x input, the window holding only the input.
TEST(DeltaStep, KernelOfOneTap) {
  ref::DeltaLayer l = ref::random_delta_layer(2, 2, 8, 8, 1, 3);
  // The call replaces qkv with the activated convolution, so the raw inputs are kept for the
  // check.
  const ref::DeltaLayer in = l;
  ASSERT_EQ(call(l.args(), 1), QEL_OK);
  for (uint64_t c = 0; c < l.conv_dim; ++c) {
    // With one tap there is one window slot per channel, so conv_state is indexed by channel alone
    // and must hold the input's exact bits.
    EXPECT_EQ(ref::bits_of(l.conv_state[c]), ref::bits_of(in.qkv[c]));
    const float y = in.conv_bias[c] + in.conv_weight[c] * in.qkv[c];
    EXPECT_EQ(ref::bits_of(l.qkv[c]), ref::bits_of(ref::delta_silu(y))) << c;
  }
}

// Far below -88 the activation is exactly 0, in qkv (convolution) and in out
// (gate).
TEST(DeltaStep, DeepNegativeActivationsGiveZero) {
  ref::DeltaLayer l = ref::random_delta_layer(2, 4, 8, 8, 4, 4);
  // Values start at channel 32, after 16 queries and 16 keys, so this is channel 37: head 0,
  // column 5.
  const uint64_t c = 2 * 2 * 8 + 5;  // a value channel
  // With all its weights at 0 the channel's convolution is just its bias, whatever the window
  // holds, which puts the activation's argument at exactly -88.5.
  for (uint64_t j = 0; j < l.kernel; ++j) l.conv_weight[c * l.kernel + j] = 0.0f;
  l.conv_bias[c] = -88.5f;
  l.conv_weight[3 * l.kernel] = 0.0f;  // a query channel at -100 exactly
  l.conv_weight[3 * l.kernel + 1] = 0.0f;
  l.conv_weight[3 * l.kernel + 2] = 0.0f;
  l.conv_weight[3 * l.kernel + 3] = 0.0f;
  l.conv_bias[3] = -100.0f;
  // The gate has one row of value_dim entries per value head, so this is head 1, column 6, and the
  // next line sets head 3, column 0.
  l.gate[1 * 8 + 6] = -88.25f;
  l.gate[3 * 8 + 0] = -1000.0f;
  const ref::DeltaLayer want = reference_step(l);
  ASSERT_EQ(call(l.args(), 0), QEL_OK);
  expect_same_layer(l, want, "deep negatives");
  // Zero bits mean +0, so a -0 would fail here. The checks on out compare values and accept either
  // sign.
  EXPECT_EQ(ref::bits_of(l.qkv[c]), 0u);
  EXPECT_EQ(ref::bits_of(l.qkv[3]), 0u);
  EXPECT_EQ(l.out[1 * 8 + 6], 0.0f);
  EXPECT_EQ(l.out[3 * 8 + 0], 0.0f);
  // The neighbouring column keeps its random gate, so a non-zero value shows that the zero beside
  // it comes from the gate and not from an empty row.
  EXPECT_NE(l.out[1 * 8 + 5], 0.0f);
}

// Above 20 the softplus is its argument: still right where expf overflows,
// so a large dt keeps a decay above 0 when the decay rate is small.
TEST(DeltaStep, LargeTimeStepUsesItsSoftplusDirectly) {
  ref::DeltaLayer l = ref::random_delta_layer(1, 2, 8, 8, 4, 5);
  // The argument for head 0 is 95 + 5 = 100, past the point near 88.7 where expf overflows a
  // float. Head 1 gets 20.5 + 0.25 = 20.75, just over the switch at 20.
  l.dt[0] = 95.0f;
  l.dt_bias[0] = 5.0f;
  l.a_log[0] = -6.0f;  // decay exp(-100 e^-6), about 0.78
  l.dt[1] = 20.5f;
  l.dt_bias[1] = 0.25f;
  // Identical except for the state, so any difference between the two results can come only from
  // the old state.
  ref::DeltaLayer zero_state = l;
  std::fill(zero_state.state.begin(), zero_state.state.end(), 0.0f);
  const ref::DeltaLayer want = reference_step(l);
  ASSERT_EQ(call(l.args(), 1), QEL_OK);
  ASSERT_EQ(call(zero_state.args(), 1), QEL_OK);
  expect_same_layer(l, want, "large dt");
  // The old state still counts: a decay of 0 would make both runs equal.
  EXPECT_NE(l.state[0], zero_state.state[0]);
  EXPECT_TRUE(std::isfinite(l.out[0]));
}

// From an all-zero state the read-out is 0, so one step leaves
// S[j][c] = (v[c] beta) kn[j].
TEST(DeltaStep, ZeroStateTakesTheDeltaAlone) {
  ref::DeltaLayer l = ref::random_delta_layer(2, 4, 12, 9, 4, 6);
  std::fill(l.state.begin(), l.state.end(), 0.0f);
  ASSERT_EQ(call(l.args(), 0), QEL_OK);
  const uint64_t kd = l.key_dim, vd = l.value_dim;
  for (uint64_t h = 0; h < l.v_heads; ++h) {
    // Four value heads share two key heads, hence h / 2: heads 0 and 1 use key head 0, heads 2 and
    // 3 use key head 1. qkv is read after the step, so k and v are the activated channels.
    const float* k = l.qkv.data() + l.k_heads * kd + (h / 2) * kd;
    const float* v = l.qkv.data() + 2 * l.k_heads * kd + h * vd;
    // The small constant inside the root keeps an all-zero key finite: 1 / sqrt(1e-6) is about
    // 1000.
    const float inv_k = 1.0f / std::sqrt(ref::sum_squares8(k, kd) + 1e-6f);
    const float beta = 1.0f / (std::exp(-l.beta_logit[h]) + 1.0f);
    for (uint64_t j = 0; j < kd; ++j) {
      for (uint64_t c = 0; c < vd; ++c) {
        // The grouping matters: float products depend on the order of multiplication, and the
        // comparison below is exact.
        const float want = (v[c] * beta) * (k[j] * inv_k);
        ASSERT_EQ(l.state[(h * kd + j) * vd + c], want) << "h=" << h << " j=" << j << " c=" << c;
      }
    }
  }
}

// These are the two ends of the accepted range; a negative eps or a NaN is refused by the argument
// checks.
TEST(DeltaStep, EpsZeroAndInfinityAreAccepted) {
  for (float eps : {0.0f, std::numeric_limits<float>::infinity()}) {
    ref::DeltaLayer l = ref::random_delta_layer(2, 4, 8, 8, 4, 7);
    l.eps = eps;
    const ref::DeltaLayer want = reference_step(l);
    ASSERT_EQ(call(l.args(), 2), QEL_OK) << eps;
    expect_same_layer(l, want, "eps");
    if (std::isinf(eps)) {
      // An infinite eps must bring every output to zero, not to NaN. Either sign of zero passes.
      for (float o : l.out) EXPECT_EQ(o, 0.0f);
    }
  }
}

TEST(DeltaStep, ManyHostThreadsAtOnce) {
  const ref::DeltaLayer start = ref::random_delta_layer(4, 8, 32, 24, 4, 8);
  const ref::DeltaLayer want = reference_step(start);
  std::vector<std::thread> hosts;
  std::vector<int> failures(6, 0);
  for (int h = 0; h < 6; ++h) {
    // h is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    hosts.emplace_back([&, h] {
      for (int round = 0; round < 10; ++round) {
        // The copy is made inside the round, so no two threads write the same layer and each step
        // begins from start.
        ref::DeltaLayer l = start;
        if (call(l.args(), static_cast<uint64_t>(h % 3)) != QEL_OK ||
            !same_bits(l.state, want.state) || !same_bits(l.out, want.out) ||
            !same_bits(l.qkv, want.qkv)) {
          ++failures[h];
        }
      }
    });
  }
  for (auto& t : hosts) t.join();
  for (int h = 0; h < 6; ++h) EXPECT_EQ(failures[h], 0) << "host thread " << h;
}

// Small enough to run under emulation of older processors.
TEST(EmulatedSmoke, DeltaStep) {
  // Key width 13 is 8 + 4 + 1 and value width 7 is not a multiple of 4, so leftover elements are
  // covered even in this small run.
  ref::DeltaLayer start = ref::random_delta_layer(2, 4, 13, 7, 4, 9);
  const ref::DeltaLayer want = reference_step(start);
  for (uint64_t threads : {1u, 2u, 0u}) {
    ref::DeltaLayer l = start;
    ASSERT_EQ(call(l.args(), threads), QEL_OK);
    expect_same_layer(l, want, "emulated");
  }
}

}  // namespace
