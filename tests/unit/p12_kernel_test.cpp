// Every level's P12 kernel against the reference, bit for bit, over shapes
// around the tile, group, panel and decode widths, with no, few and many
// exceptions; and against the bf16 product of the weights that were packed.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gemv/kernels/p12.h"
#include "gemv_shapes.h"
#include "levels.h"
#include "p12_reference.h"
#include "random.h"
#include "reference.h"

namespace {

using qel::IsaLevel;

qel::P12RowsKernel kernel_for(IsaLevel level) {
  switch (level) {
    case IsaLevel::kAvx512: return qel::avx512::p12_rows;
    case IsaLevel::kAvx2: return qel::avx2::p12_rows;
    default: return qel::portable::p12_rows;
  }
}

qel::RowSliceShape shape_for(IsaLevel level) {
  switch (level) {
    case IsaLevel::kAvx512: return qel::avx512::p12_shape();
    case IsaLevel::kAvx2: return qel::avx2::p12_shape();
    default: return qel::portable::p12_shape();
  }
}

class P12Kernel : public qel_test::LevelTest {};

qel::P12Product product_of(const ref::P12Matrix& m, const float* x, uint64_t batch, float* y) {
  return {m.low_bytes.data(), m.codes.data(), m.high_table, m.exc_pos.data(),
          m.exc_high.data(),  m.exc_pos.size(), x,           y,
          m.rows,             m.cols,           batch};
}

using Exceptions = ref::P12Exceptions;
using ref::name_of;

void expect_same(const std::vector<float>& got, const std::vector<float>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(ref::bits_of(got[i]), ref::bits_of(want[i]))
        << what << " index " << i << ": want " << want[i] << " got " << got[i];
  }
}

TEST(P12Reference, PackingIsLossless) {
  for (Exceptions e : {Exceptions::kNone, Exceptions::kFew, Exceptions::kMany}) {
    const auto c = ref::p12_test_case(e, 7, 301, 3);
    EXPECT_EQ(ref::p12_decode(c.matrix), c.weights) << name_of(e);
    EXPECT_EQ(c.matrix.exc_pos.empty(), e == Exceptions::kNone) << name_of(e);
  }
}

TEST_P(P12Kernel, MatchesReference) {
  const qel::RowSliceShape shape = shape_for(GetParam());
  // Odd widths put every other row at an odd position, which the vector
  // decoders cannot take nibble-aligned.
  std::vector<uint64_t> cols_cases = qel_test::cols_around(shape);
  for (uint64_t k : {2u, 3u, 33u, 100u}) cols_cases.push_back(k);
  const auto kernel = kernel_for(GetParam());
  for (uint64_t K : cols_cases) {
    for (uint64_t N : qel_test::rows_around(shape)) {
      for (Exceptions e : {Exceptions::kNone, Exceptions::kFew, Exceptions::kMany}) {
        const auto c = ref::p12_test_case(e, N, K, static_cast<uint32_t>(K * 31 + N));
        const auto& w = c.weights;
        const ref::P12Matrix& m = c.matrix;
        if (e == Exceptions::kNone) ASSERT_TRUE(m.exc_pos.empty());
        for (uint64_t B : qel_test::batch_around(shape)) {
          const auto x = ref::random_floats(B * K, static_cast<uint32_t>(K + B * 7));
          std::vector<float> want(B * N), from_bf16(B * N);
          ref::p12_rows(m, x.data(), B, want.data());
          ref::bf16_rows(w.data(), N, K, x.data(), B, from_bf16.data());
          const std::string shape = "K=" + std::to_string(K) + " N=" + std::to_string(N) +
                                    " B=" + std::to_string(B) + " exceptions " + name_of(e);
          expect_same(want, from_bf16, "reference vs bf16 product, " + shape);
          std::vector<float> got(B * N, -1.0f);
          const auto p = product_of(m, x.data(), B, got.data());
          // Two slices with a boundary inside a tile, as chunks would cut them.
          const uint64_t mid = N / 2;
          if (mid > 0) kernel(p, 0, mid);
          kernel(p, mid, N);
          expect_same(got, want, shape);
        }
      }
    }
  }
}

// Inputs longer than the buffer they are rearranged into for the decoder's
// lane order are rearranged run by run in registers instead: one vector
// longer than the buffer, and a batch whose vectors together are.
TEST_P(P12Kernel, InputsPastTheArrangedBufferMatchTheReference) {
  const qel::RowSliceShape shape = shape_for(GetParam());
  const uint64_t N = 5;
  for (uint64_t B : {uint64_t{1}, uint64_t{9}}) {
    const uint64_t K = shape.arranged_floats / B + 17;
    const auto c = ref::p12_test_case(Exceptions::kFew, N, K, static_cast<uint32_t>(B));
    const auto x = ref::random_floats(B * K, static_cast<uint32_t>(B + 1));
    std::vector<float> want(B * N), got(B * N, -1.0f);
    ref::p12_rows(c.matrix, x.data(), B, want.data());
    kernel_for(GetParam())(product_of(c.matrix, x.data(), B, got.data()), 0, N);
    expect_same(got, want, "K=" + std::to_string(K) + " B=" + std::to_string(B));
  }
}

