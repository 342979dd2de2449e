/*
 * Checks qel_gemv_p12_rows, the product of a packed 16-bit matrix with a batch of vectors, through
 * the public header. Each weight's low byte is stored as it is, while its high byte comes from a
 * code and a table, unless an exception at the weight's flat position supplies it. Bad arguments
 * must give the status of the first failing check and leave the output alone. Valid calls must
 * match, bit for bit, a reference or the library's bf16 product of the unpacked weights. Most
 * matrices come from ref::p12_test_case, which returns the weights and their packed form together,
 * so both products can run on the same data.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p12_reference.h"
#include "guard_page.h"
#include "qel_native.h"
#include "random.h"
#include "reference.h"

namespace {

using ref::P12Exceptions;

// Unpacks the matrix struct into the argument list. Empty exception lists are passed as null,
// because data() of an empty vector may or may not be null; this way the tests without exceptions
// take the null path every time.
int32_t call(const ref::P12Matrix& m, const float* x, uint64_t batch, float* y,
             uint64_t threads) {
  return qel_gemv_p12_rows(m.low_bytes.data(), m.codes.data(), m.high_table,
                           m.exc_pos.empty() ? nullptr : m.exc_pos.data(),
                           m.exc_high.empty() ? nullptr : m.exc_high.data(), m.exc_pos.size(),
                           m.rows, m.cols, x, batch, y, threads);
}

// Works on bytes because a float comparison would accept -0 for +0 and reject two identical NaNs.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want,
                      const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << what;
}

TEST(P12Rows, BadArgumentsReturnFirstFailingCheckAndWriteNothing) {
  // A 2 x 3 matrix (6 weights) unless a case says otherwise.
  alignas(16) uint8_t low[64] = {}, codes[32] = {}, table[16] = {}, high[16] = {};
  alignas(16) float x[64] = {};
  alignas(16) float y[64];
  // Positions are flat, row x cols + column, so a 2 x 3 matrix allows 0 to 5. Each list has three
  // entries in use; the fourth is padding that n_exc = 3 leaves out.
  alignas(16) const int32_t fine[4] = {1, 2, 5, 0};
  // Used with 4 rows, where 12 weights make 9 a valid position, so the repeated 5 is the only
  // fault.
  alignas(16) const int32_t repeated[4] = {5, 5, 9, 0};
  alignas(16) const int32_t unsorted[4] = {2, 1, 3, 0};
  alignas(16) const int32_t negative[4] = {-1, 2, 3, 0};
  // INT32_MIN is the value for which negating or subtracting one overflows, so a range check built
  // on either could go wrong here while still refusing -1.
  alignas(16) const int32_t lowest[4] = {INT32_MIN, 2, 3, 0};
  // 6 is one past the last valid position, 5.
  alignas(16) const int32_t at_end[4] = {1, 2, 6, 0};
  alignas(16) int32_t unaligned_store[5] = {0, 1, 2, 5, 0};
  // Byte 4 + 2 = 6 of a 16-byte aligned array, hence 2 mod 4.
  const auto* pos_2 =
      reinterpret_cast<const int32_t*>(reinterpret_cast<const uint8_t*>(unaligned_store + 1) + 2);
  const auto* x_2 = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(x) + 2);
  auto* y_2 = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(y) + 2);
  // 2^31, halved to 2^30 where needed: big x big is 2^62 and big / 2 x big is 2^61, the first
  // product refused. In the batch cases the remaining dimension is 1, which keeps rows x cols at
  // 2^31.
  const uint64_t big = uint64_t{1} << 31;
  struct Case {
    const char* what;
    const uint8_t *low, *codes, *table;
    const int32_t* pos;
    const uint8_t* high;
    uint64_t n_exc, rows, cols;
    const float* x;
    uint64_t batch;
    float* y;
    uint64_t threads;
    int32_t status;
  };
  // Null pointers are reported ahead of everything else, as the entries with zero rows or 5000
  // threads show. The exception pointers count as null arguments only because n_exc is 3 here; a
  // later test passes them as null with n_exc = 0.
  const Case cases[] = {
      {"null low_bytes", nullptr, codes, table, fine, high, 3, 2, 3, x, 1, y, 1, QEL_NULL_POINTER},
      {"null codes", low, nullptr, table, fine, high, 3, 2, 3, x, 1, y, 1, QEL_NULL_POINTER},
      {"null high_table", low, codes, nullptr, fine, high, 3, 2, 3, x, 1, y, 1, QEL_NULL_POINTER},
      {"null x", low, codes, table, fine, high, 3, 2, 3, nullptr, 1, y, 1, QEL_NULL_POINTER},
      {"null y", low, codes, table, fine, high, 3, 2, 3, x, 1, nullptr, 1, QEL_NULL_POINTER},
      {"null exc_pos with exceptions", low, codes, table, nullptr, high, 3, 2, 3, x, 1, y, 1,
       QEL_NULL_POINTER},
      {"null exc_high with exceptions", low, codes, table, fine, nullptr, 3, 2, 3, x, 1, y, 1,
       QEL_NULL_POINTER},
      {"null exc_pos before zero rows", low, codes, table, nullptr, high, 3, 0, 3, x, 1, y, 1,
       QEL_NULL_POINTER},
      {"null low_bytes with threads 5000", nullptr, codes, table, fine, high, 3, 2, 3, x, 1, y,
       5000, QEL_NULL_POINTER},
      {"zero rows", low, codes, table, fine, high, 3, 0, 3, x, 1, y, 1, QEL_INVALID_ARGUMENT},
      {"zero cols", low, codes, table, fine, high, 3, 2, 0, x, 1, y, 1, QEL_INVALID_ARGUMENT},
      {"zero batch", low, codes, table, fine, high, 3, 2, 3, x, 0, y, 1, QEL_INVALID_ARGUMENT},
      {"rows x cols = 2^62", low, codes, table, fine, high, 3, big, big, x, 1, y, 1,
       QEL_INVALID_ARGUMENT},
      {"rows x cols = 2^61", low, codes, table, fine, high, 3, big / 2, big, x, 1, y, 1,
       QEL_INVALID_ARGUMENT},
      {"rows x cols overflowing 64 bits", low, codes, table, fine, high, 3, UINT64_MAX, 3, x, 1,
       y, 1, QEL_INVALID_ARGUMENT},
      {"batch x cols = 2^61", low, codes, table, fine, high, 3, 1, big, x, big / 2, y, 1,
       QEL_INVALID_ARGUMENT},
      {"batch x rows = 2^61", low, codes, table, fine, high, 3, big, 1, x, big / 2, y, 1,
       QEL_INVALID_ARGUMENT},
      {"x at 2 mod 4", low, codes, table, fine, high, 3, 2, 3, x_2, 1, y, 1, QEL_INVALID_ARGUMENT},
      {"y at 2 mod 4", low, codes, table, fine, high, 3, 2, 3, x, 1, y_2, 1, QEL_INVALID_ARGUMENT},
      {"more exceptions than weights", low, codes, table, fine, high, 7, 2, 3, x, 1, y, 1,
       QEL_INVALID_ARGUMENT},
      // Rejected on the count alone: the list itself is never read.
      {"2^64 - 1 exceptions", low, codes, table, fine, high, UINT64_MAX, 2, 3, x, 1, y, 1,
       QEL_INVALID_ARGUMENT},
      {"exc_pos at 2 mod 4", low, codes, table, pos_2, high, 3, 2, 3, x, 1, y, 1,
       QEL_INVALID_ARGUMENT},
      {"repeated position", low, codes, table, repeated, high, 3, 4, 3, x, 1, y, 1,
       QEL_INVALID_ARGUMENT},
      {"unsorted positions", low, codes, table, unsorted, high, 3, 2, 3, x, 1, y, 1,
       QEL_INVALID_ARGUMENT},
      {"negative first position", low, codes, table, negative, high, 3, 2, 3, x, 1, y, 1,
       QEL_INVALID_ARGUMENT},
      {"most negative position", low, codes, table, lowest, high, 3, 2, 3, x, 1, y, 1,
       QEL_INVALID_ARGUMENT},
      {"position at rows x cols", low, codes, table, at_end, high, 3, 2, 3, x, 1, y, 1,
       QEL_INVALID_ARGUMENT},
      {"threads 1025", low, codes, table, fine, high, 3, 2, 3, x, 1, y, 1025,
       QEL_INVALID_ARGUMENT},
      {"threads 2^64-1", low, codes, table, fine, high, 3, 2, 3, x, 1, y, UINT64_MAX,
       QEL_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    std::memset(y, 0x5A, sizeof y);
    EXPECT_EQ(qel_gemv_p12_rows(c.low, c.codes, c.table, c.pos, c.high, c.n_exc, c.rows,
                                c.cols, c.x, c.batch, c.y, c.threads),
              c.status)
        << c.what;
    // Goes over the whole local array by byte, since c.y may be null or start two bytes in.
    for (size_t i = 0; i < sizeof y; ++i) {
      ASSERT_EQ(reinterpret_cast<uint8_t*>(y)[i], 0x5A) << c.what << ": output written";
    }
  }
}

#if defined(__linux__) && GTEST_HAS_DEATH_TEST
// Each size product at 2^61 - 1 passes its check: the call goes to work on
// the one-page buffers and faults. With a later check failing as well, the
// same sizes stop there.
TEST(P12RowsDeathTest, SizesJustBelowTheBoundPassTheirCheck) {
  // In this style the child runs the test binary afresh instead of continuing a fork of this
  // process, so it does not depend on threads the parent may already have started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const qel_test::GuardPage page;
  // The largest product accepted; the table above shows 2^61 refused. With the other sizes at 1,
  // each call below puts two of the three products at this value, and together the calls cover all
  // three.
  const uint64_t below = (uint64_t{1} << 61) - 1;
  const auto* b = page.at<uint8_t>();
  const auto* x = page.at<float>();
  auto* y = page.at<float>();
  const int32_t repeated[3] = {5, 5, 9};
  QEL_EXPECT_PASSES_EVERY_CHECK(
      qel_gemv_p12_rows(b, b, b, nullptr, nullptr, 0, below, 1, x, 1, y, 1));  // rows x cols
  QEL_EXPECT_PASSES_EVERY_CHECK(
      qel_gemv_p12_rows(b, b, b, nullptr, nullptr, 0, 1, below, x, 1, y, 1));  // batch x cols
  QEL_EXPECT_PASSES_EVERY_CHECK(
      qel_gemv_p12_rows(b, b, b, nullptr, nullptr, 0, 1, 1, x, below, y, 1));  // batch x rows
  // The call returns a status instead of faulting, so the exception list is checked after the
  // sizes and before the weights are used. It runs in a child because a call that went on to work
  // would end the process.
  QEL_EXPECT_STATUS_IN_CHILD(
      qel_gemv_p12_rows(b, b, b, repeated, b, 3, below, 1, x, 1, y, 1), QEL_INVALID_ARGUMENT);
  QEL_EXPECT_STATUS_IN_CHILD(
      qel_gemv_p12_rows(b, b, b, nullptr, nullptr, 0, below, 1, x, 1, y, 1025),
      QEL_INVALID_ARGUMENT);
}
#endif

TEST(P12Rows, ExceptionArraysUncheckedWithoutExceptions) {
  // With n_exc = 0 the exception arrays may be null or misaligned.
  const uint64_t N = 5, K = 7;
  const ref::P12Matrix m = ref::p12_test_case(P12Exceptions::kNone, N, K, 1).matrix;
  // Guards the premise: with exceptions in the matrix, passing n_exc = 0 below would compute a
  // different product.
  ASSERT_TRUE(m.exc_pos.empty());
  const auto x = ref::random_floats(K, 2);
  std::vector<float> want(N);
  ref::p12_rows(m, x.data(), 1, want.data());
  alignas(16) int32_t store[2] = {};
  const auto* pos_2 = reinterpret_cast<const int32_t*>(reinterpret_cast<uint8_t*>(store) + 2);
  const uint8_t high = 0;
  for (const int32_t* pos : {static_cast<const int32_t*>(nullptr), pos_2}) {
    // The start value 3 makes an output the call failed to write stand out.
    std::vector<float> y(N, 3.0f);
    // The misaligned pointer goes with a real exc_high byte and the null one with null, so both
    // arrays are null in the first round and present in the second.
    ASSERT_EQ(qel_gemv_p12_rows(m.low_bytes.data(), m.codes.data(), m.high_table, pos,
                                pos == nullptr ? nullptr : &high, 0, N, K, x.data(), 1, y.data(),
                                1),
              QEL_OK);
    expect_same_bits(y, want, pos == nullptr ? "null arrays" : "misaligned exc_pos");
  }
}

// Equal, bit for bit, to the reference and to the library's bf16 product of
// the weights that were packed, for every shape, exception share and thread
// count. Odd K puts odd rows at odd flat positions.
TEST(P12Rows, MatchesBf16ProductForEveryShapeAndThreadCount) {
  // With K = 3, row 1 starts at flat position 3 and row 2 at 6, so odd and even starts alternate.
  // 513 puts one column past 512.
  for (uint64_t K : {1u, 3u, 513u}) {
    for (uint64_t N : {1u, 5u, 6u}) {
      for (P12Exceptions e : {P12Exceptions::kNone, P12Exceptions::kFew, P12Exceptions::kMany}) {
        const auto [w, m] = ref::p12_test_case(e, N, K, static_cast<uint32_t>(N * 1000 + K));
        for (uint64_t B : {1u, 8u, 9u}) {
          const auto x = ref::random_floats(B * K, static_cast<uint32_t>(B * 1000 + K));
          std::vector<float> want(B * N), bf16(B * N);
          ref::p12_rows(m, x.data(), B, want.data());
          // Checking the bf16 product against the reference first tells a fault in the packed path
          // from one in the arithmetic both products should agree on.
          ASSERT_EQ(qel_gemv_bf16_rows(w.data(), N, K, x.data(), B, bf16.data(), 1), QEL_OK);
          const std::string shape = "K=" + std::to_string(K) + " N=" + std::to_string(N) +
                                    " B=" + std::to_string(B) + " exceptions " +
                                    ref::name_of(e);
          expect_same_bits(bf16, want, "bf16 product, " + shape);
          for (uint64_t threads : {1u, 2u, 7u, 0u, 1024u}) {
            std::vector<float> y(B * N, 9.0f);
            ASSERT_EQ(call(m, x.data(), B, y.data(), threads), QEL_OK);
            expect_same_bits(y, want, shape + " threads=" + std::to_string(threads));
          }
        }
      }
    }
  }
}

TEST(P12Rows, ExceptionOverridesItsCode) {
  const uint64_t N = 6, K = 37, B = 2;
  const auto [w, plain] = ref::p12_test_case(P12Exceptions::kNone, N, K, 7);
  ASSERT_TRUE(plain.exc_pos.empty());
  const auto x = ref::random_floats(B * K, 8);
  std::vector<float> before(B * N);
  ASSERT_EQ(call(plain, x.data(), B, before.data(), 1), QEL_OK);

  // In 37 columns these are row 0 column 0, row 1 columns 0 and 1, row 2 column 26 and row 5
  // column 36. They must be appended in ascending order, which the call requires.
  const int32_t positions[] = {0, 37, 38, 100, 221};  // row starts (even, odd), last weight
  // A high byte no code gives (a weight of 2^7 or so) replaces the coded one.
  ref::P12Matrix changed = plain;
  auto changed_w = w;
  for (int32_t p : positions) {
    changed.exc_pos.push_back(p);
    changed.exc_high.push_back(0x43);
    // Only the high byte changes. 0x4300 is 128, and since the low byte holds the last exponent
    // bit and the fraction, the new weights lie between 128 and 510.
    changed_w[p] = static_cast<uint16_t>(0x4300 | (w[p] & 0xFF));
  }
  std::vector<float> want(B * N), got(B * N);
  ASSERT_EQ(qel_gemv_bf16_rows(changed_w.data(), N, K, x.data(), B, want.data(), 1), QEL_OK);
  ASSERT_EQ(call(changed, x.data(), B, got.data(), 2), QEL_OK);
  expect_same_bits(got, want, "overriding exceptions");
  // Shows that the changed weights do reach the output; if they did not, the match above would
  // prove nothing about exceptions.
  EXPECT_NE(std::memcmp(got.data(), before.data(), got.size() * sizeof(float)), 0);

  // The high byte the code already gives: the same result as no exception.
  ref::P12Matrix same = plain;
  for (int32_t p : positions) {
    same.exc_pos.push_back(p);
    // The weight's own high byte, so the entry states what the code already says and the product
    // must stay as it was before.
    same.exc_high.push_back(static_cast<uint8_t>(w[p] >> 8));
  }
  ASSERT_EQ(call(same, x.data(), B, got.data(), 2), QEL_OK);
  expect_same_bits(got, before, "exceptions equal to their codes");
}

// Small enough to run under emulation of older processors.
TEST(EmulatedSmoke, P12Rows) {
  const uint64_t N = 9, K = 35, B = 9;
  const auto [w, m] = ref::p12_test_case(P12Exceptions::kFew, N, K, 21);
  // Without this check the run could pass while leaving the exception path untouched.
  ASSERT_FALSE(m.exc_pos.empty());
  const auto x = ref::random_floats(B * K, 22);
  std::vector<float> want(B * N);
  // The expected values come from the original weights and not from the packed matrix, so an error
  // in the packing cannot cancel out.
  ref::bf16_rows(w.data(), N, K, x.data(), B, want.data());
  for (uint64_t threads : {1u, 2u, 0u}) {
    std::vector<float> y(B * N);
    ASSERT_EQ(call(m, x.data(), B, y.data(), threads), QEL_OK);
    expect_same_bits(y, want, "emulated");
  }
}

}  // namespace
