/*
 * Checks qel_gemv_bf16_rows, which multiplies a bf16 matrix of N rows and K columns by B input
 * vectors, against a reference product that it must match bit for bit. The matching tests compute
 * the wanted output once, then run the call at several thread counts, so a result that depended on
 * how the work is split would fail. The refusal tests pass bad arguments and look at both the
 * status and the output buffer. The death tests run the call in a child process, because sizes
 * that are accepted but far larger than the buffer end in a fault.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "guard_page.h"
#include "qel_native.h"
#include "random.h"
#include "reference.h"

namespace {

// The result holds one block of N floats per input vector, so row n of vector b is at y[b * N +
// n].
std::vector<float> reference(const std::vector<uint16_t>& w, uint64_t N, uint64_t K,
                             const std::vector<float>& x, uint64_t B) {
  std::vector<float> y(B * N);
  ref::bf16_rows(w.data(), N, K, x.data(), B, y.data());
  return y;
}

// Comparing bytes is stricter than comparing floats: +0 and -0 differ, while NaNs with the same
// bits match. The size check comes first so that memcmp stays inside both buffers. A failed ASSERT
// leaves only this helper, and the calling test goes on.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want,
                      const char* what) {
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << what;
}

TEST(Bf16Rows, BadArgumentsReturnFirstFailingCheckAndWriteNothing) {
  alignas(16) uint16_t w[64] = {};
  alignas(16) float x[64] = {};
  alignas(16) float y[64];
  const auto* wb = reinterpret_cast<const uint8_t*>(w);
  const auto* w_odd = reinterpret_cast<const uint16_t*>(wb + 1);
  const auto* x_2 = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(x) + 2);
  auto* y_2 = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(y) + 2);
  // 2^62 still fits in a uint64_t, so a check for 64-bit wrap alone would let this product
  // through.
  const uint64_t big = uint64_t{1} << 31;  // big * big = 2^62
  struct Case {
    const char* what;
    const uint16_t* w;
    uint64_t rows, cols;
    const float* x;
    uint64_t batch;
    float* y;
    uint64_t threads;
    int32_t status;
  };
  // Apart from the null y with zero rows, which proves that null is reported ahead of a bad size,
  // the size cases aim at one product each. For example, rows 1, cols 2^31 and batch 2^30 give
  // 2^61 only for batch x cols; the other two products stay at 2^31 and 2^30.
  const Case cases[] = {
      {"null weights", nullptr, 2, 2, x, 1, y, 1, QEL_NULL_POINTER},
      {"null x", w, 2, 2, nullptr, 1, y, 1, QEL_NULL_POINTER},
      {"null y", w, 2, 2, x, 1, nullptr, 1, QEL_NULL_POINTER},
      {"null y before zero rows", w, 0, 2, x, 1, nullptr, 1, QEL_NULL_POINTER},
      {"zero rows", w, 0, 2, x, 1, y, 1, QEL_INVALID_ARGUMENT},
      {"zero cols", w, 2, 0, x, 1, y, 1, QEL_INVALID_ARGUMENT},
      {"zero batch", w, 2, 2, x, 0, y, 1, QEL_INVALID_ARGUMENT},
      {"rows x cols = 2^62", w, big, big, x, 1, y, 1, QEL_INVALID_ARGUMENT},
      {"rows x cols = 2^61", w, uint64_t{1} << 30, uint64_t{1} << 31, x, 1, y, 1,
       QEL_INVALID_ARGUMENT},
      {"batch x cols = 2^61", w, 1, uint64_t{1} << 31, x, uint64_t{1} << 30, y, 1,
       QEL_INVALID_ARGUMENT},
      {"batch x rows = 2^61", w, uint64_t{1} << 31, 1, x, uint64_t{1} << 30, y, 1,
       QEL_INVALID_ARGUMENT},
      {"product overflowing 64 bits", w, UINT64_MAX, 3, x, 1, y, 1, QEL_INVALID_ARGUMENT},
      {"weights at an odd address", w_odd, 2, 2, x, 1, y, 1, QEL_INVALID_ARGUMENT},
      {"x at 2 mod 4", w, 2, 2, x_2, 1, y, 1, QEL_INVALID_ARGUMENT},
      {"y at 2 mod 4", w, 2, 2, x, 1, y_2, 1, QEL_INVALID_ARGUMENT},
      {"threads 1025", w, 2, 2, x, 1, y, 1025, QEL_INVALID_ARGUMENT},
      {"threads 2^64-1", w, 2, 2, x, 1, y, UINT64_MAX, QEL_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    // Refilled for each case, so a stray write is charged to the case that made it.
    std::memset(y, 0x5A, sizeof y);
    EXPECT_EQ(qel_gemv_bf16_rows(c.w, c.rows, c.cols, c.x, c.batch, c.y, c.threads), c.status)
        << c.what;
    for (size_t i = 0; i < sizeof y; ++i) {
      ASSERT_EQ(reinterpret_cast<uint8_t*>(y)[i], 0x5A) << c.what << ": output written";
    }
  }
}

#if defined(__linux__) && GTEST_HAS_DEATH_TEST
// Each size product at 2^61 - 1 passes its check: the call goes to work on
// the one-page buffers and faults. With a later check failing as well, the
// same sizes stop there.
TEST(Bf16RowsDeathTest, SizesJustBelowTheBoundPassTheirCheck) {
  // The threadsafe style starts the child by running the test binary afresh, so it does not
  // inherit the state of threads running in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const qel_test::GuardPage page;
  const uint64_t below = (uint64_t{1} << 61) - 1;
  const auto* w = page.at<uint16_t>();
  const auto* x = page.at<float>();
  auto* y = page.at<float>();
  // The other two factors are 1, so each large size enters two products: rows = 2^61 - 1 makes
  // batch x rows just as large as rows x cols.
  QEL_EXPECT_PASSES_EVERY_CHECK(qel_gemv_bf16_rows(w, below, 1, x, 1, y, 1));  // rows x cols
  QEL_EXPECT_PASSES_EVERY_CHECK(qel_gemv_bf16_rows(w, 1, below, x, 1, y, 1));  // batch x cols
  QEL_EXPECT_PASSES_EVERY_CHECK(qel_gemv_bf16_rows(w, 1, 1, x, below, y, 1));  // batch x rows
  QEL_EXPECT_STATUS_IN_CHILD(qel_gemv_bf16_rows(page.at<uint16_t>(1), below, 1, x, 1, y, 1),
                             QEL_INVALID_ARGUMENT);  // weights at an odd address
  QEL_EXPECT_STATUS_IN_CHILD(qel_gemv_bf16_rows(w, below, 1, x, 1, y, 1025),
                             QEL_INVALID_ARGUMENT);
}
#endif

TEST(Bf16Rows, MatchesReferenceForEveryShapeAndThreadCount) {
  for (uint64_t K : {1u, 17u, 600u}) {
    for (uint64_t N : {1u, 5u, 6u, 37u}) {
      for (uint64_t B : {1u, 8u, 9u}) {
        const auto w = ref::random_bf16(N * K, static_cast<uint32_t>(N * 1000 + K));
        const auto x = ref::random_floats(B * K, static_cast<uint32_t>(B * 1000 + K));
        const auto want = reference(w, N, K, x, B);
        for (uint64_t threads : {1u, 2u, 3u, 7u, 0u}) {
          // The 9.0f fill shows that the call overwrites y: an element that is skipped or added to
          // would not match.
          std::vector<float> y(B * N, 9.0f);
          ASSERT_EQ(qel_gemv_bf16_rows(w.data(), N, K, x.data(), B, y.data(), threads), QEL_OK);
          const std::string what = "K=" + std::to_string(K) + " N=" + std::to_string(N) +
                                   " B=" + std::to_string(B) +
                                   " threads=" + std::to_string(threads);
          expect_same_bits(y, want, what.c_str());
        }
      }
    }
  }
}

TEST(Bf16Rows, ThreadLimitsAndSerialSingleRow) {
  const uint64_t N = 64, K = 48, B = 2;
  const auto w = ref::random_bf16(N * K, 5);
  const auto x = ref::random_floats(B * K, 6);
  const auto want = reference(w, N, K, x, B);
  // 1024 is the largest count accepted, since 1025 is refused above, and it far exceeds the 64
  // rows there are to share out.
  for (uint64_t threads : {0u, 1u, 1024u}) {
    std::vector<float> y(B * N);
    ASSERT_EQ(qel_gemv_bf16_rows(w.data(), N, K, x.data(), B, y.data(), threads), QEL_OK);
    expect_same_bits(y, want, "threads");
  }
  // Only the first row of w is used here, so each vector yields one float. They match row 0 of
  // each block in the full result, at want[0] and want[64].
  std::vector<float> one(B);
  ASSERT_EQ(qel_gemv_bf16_rows(w.data(), 1, K, x.data(), B, one.data(), 64), QEL_OK);
  EXPECT_EQ(ref::bits_of(one[0]), ref::bits_of(want[0]));
  EXPECT_EQ(ref::bits_of(one[1]), ref::bits_of(want[N]));
}

TEST(Bf16Rows, InfinityTimesZeroIsNaN) {
  const std::vector<uint16_t> w = {0x7F80, 0x3F80};  // +inf, 1
  const std::vector<float> x = {0.0f, 2.0f};
  float y = 0.0f;
  ASSERT_EQ(qel_gemv_bf16_rows(w.data(), 1, 2, x.data(), 1, &y, 1), QEL_OK);
  // Only a NaN differs from itself. The sum is inf x 0 + 1 x 2, and the second term cannot turn
  // the NaN back into a number.
  EXPECT_TRUE(y != y);
}

TEST(Bf16Rows, ManyHostThreadsAtOnce) {
  const uint64_t N = 96, K = 130, B = 3;
  const auto w = ref::random_bf16(N * K, 11);
  const auto x = ref::random_floats(B * K, 12);
  const auto want = reference(w, N, K, x, B);
  std::vector<std::thread> hosts;
  // Each host thread counts in its own element, so no lock is needed. The weights, inputs and
  // wanted output are shared but only read.
  std::vector<int> failures(8, 0);
  for (int h = 0; h < 8; ++h) {
    hosts.emplace_back([&, h] {
      const uint64_t threads = static_cast<uint64_t>(h % 4);  // 0, 1, 2, 3
      for (int round = 0; round < 20; ++round) {
        std::vector<float> y(B * N);
        if (qel_gemv_bf16_rows(w.data(), N, K, x.data(), B, y.data(), threads) != QEL_OK ||
            std::memcmp(y.data(), want.data(), y.size() * sizeof(float)) != 0) {
          ++failures[h];
        }
      }
    });
  }
  // Joining first makes the counts final before they are read, and keeps the locals captured by
  // reference alive while the threads use them.
  for (auto& t : hosts) t.join();
  for (int h = 0; h < 8; ++h) EXPECT_EQ(failures[h], 0) << "host thread " << h;
}

// Small enough to run under emulation of older processors.
TEST(EmulatedSmoke, Bf16Rows) {
  const uint64_t N = 9, K = 35, B = 9;
  const auto w = ref::random_bf16(N * K, 21);
  const auto x = ref::random_floats(B * K, 22);
  const auto want = reference(w, N, K, x, B);
  for (uint64_t threads : {1u, 2u, 0u}) {
    std::vector<float> y(B * N);
    ASSERT_EQ(qel_gemv_bf16_rows(w.data(), N, K, x.data(), B, y.data(), threads), QEL_OK);
    expect_same_bits(y, want, "emulated");
  }
}

}  // namespace