TEST_P(P12Kernel, ExceptionsAtRowAndPanelEdges) {
  // K = 513: panels of 512 and 1 columns, odd rows start at odd positions.
  // K = 1024: every row decodes straight into registers, 64 or 32 columns a
  // step. B = 1 takes that path, B = 9 the decoded block for its first
  // group and the direct path for its second.
  for (uint64_t K : {513u, 1024u}) {
    const uint64_t N = 6;
    auto [w, m] = ref::p12_test_case(Exceptions::kNone, N, K, 9);
    ASSERT_TRUE(m.exc_pos.empty());
    // Exceptions laid over coded weights, with a high byte no code gives.
    for (uint64_t n = 0; n < N; ++n) {
      for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{15}, uint64_t{16}, uint64_t{31},
                         uint64_t{32}, uint64_t{63}, uint64_t{64}, uint64_t{510}, uint64_t{511},
                         uint64_t{512}, K - 1}) {
        const uint64_t p = n * K + k;
        if (!m.exc_pos.empty() && m.exc_pos.back() >= static_cast<int32_t>(p)) continue;
        const uint8_t high = static_cast<uint8_t>(0x43 + (p & 1) * 0x80);
        m.exc_pos.push_back(static_cast<int32_t>(p));
        m.exc_high.push_back(high);
        w[p] = static_cast<uint16_t>(high << 8 | (w[p] & 0xFF));
      }
    }
    for (uint64_t B : {1u, 9u}) {
      const auto x = ref::random_floats(B * K, 4);
      std::vector<float> want(B * N);
      ref::bf16_rows(w.data(), N, K, x.data(), B, want.data());
      const std::string shape = " K=" + std::to_string(K) + " B=" + std::to_string(B);
      // Every row alone, then all at once: each slice finds its cursors anew.
      const auto kernel = kernel_for(GetParam());
      std::vector<float> got(B * N, -1.0f);
      const auto p = product_of(m, x.data(), B, got.data());
      for (uint64_t n = 0; n < N; ++n) kernel(p, n, n + 1);
      expect_same(got, want, "row by row" + shape);
      std::fill(got.begin(), got.end(), -1.0f);
      kernel(p, 0, N);
      expect_same(got, want, "whole" + shape);
    }
  }
}

TEST_P(P12Kernel, TouchesOnlyItsRows) {
  const uint64_t N = 11, K = 41, B = 3;
  const auto w = ref::random_bf16(N * K, 1);
  const ref::P12Matrix m = ref::pack_p12(w.data(), N, K);
  const auto x = ref::random_floats(B * K, 2);
  std::vector<float> y(B * N, 7.0f);
  kernel_for(GetParam())(product_of(m, x.data(), B, y.data()), 3, 8);
  for (uint64_t b = 0; b < B; ++b) {
    for (uint64_t n = 0; n < N; ++n) {
      const bool inside = n >= 3 && n < 8;
      EXPECT_EQ(y[b * N + n] == 7.0f, !inside) << "b=" << b << " n=" << n;
    }
  }
}

TEST_P(P12Kernel, SpecialPatternsDecodeLikeAnyOther) {
  // Code 1 is +infinity's high byte (0x7F with low byte 0x80); an exception
  // makes a NaN. Both meet an input of 0 and yield NaN; the other rows stay
  // finite. 20 weights per row so the vector decoders see them too.
  const uint64_t N = 3, K = 20;
  ref::P12Matrix m;
  m.rows = N;
  m.cols = K;
  m.high_table[0] = 0x3F;  // 1.0 with low byte 0x80
  m.high_table[1] = 0x7F;
  m.low_bytes.assign(N * K, 0x80);
  m.codes.assign(N * K / 2, 0x00);
  m.codes[(0 * K + 17) / 2] = 0x10;  // row 0, column 17 (odd): code 1, +inf
  m.exc_pos = {static_cast<int32_t>(1 * K + 4)};
  m.exc_high = {0x7F};
  m.low_bytes[1 * K + 4] = 0xC0;  // 0x7FC0: a quiet NaN
  std::vector<float> x(K, 1.0f);
  x[17] = 0.0f;
  x[4] = 0.0f;
  std::vector<float> y(N, 0.0f);
  kernel_for(GetParam())(product_of(m, x.data(), 1, y.data()), 0, N);
  EXPECT_TRUE(std::isnan(y[0]));
  EXPECT_TRUE(std::isnan(y[1]));
  EXPECT_EQ(y[2], 18.0f);
}

QEL_INSTANTIATE_PER_LEVEL(P12Kernel);

}  // namespace
