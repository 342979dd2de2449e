// Every level's bf16 kernel against the reference, bit for bit, over shapes
// around the tile, group and block sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gemv/kernels/bf16.h"
#include "gemv_shapes.h"
#include "levels.h"
#include "random.h"
#include "reference.h"

namespace {

using qel::IsaLevel;

qel::Bf16RowsKernel kernel_for(IsaLevel level) {
  switch (level) {
    case IsaLevel::kAvx512: return qel::avx512::bf16_rows;
    case IsaLevel::kAvx2: return qel::avx2::bf16_rows;
    default: return qel::portable::bf16_rows;
  }
}

qel::RowSliceShape shape_for(IsaLevel level) {
  switch (level) {
    case IsaLevel::kAvx512: return qel::avx512::bf16_shape();
    case IsaLevel::kAvx2: return qel::avx2::bf16_shape();
    default: return qel::portable::bf16_shape();
  }
}

class Bf16Kernel : public qel_test::LevelTest {};

TEST_P(Bf16Kernel, MatchesReference) {
  const IsaLevel level = GetParam();
  const qel::RowSliceShape shape = shape_for(level);
  const auto kernel = kernel_for(level);
  for (uint64_t K : qel_test::cols_around(shape)) {
    for (uint64_t N : qel_test::rows_around(shape)) {
      for (uint64_t B : qel_test::batch_around(shape)) {
        const auto w = ref::random_bf16(N * K, static_cast<uint32_t>(K * 31 + N));
        const auto x = ref::random_floats(B * K, static_cast<uint32_t>(K + B * 7));
        std::vector<float> want(B * N), got(B * N, -1.0f);
        ref::bf16_rows(w.data(), N, K, x.data(), B, want.data());
        const qel::Bf16Product p{w.data(), N, K, x.data(), B, got.data()};
        // Two slices with a boundary inside a tile, as chunks would cut them.
        const uint64_t mid = N / 2;
        if (mid > 0) kernel(p, 0, mid);
        kernel(p, mid, N);
        for (uint64_t i = 0; i < B * N; ++i) {
          ASSERT_EQ(ref::bits_of(got[i]), ref::bits_of(want[i]))
              << qel::level_name(level) << " K=" << K << " N=" << N << " B=" << B
              << " index " << i << ": want " << want[i] << " got " << got[i];
        }
      }
    }
  }
}

TEST_P(Bf16Kernel, TouchesOnlyItsRows) {
  const uint64_t N = 11, K = 40, B = 3;
  const auto w = ref::random_bf16(N * K, 1);
  const auto x = ref::random_floats(B * K, 2);
  std::vector<float> y(B * N, 7.0f);
  kernel_for(GetParam())({w.data(), N, K, x.data(), B, y.data()}, 3, 8);
  for (uint64_t b = 0; b < B; ++b) {
    for (uint64_t n = 0; n < N; ++n) {
      const bool inside = n >= 3 && n < 8;
      EXPECT_EQ(y[b * N + n] == 7.0f, !inside) << "b=" << b << " n=" << n;
    }
  }
}

TEST_P(Bf16Kernel, SpecialValues) {
  // Infinity times zero is NaN; a -0 product still sums to +0; K = 1 is one
  // rounded product.
  const uint16_t inf = 0x7F80, one = 0x3F80, neg_one = 0xBF80;
  const auto kernel = kernel_for(GetParam());
  for (uint64_t B : {1u, 2u}) {
    const std::vector<uint16_t> w = {inf, one, neg_one};
    const std::vector<float> x(B, 0.0f);
    std::vector<float> y(3 * B, 1.0f);
    kernel({w.data(), 3, 1, x.data(), B, y.data()}, 0, 3);
    EXPECT_TRUE(std::isnan(y[0])) << "B=" << B;
    EXPECT_EQ(ref::bits_of(y[1]), 0u) << "B=" << B;
    EXPECT_EQ(ref::bits_of(y[2]), 0u) << "B=" << B << ": -1 * 0 must give +0";
  }
}

// Every product underflows to -0, so every lane, and the sum, is -0; the
// column tail must leave the lanes it does not reach as they are (adding
// even 0 x 0 would turn them to +0). Widths end in tails of 1 and 15.
TEST_P(Bf16Kernel, NegativeZeroSurvivesTheColumnTail) {
  const auto kernel = kernel_for(GetParam());
  for (uint64_t K : {17u, 31u, 529u}) {
    for (uint64_t B : {1u, 2u, 9u}) {
      const uint64_t N = 5;
      const std::vector<uint16_t> w(N * K, 0x8D80);   // -2^-100
      const std::vector<float> x(B * K, 0x1p-100f);  // their product is -2^-200
      std::vector<float> y(B * N, 1.0f);
      kernel({w.data(), N, K, x.data(), B, y.data()}, 0, N);
      for (uint64_t i = 0; i < B * N; ++i) {
        EXPECT_EQ(ref::bits_of(y[i]), 0x80000000u) << "K=" << K << " B=" << B << " index " << i;
      }
    }
  }
}

// Groups whose inputs are longer together than the buffer they are
// rearranged into for a row's lane order take element-order rows instead;
// a batch of nine also ends in a group of one.
TEST_P(Bf16Kernel, InputsPastTheArrangedBufferMatchTheReference) {
  const qel::RowSliceShape shape = shape_for(GetParam());
  const uint64_t N = 5, B = 9;
  const uint64_t K = shape.arranged_floats / B + 17;
  const auto w = ref::random_bf16(N * K, 3);
  const auto x = ref::random_floats(B * K, 4);
  std::vector<float> want(B * N), got(B * N, -1.0f);
  ref::bf16_rows(w.data(), N, K, x.data(), B, want.data());
  kernel_for(GetParam())({w.data(), N, K, x.data(), B, got.data()}, 0, N);
  for (uint64_t i = 0; i < B * N; ++i) {
    ASSERT_EQ(ref::bits_of(got[i]), ref::bits_of(want[i])) << "K=" << K << " index " << i;
  }
}

QEL_INSTANTIATE_PER_LEVEL(Bf16Kernel);

}  // namespace
