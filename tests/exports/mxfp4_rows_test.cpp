// qel_gemv_mxfp4_rows and qel_gemv_mxfp4_ggml_rows through the public header.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mxfp4_reference.h"
#include "qel_native.h"
#include "random.h"
#include "reference.h"

namespace {

// One matrix in both layouts, with the reference result for some inputs.
struct Case {
  // Rows, columns and number of input vectors. K has to be a multiple of 32, because storage is
  // counted in blocks of 32 weights with one scale byte each: 5 rows of 544 columns make 85
  // blocks.
  uint64_t N, K, B;
  ref::Mxfp4Matrix native;
  std::vector<uint8_t> ggml;
  std::vector<float> x, want;
  // Members are initialised in the order they are declared, not in the order of this list, so
  // native must stay declared ahead of ggml, which is converted from it. The inputs take seed + 1
  // so that they are not drawn from the same seed as the weights.
  Case(uint64_t n, uint64_t k, uint64_t b, uint32_t seed)
      : N(n), K(k), B(b), native(ref::random_mxfp4(n * k / 32, seed)),
        ggml(ref::native_to_ggml(native.codes.data(), native.scales.data(), n * k / 32)),
        x(ref::random_floats(b * k, seed + 1)), want(b * n) {
    // The reference reads the native arrays, so both layouts are held to one expected result and a
    // mistake in the conversion to ggml shows up as a mismatch.
    ref::mxfp4_rows(native.codes.data(), native.scales.data(), N, K, x.data(), B, want.data());
  }
  int32_t run_native(float* y, uint64_t threads) const {
    return qel_gemv_mxfp4_rows(native.codes.data(), native.scales.data(), N, K, x.data(), B, y,
                               threads);
  }
  int32_t run_ggml(float* y, uint64_t threads) const {
    return qel_gemv_mxfp4_ggml_rows(ggml.data(), N, K, x.data(), B, y, threads);
  }
};

// Compares bytes, so +0 and -0 count as different and a NaN matches only the same NaN pattern. A
// failing ASSERT leaves just this helper; the calling test goes on with its next statement.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want,
                      const std::string& what) {
  // The size is settled first because memcmp reads got.size() floats from both buffers.
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << what;
}

