// NaNs through the products: which output comes out NaN follows the
// arithmetic, and every NaN output is the one quiet NaN 0x7FC00000, so the
// bits agree at every level (this suite runs once per level) and thread
// count, whichever NaN payloads and signs went in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mxfp4_reference.h"
#include "p12_reference.h"
#include "qel_native.h"
#include "random.h"
#include "reference.h"

namespace {

constexpr uint32_t kCanonicalNaN = 0x7FC00000;
constexpr uint64_t kThreads[] = {1, 2, 3, 0};

float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// NaNs of both signs and several payloads in the inputs: vector 1 in its
// first column and vector 3 in its last (a column tail when cols is not a
// multiple of 16).
std::vector<float> inputs(uint64_t B, uint64_t K) {
  std::vector<float> x = ref::random_floats(B * K, 7);
  if (B > 1) x[1 * K + 0] = from_bits(0xFFC00000);
  if (B > 3) x[3 * K + K - 1] = from_bits(0x7FC0ABCD);
  return x;
}

// Runs a product at every thread count: the outputs must be bit-identical,
// NaN exactly where `expect_nan` says, and every NaN canonical.
template <class Call>
void check(const char* what, uint64_t N, uint64_t B, const Call& call,
           const std::vector<bool>& expect_nan) {
  std::vector<float> first;
  for (uint64_t threads : kThreads) {
    std::vector<float> y(B * N, 1.0f);
    ASSERT_EQ(call(y.data(), threads), QEL_OK) << what;
    for (uint64_t i = 0; i < B * N; ++i) {
      const std::string at = std::string(what) + " threads=" + std::to_string(threads) +
                             " vector " + std::to_string(i / N) + " row " + std::to_string(i % N);
      EXPECT_EQ(std::isnan(y[i]), static_cast<bool>(expect_nan[i])) << at;
      if (std::isnan(y[i])) EXPECT_EQ(ref::bits_of(y[i]), kCanonicalNaN) << at;
    }
    if (first.empty()) {
      first = y;
    } else {
      EXPECT_EQ(std::memcmp(first.data(), y.data(), y.size() * sizeof(float)), 0)
          << what << " threads=" << threads;
    }
  }
}

// Which outputs are NaN: every output of a vector with a NaN input, and
// every output of a row with a NaN weight (the other weights and inputs are
// finite and small).
std::vector<bool> nan_map(uint64_t N, uint64_t B, const std::vector<uint64_t>& nan_rows) {
  std::vector<bool> m(B * N, false);
  for (uint64_t b = 0; b < B; ++b) {
    for (uint64_t n = 0; n < N; ++n) {
      bool nan = b == 1 || b == 3;
      for (uint64_t r : nan_rows) nan = nan || r == n;
      m[b * N + n] = nan;
    }
  }
  return m;
}

TEST(ProductNaN, Bf16) {
  // Rows 4 (the first row of the second tile), 37 (a single row past the
  // last tile) and 39; cols 16 and 21 (a column tail).
  for (uint64_t K : {16u, 21u}) {
    const uint64_t N = 40, B = 9;
    std::vector<uint16_t> w = ref::random_bf16(N * K, 3);
    w[4 * K + 0] = 0x7FE1;
    w[37 * K + K - 1] = 0xFF81;
    w[39 * K + 5] = 0x7FC0;
    const std::vector<float> x = inputs(B, K);
    check(("bf16 K=" + std::to_string(K)).c_str(), N, B,
          [&](float* y, uint64_t t) { return qel_gemv_bf16_rows(w.data(), N, K, x.data(), B, y, t); },
          nan_map(N, B, {4, 37, 39}));
  }
}

TEST(ProductNaN, Bf16IssueExample) {
  // One NaN in the weights and another in x, one vector: the output is NaN
  // whichever the kernel meets first.
  const uint64_t N = 40, K = 16;
  std::vector<uint16_t> w = ref::random_bf16(N * K, 1);
  w[4 * K] = 0x7FE1;
  std::vector<float> x = ref::random_floats(K, 2);
  x[0] = from_bits(0xFFC00000);
  check("bf16 40x16", N, 1,
        [&](float* y, uint64_t t) { return qel_gemv_bf16_rows(w.data(), N, K, x.data(), 1, y, t); },
        std::vector<bool>(N, true));
}

TEST(ProductNaN, Mxfp4BothLayouts) {
  const uint64_t N = 40, K = 64, B = 9;
  ref::Mxfp4Matrix m = ref::random_mxfp4(N * K / 32, 5);
  // Scale byte 255 over codes 0 and 8 decodes to NaN: row 4's first block,
  // row 37's last block.
  m.scales[4 * 2] = 255;
  std::memset(&m.codes[16 * (4 * 2)], 0x80, 16);
  m.scales[37 * 2 + 1] = 255;
  std::memset(&m.codes[16 * (37 * 2 + 1)], 0x00, 16);
  const std::vector<uint8_t> ggml = ref::native_to_ggml(m.codes.data(), m.scales.data(), m.scales.size());
  const std::vector<float> x = inputs(B, K);
  check("mxfp4 native", N, B,
        [&](float* y, uint64_t t) {
          return qel_gemv_mxfp4_rows(m.codes.data(), m.scales.data(), N, K, x.data(), B, y, t);
        },
        nan_map(N, B, {4, 37}));
  check("mxfp4 ggml", N, B,
        [&](float* y, uint64_t t) { return qel_gemv_mxfp4_ggml_rows(ggml.data(), N, K, x.data(), B, y, t); },
        nan_map(N, B, {4, 37}));
}

TEST(ProductNaN, P12) {
  // A NaN pattern among the coded weights and another as an exception, in
  // rows 4 and 37; cols 70 leaves a tail past a 64-weight decode step.
  const uint64_t N = 40, K = 70, B = 9;
  std::vector<uint16_t> w = ref::random_bf16(N * K, 11);
  w[4 * K + 3] = 0xFFA0;
  w[37 * K + K - 2] = 0x7FB3;
  const ref::P12Matrix m = ref::pack_p12(w.data(), N, K, 12);
  const std::vector<float> x = inputs(B, K);
  check("p12", N, B,
        [&](float* y, uint64_t t) {
          return qel_gemv_p12_rows(m.low_bytes.data(), m.codes.data(), m.high_table,
                                   m.exc_pos.data(), m.exc_high.data(), m.exc_pos.size(), N, K,
                                   x.data(), B, y, t);
        },
        nan_map(N, B, {4, 37}));
}

}  // namespace