TEST(Mxfp4Rows, BadArgumentsReturnFirstFailingCheckAndWriteNothing) {
  alignas(16) uint8_t w[64] = {};
  alignas(16) uint8_t s[8] = {};
  alignas(16) float x[64] = {};
  alignas(16) float y[64];
  // The offset goes through a byte pointer because float arithmetic moves in steps of 4. From a
  // 16-byte aligned start it lands at 2 mod 4.
  const float* x_2 = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(x) + 2);
  float* y_2 = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(y) + 2);
  // Factors for the size limits: 2^56 rows x 32 cols is 2^61, and so is 2^31 x 2^30. In the batch
  // cases the other two products stay small, so a single limit is hit. 2^62 x 64 is 2^68, which
  // wraps to 0 in 64 bits, so a check on the wrapped product would miss it.
  const uint64_t b56 = uint64_t{1} << 56, b30 = uint64_t{1} << 30;
  struct Args {
    const char* what;
    const uint8_t* w;
    const uint8_t* s;  // native only
    uint64_t rows, cols;
    const float* x;
    uint64_t batch;
    float* y;
    uint64_t threads;
    int32_t status;
    bool native_only;
  };
  // Entries with two faults pin the order of the checks: a null pointer is reported ahead of a bad
  // thread count, zero rows or a bad column count.
  const Args cases[] = {
      {"null weights", nullptr, s, 2, 32, x, 1, y, 1, QEL_NULL_POINTER, false},
      {"null weights before threads 5000", nullptr, s, 2, 32, x, 1, y, 5000, QEL_NULL_POINTER,
       false},
      {"null y", w, s, 2, 32, x, 1, nullptr, 1, QEL_NULL_POINTER, false},
      {"null x", w, s, 2, 32, nullptr, 1, y, 1, QEL_NULL_POINTER, false},
      {"null y before zero rows", w, s, 0, 32, x, 1, nullptr, 1, QEL_NULL_POINTER, false},
      {"null scales", w, nullptr, 2, 32, x, 1, y, 1, QEL_NULL_POINTER, true},
      {"null scales before cols 48", w, nullptr, 2, 48, x, 1, y, 1, QEL_NULL_POINTER, true},
      {"cols 48", w, s, 2, 48, x, 1, y, 1, QEL_INVALID_ARGUMENT, false},
      {"cols 33", w, s, 2, 33, x, 1, y, 1, QEL_INVALID_ARGUMENT, false},
      {"cols 0", w, s, 2, 0, x, 1, y, 1, QEL_INVALID_ARGUMENT, false},
      {"rows 0", w, s, 0, 32, x, 1, y, 1, QEL_INVALID_ARGUMENT, false},
      {"batch 0", w, s, 2, 32, x, 0, y, 1, QEL_INVALID_ARGUMENT, false},
      {"rows x cols = 2^61", w, s, b56, 32, x, 1, y, 1, QEL_INVALID_ARGUMENT, false},
      {"rows x cols past 2^64", w, s, uint64_t{1} << 62, 64, x, 1, y, 1, QEL_INVALID_ARGUMENT,
       false},
      {"batch x cols = 2^61", w, s, 1, uint64_t{1} << 31, x, b30, y, 1, QEL_INVALID_ARGUMENT,
       false},
      {"batch x rows = 2^61", w, s, uint64_t{1} << 31, 32, x, b30, y, 1, QEL_INVALID_ARGUMENT,
       false},
      {"x at 2 mod 4", w, s, 2, 32, x_2, 1, y, 1, QEL_INVALID_ARGUMENT, false},
      {"y at 2 mod 4", w, s, 2, 32, x, 1, y_2, 1, QEL_INVALID_ARGUMENT, false},
      {"threads 1025", w, s, 2, 32, x, 1, y, 1025, QEL_INVALID_ARGUMENT, false},
      {"threads 2^64 - 1", w, s, 2, 32, x, 1, y, UINT64_MAX, QEL_INVALID_ARGUMENT, false},
  };
  for (const Args& c : cases) {
    for (bool native : {true, false}) {
      if (c.native_only && !native) continue;
      // Refilled for each call, so that a stray write is blamed on the call that made it.
      std::memset(y, 0x5A, sizeof y);
      const int32_t status =
          native ? qel_gemv_mxfp4_rows(c.w, c.s, c.rows, c.cols, c.x, c.batch, c.y, c.threads)
                 : qel_gemv_mxfp4_ggml_rows(c.w, c.rows, c.cols, c.x, c.batch, c.y, c.threads);
      EXPECT_EQ(status, c.status) << c.what << (native ? " (native)" : " (ggml)");
      // Scans the local array and not c.y, which is null or shifted by two bytes in some cases.
      for (size_t i = 0; i < sizeof y; ++i) {
        ASSERT_EQ(reinterpret_cast<uint8_t*>(y)[i], 0x5A) << c.what << ": output written";
      }
    }
  }
}

TEST(Mxfp4Rows, BothLayoutsMatchReferenceForEveryShapeAndThreadCount) {
  for (uint64_t K : {32u, 544u, 2080u}) {
    for (uint64_t N : {1u, 5u, 6u, 37u}) {
      for (uint64_t B : {1u, 8u, 9u}) {
        // Built outside the thread loop: the reference runs once per shape, and every thread count
        // in both layouts is compared with that one result.
        const Case c(N, K, B, static_cast<uint32_t>(N * 1000 + K + B));
        for (uint64_t threads : {1u, 2u, 7u, 0u}) {
          const std::string what = "K=" + std::to_string(K) + " N=" + std::to_string(N) +
                                   " B=" + std::to_string(B) +
                                   " threads=" + std::to_string(threads);
          // Stale NaNs in y must not leak into the results.
          std::vector<float> native(B * N, std::nanf("")), ggml(B * N, std::nanf(""));
          ASSERT_EQ(c.run_native(native.data(), threads), QEL_OK) << what;
          ASSERT_EQ(c.run_ggml(ggml.data(), threads), QEL_OK) << what;
          expect_same_bits(native, c.want, what + " native");
          expect_same_bits(ggml, c.want, what + " ggml");
        }
      }
    }
  }
}

TEST(Mxfp4Rows, LimitsOfThreadsAndOneRow) {
  const Case c(40, 64, 3, 5);
  // 1024 is the largest count accepted, since 1025 is refused above, and it far exceeds the 40
  // rows there are to share out.
  for (uint64_t threads : {0u, 1u, 3u, 1024u}) {
    std::vector<float> y(c.B * c.N);
    ASSERT_EQ(c.run_native(y.data(), threads), QEL_OK) << threads;
    expect_same_bits(y, c.want, "threads " + std::to_string(threads));
  }
  // One row runs on the calling thread whatever threads says.
  std::vector<float> one(c.B);
  // With rows = 1 the call uses the first K / 32 = 2 blocks of the larger matrix, which are its
  // row 0, and writes one float per vector.
  ASSERT_EQ(qel_gemv_mxfp4_ggml_rows(c.ggml.data(), 1, c.K, c.x.data(), c.B, one.data(), 8),
            QEL_OK);
  for (uint64_t b = 0; b < c.B; ++b) {
    float want;
    // The reference takes one vector at a time, so this also shows that a vector's result does not
    // depend on the others in its batch.
    ref::mxfp4_rows(c.native.codes.data(), c.native.scales.data(), 1, c.K, c.x.data() + b * c.K,
                    1, &want);
    EXPECT_EQ(ref::bits_of(one[b]), ref::bits_of(want)) << b;
  }
}

TEST(Mxfp4Rows, WeightsAndScalesNeedNoAlignment) {
  const Case c(9, 96, 2, 7);
  // Copies at odd addresses.
  std::vector<uint8_t> codes(c.native.codes.size() + 1), scales(c.native.scales.size() + 3),
      ggml(c.ggml.size() + 1);
  // Offsets 1 and 3 are odd, and vector storage starts at an aligned address, so the copies cannot
  // be aligned by chance. x and y stay aligned because the calls refuse them otherwise.
  std::memcpy(codes.data() + 1, c.native.codes.data(), c.native.codes.size());
  std::memcpy(scales.data() + 3, c.native.scales.data(), c.native.scales.size());
  std::memcpy(ggml.data() + 1, c.ggml.data(), c.ggml.size());
  std::vector<float> native(c.B * c.N), blocks(c.B * c.N);
  ASSERT_EQ(qel_gemv_mxfp4_rows(codes.data() + 1, scales.data() + 3, c.N, c.K, c.x.data(), c.B,
                                native.data(), 2),
            QEL_OK);
  ASSERT_EQ(qel_gemv_mxfp4_ggml_rows(ggml.data() + 1, c.N, c.K, c.x.data(), c.B, blocks.data(),
                                     2),
            QEL_OK);
  expect_same_bits(native, c.want, "native at odd addresses");
  expect_same_bits(blocks, c.want, "ggml at an odd address");
}

TEST(Mxfp4Rows, NaNInOneVectorStaysInThatVector) {
  Case c(13, 128, 9, 9);
  // Set after the constructor has computed want, which is therefore stale for vector 4; the loop
  // below tests only for NaN and leaves want alone.
  c.x[4 * c.K + 77] = std::nanf("");
  for (uint64_t threads : {1u, 0u}) {
    std::vector<float> y(c.B * c.N);
    ASSERT_EQ(c.run_native(y.data(), threads), QEL_OK);
    for (uint64_t b = 0; b < c.B; ++b) {
      for (uint64_t n = 0; n < c.N; ++n) {
        // Checks both directions: NaN times any weight, even zero, is NaN, so all 13 outputs of
        // vector 4 must be NaN, and none of the other vectors' may be.
        EXPECT_EQ(std::isnan(y[b * c.N + n]), b == 4) << "b=" << b << " n=" << n;
      }
    }
  }
}

// Small enough to run under emulation of older processors.
TEST(EmulatedSmoke, Mxfp4Rows) {
  const Case c(9, 64, 9, 21);
  for (uint64_t threads : {1u, 2u, 0u}) {
    std::vector<float> native(c.B * c.N), ggml(c.B * c.N);
    ASSERT_EQ(c.run_native(native.data(), threads), QEL_OK);
    ASSERT_EQ(c.run_ggml(ggml.data(), threads), QEL_OK);
    expect_same_bits(native, c.want, "emulated native");
    expect_same_bits(ggml, c.want, "emulated ggml");
  }
}

}  // namespace
