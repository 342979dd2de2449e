// Every level's MXFP4 block decoder and row-slice kernel against the plain
// reference, bit for bit, in both block layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gemv/kernels/mxfp4.h"
#include "gemv_shapes.h"
#include "levels.h"
#include "mxfp4_reference.h"
#include "random.h"
#include "reference.h"

namespace {

using qel::IsaLevel;
using qel::Mxfp4Layout;
using qel::Mxfp4Product;

// One level's kernels with the shape that level cuts its work by. All must come from the same
// level, or the sizes tested would miss the kernel's own path changes.
struct LevelKernels {
  qel::Mxfp4RowsKernel rows;
  qel::Mxfp4DecodeBlock decode;
  qel::RowSliceShape shape;
};

// The kernels may be called only on a processor that runs the level; LevelTest skips a case in
// SetUp before its body gets here.
LevelKernels kernels_for(IsaLevel level) {
  switch (level) {
    case IsaLevel::kAvx512:
      return {qel::avx512::mxfp4_rows, qel::avx512::mxfp4_decode_block,
              qel::avx512::mxfp4_shape()};
    case IsaLevel::kAvx2:
      return {qel::avx2::mxfp4_rows, qel::avx2::mxfp4_decode_block, qel::avx2::mxfp4_shape()};
    default:
      return {qel::portable::mxfp4_rows, qel::portable::mxfp4_decode_block,
              qel::portable::mxfp4_shape()};
  }
}

// A matrix held in both layouts.
struct TwoLayouts {
  // Must stay declared before ggml: members are initialized in declaration order, and ggml is
  // built from native's codes and scales after m has been moved in.
  ref::Mxfp4Matrix native;
  std::vector<uint8_t> ggml;
  TwoLayouts(ref::Mxfp4Matrix m)
      : native(std::move(m)),
        ggml(ref::native_to_ggml(native.codes.data(), native.scales.data(),
                                 native.scales.size())) {}
  // The product holds pointers into this object, so the object must outlive it. A ggml block
  // carries its own scale, so that layout passes one pointer and null for the scales.
  Mxfp4Product product(Mxfp4Layout layout, uint64_t N, uint64_t K, const float* x, uint64_t B,
                       float* y) const {
    if (layout == Mxfp4Layout::kGgml) return {x, y, N, K, B, ggml.data(), nullptr, layout};
    return {x, y, N, K, B, native.codes.data(), native.scales.data(), layout};
  }
};

constexpr Mxfp4Layout kLayouts[] = {Mxfp4Layout::kNative, Mxfp4Layout::kGgml};
const char* layout_name(Mxfp4Layout l) { return l == Mxfp4Layout::kGgml ? "ggml" : "native"; }

float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

TEST(Mxfp4Reference, ValueTableAndScaleRule) {
  struct Case {
    const char* what;
    uint8_t code, scale;
    uint32_t bits;
  };
  // A scale byte s stands for 2^(s - 127), and codes 0 to 7 for 0, 0.5, 1, 1.5, 2, 3, 4 and 6,
  // with bit 3 as the sign. Code 4 under scale 254 is thus 2 x 2^127 = 2^128, just past the
  // largest float.
  const Case cases[] = {
      {"code 1, scale 127", 1, 127, 0x3F000000},          // 0.5
      {"code 7, scale 127", 7, 127, 0x40C00000},          // 6.0
      {"code 8 is -0", 8, 127, 0x80000000},
      {"code 8 is -0 under scale 0", 8, 0, 0x80000000},
      {"code 15, scale 128", 15, 128, 0xC1400000},        // -12.0
      {"scale 0 is 2^-127: code 1", 1, 0, 0x00200000},    // 2^-128, subnormal
      {"scale 0: code 7", 7, 0, 0x01400000},              // 6 x 2^-127 = 1.5 x 2^-125, normal
      {"scale 254: code 3 stays finite", 3, 254, 0x7F400000},  // 1.5 x 2^127
      {"scale 254: code 4 overflows", 4, 254, 0x7F800000},
      {"scale 254: code 12 overflows", 12, 254, 0xFF800000},
      {"scale 255: code 1 is +inf", 1, 255, 0x7F800000},
      {"scale 255: code 9 is -inf", 9, 255, 0xFF800000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ref::bits_of(ref::mxfp4_value(c.code) * ref::e8m0_scale(c.scale)), c.bits) << c.what;
  }
  // Scale 255 acts as infinity, and zero times infinity is NaN for either sign of zero.
  EXPECT_TRUE(std::isnan(ref::mxfp4_value(0) * ref::e8m0_scale(255)));
  EXPECT_TRUE(std::isnan(ref::mxfp4_value(8) * ref::e8m0_scale(255)));
  EXPECT_EQ(ref::e8m0_scale(127), 1.0f);
  EXPECT_EQ(ref::e8m0_scale(128), 2.0f);
  EXPECT_EQ(ref::bits_of(ref::e8m0_scale(0)), 0x00400000u);
}

class Mxfp4Decode : public qel_test::LevelTest {};
class Mxfp4Kernel : public qel_test::LevelTest {};

TEST_P(Mxfp4Decode, LayoutExamples) {
  // Scale 2.0 and first code byte 0x21: element 0 (code 1) is 1.0, element 1
  // (native) or element 16 (ggml) (code 2) is 2.0.
  const uint8_t codes[16] = {0x21};
  const uint8_t scale = 128;
  const uint8_t block[17] = {0x80, 0x21};
  const auto decode = kernels_for(GetParam()).decode;
  float native[32], ggml[32];
  decode({nullptr, nullptr, 1, 32, 1, codes, &scale, Mxfp4Layout::kNative}, 0, false, native);
  decode({nullptr, nullptr, 1, 32, 1, block, nullptr, Mxfp4Layout::kGgml}, 0, false, ggml);
  EXPECT_EQ(native[0], 1.0f);
  EXPECT_EQ(native[1], 2.0f);
  EXPECT_EQ(ggml[0], 1.0f);
  EXPECT_EQ(ggml[16], 2.0f);
  // Code byte 1 is zero and holds elements 1 and 17 in this layout, so the 2.0 must not show up
  // here as it does in native order.
  EXPECT_EQ(ggml[1], 0.0f);
}

// Every code byte under every scale byte: 256 scales x 16 blocks of 16 code
// bytes.
TwoLayouts every_code_under_every_scale() {
  const uint64_t blocks = 256 * 16;
  ref::Mxfp4Matrix m{std::vector<uint8_t>(blocks * 16), std::vector<uint8_t>(blocks)};
  for (uint64_t b = 0; b < blocks; ++b) {
    m.scales[b] = static_cast<uint8_t>(b / 16);
    // Sixteen blocks in a row share a scale and together hold the byte values 0 to 255: block 2 of
    // such a run has bytes 32 to 47, so j = 1 gives 0x21.
    for (int j = 0; j < 16; ++j) m.codes[16 * b + j] = static_cast<uint8_t>(16 * (b % 16) + j);
  }
  return TwoLayouts(std::move(m));
}

// In both layouts, against the reference.
TEST_P(Mxfp4Decode, EveryCodeUnderEveryScale) {
  const TwoLayouts w = every_code_under_every_scale();
  const uint64_t blocks = w.native.scales.size();
  const auto decode = kernels_for(GetParam()).decode;
  for (Mxfp4Layout layout : kLayouts) {
    // One block per row (K = 32), so the block index b is also the row number.
    const Mxfp4Product p = w.product(layout, blocks, 32, nullptr, 1, nullptr);
    for (uint64_t b = 0; b < blocks; ++b) {
      float want[32];
      if (layout == Mxfp4Layout::kGgml) {
        ref::mxfp4_ggml_block(w.ggml.data(), b, want);
      } else {
        ref::mxfp4_native_block(w.native.codes.data(), w.native.scales.data(), b, want);
      }
      for (bool arranged : {false, true}) {
        float got[32];
        decode(p, b, arranged, got);
        for (int i = 0; i < 32; ++i) {
          ASSERT_EQ(ref::bits_of(got[i]), ref::bits_of(want[i]))
              << layout_name(layout) << " block " << b << " element " << i
              << (arranged ? " arranged" : "");
        }
      }
    }
  }
}

// The two layouts of one matrix decode to the same weights.
TEST(Mxfp4Reference, LayoutsDecodeToTheSameWeights) {
  const TwoLayouts w = every_code_under_every_scale();
  for (uint64_t b = 0; b < w.native.scales.size(); ++b) {
    float native[32], ggml[32];
    ref::mxfp4_native_block(w.native.codes.data(), w.native.scales.data(), b, native);
    ref::mxfp4_ggml_block(w.ggml.data(), b, ggml);
    // Bytes are compared because scale 255 yields NaNs, which never equal themselves as floats.
    ASSERT_EQ(std::memcmp(native, ggml, sizeof native), 0) << "block " << b;
  }
}

TEST_P(Mxfp4Kernel, MatchesReference) {
  const LevelKernels level = kernels_for(GetParam());
  const auto kernel = level.rows;
  // K goes in multiples of 32, the columns of one block, so N * K / 32 below is a whole number of
  // blocks.
  for (uint64_t K : qel_test::cols_around(level.shape, 32)) {
    for (uint64_t N : qel_test::rows_around(level.shape)) {
      const TwoLayouts w(ref::random_mxfp4(N * K / 32, static_cast<uint32_t>(K * 31 + N)));
      for (uint64_t B : qel_test::batch_around(level.shape)) {
        const auto x = ref::random_floats(B * K, static_cast<uint32_t>(K + B * 7));
        std::vector<float> want(B * N), want_ggml(B * N);
        ref::mxfp4_rows(w.native.codes.data(), w.native.scales.data(), N, K, x.data(), B,
                        want.data());
        ref::mxfp4_ggml_rows(w.ggml.data(), N, K, x.data(), B, want_ggml.data());
        // The two references must agree first; after that want alone serves as the answer for both
        // layouts.
        ASSERT_EQ(std::memcmp(want.data(), want_ggml.data(), want.size() * sizeof(float)), 0);
        for (Mxfp4Layout layout : kLayouts) {
          // Prefilled with -1, so an output the kernel skips, or adds to instead of overwriting,
          // shows as a mismatch.
          std::vector<float> got(B * N, -1.0f);
          const Mxfp4Product p = w.product(layout, N, K, x.data(), B, got.data());
          // Two slices with a boundary inside a tile, as chunks would cut them.
          const uint64_t mid = N / 2;
          // N = 5 gives rows 0 to 1 and 2 to 4; N = 1 gives mid = 0, and the empty first slice is
          // left out.
          if (mid > 0) kernel(p, 0, mid);
          kernel(p, mid, N);
          for (uint64_t i = 0; i < B * N; ++i) {
            ASSERT_EQ(ref::bits_of(got[i]), ref::bits_of(want[i]))
                << layout_name(layout) << " K=" << K << " N=" << N << " B=" << B << " index "
                << i << ": want " << want[i] << " got " << got[i];
          }
        }
      }
    }
  }
}

// Inputs longer than the buffer they are rearranged into for a decoder's
// lane order are rearranged run by run in registers instead: one vector
// longer than the buffer, and a batch whose vectors together are.
TEST_P(Mxfp4Kernel, InputsPastTheArrangedBufferMatchTheReference) {
  const LevelKernels level = kernels_for(GetParam());
  const uint64_t N = 5;
  for (uint64_t B : {uint64_t{1}, uint64_t{9}}) {
    // The smallest multiple of 32 that makes B * K exceed the buffer. Were the buffer 4096 floats,
    // B = 9 would give 4096 / 9 = 455, 455 / 32 = 14 and K = 480: 4320 floats in all, though one
    // vector alone would fit.
    const uint64_t K = (level.shape.arranged_floats / B / 32 + 1) * 32;
    const TwoLayouts w(ref::random_mxfp4(N * K / 32, static_cast<uint32_t>(B)));
    const auto x = ref::random_floats(B * K, static_cast<uint32_t>(B + 1));
    std::vector<float> want(B * N);
    ref::mxfp4_rows(w.native.codes.data(), w.native.scales.data(), N, K, x.data(), B,
                    want.data());
    for (Mxfp4Layout layout : kLayouts) {
      std::vector<float> got(B * N, -1.0f);
      level.rows(w.product(layout, N, K, x.data(), B, got.data()), 0, N);
      for (uint64_t i = 0; i < B * N; ++i) {
        ASSERT_EQ(ref::bits_of(got[i]), ref::bits_of(want[i]))
            << layout_name(layout) << " K=" << K << " B=" << B << " index " << i;
      }
    }
  }
}

TEST_P(Mxfp4Kernel, TouchesOnlyItsRows) {
  const uint64_t N = 11, K = 64, B = 3;
  const TwoLayouts w(ref::random_mxfp4(N * K / 32, 1));
  const auto x = ref::random_floats(B * K, 2);
  for (Mxfp4Layout layout : kLayouts) {
    std::vector<float> y(B * N, 7.0f);
    // Asks for rows 3 to 7. Row n of vector b is at y[b * N + n], so rows to be left alone lie on
    // both sides of the slice in each vector.
    kernels_for(GetParam()).rows(w.product(layout, N, K, x.data(), B, y.data()), 3, 8);
    for (uint64_t b = 0; b < B; ++b) {
      for (uint64_t n = 0; n < N; ++n) {
        const bool inside = n >= 3 && n < 8;
        // Works both ways: rows outside keep the 7 and rows inside must lose it, which relies on
        // no computed output being exactly 7.
        EXPECT_EQ(y[b * N + n] == 7.0f, !inside)
            << layout_name(layout) << " b=" << b << " n=" << n;
      }
    }
  }
}

// A NaN input poisons its own vector only; scale byte 255 turns code 0 into
// NaN and a nonzero code into infinity, which reach the outputs of that row.
TEST_P(Mxfp4Kernel, NaNAndInfinityStayWhereArithmeticPutsThem) {
  const uint64_t N = 6, K = 64;
  ref::Mxfp4Matrix m = ref::random_mxfp4(N * K / 32, 3);
  // Each row has K / 32 = 2 blocks, so block c of row r is number 2 * r + c, and its 16 code bytes
  // start at 16 times that: block 4 and byte 64 here.
  m.scales[2 * 2] = 255;                    // row 2, block 0
  std::memset(&m.codes[16 * 2 * 2], 0x11, 16);  // all codes 1: +infinity
  m.scales[5 * 2 + 1] = 255;                // row 5, block 1
  std::memset(&m.codes[16 * (5 * 2 + 1)], 0x00, 16);  // all codes 0: NaN
  const TwoLayouts w(std::move(m));
  for (uint64_t B : {1u, 3u, 9u}) {
    auto x = ref::random_floats(B * K, 4);
    for (uint64_t k = 0; k < K; ++k) x[k] = std::fabs(x[k]);  // vector 0 positive: row 2 is +inf
    // Column 40 lies in the second block of a row. NaN times any weight is NaN, even for a zero
    // weight, so vector 1 comes out NaN in every row.
    if (B > 1) x[1 * K + 40] = std::nanf("");
    for (Mxfp4Layout layout : kLayouts) {
      std::vector<float> y(B * N);
      kernels_for(GetParam()).rows(w.product(layout, N, K, x.data(), B, y.data()), 0, N);
      for (uint64_t b = 0; b < B; ++b) {
        for (uint64_t n = 0; n < N; ++n) {
          const float v = y[b * N + n];
          const std::string at = std::string(layout_name(layout)) + " B=" + std::to_string(B) +
                                 " b=" + std::to_string(b) + " n=" + std::to_string(n);
          if (b == 1 || n == 5) {
            EXPECT_TRUE(std::isnan(v)) << at;
          } else if (n == 2 && b == 0) {
            EXPECT_EQ(v, from_bits(0x7F800000)) << at;
          } else if (n != 2) {
            // What is left outside row 2 has neither the special weights nor the NaN input, so a
            // non-finite value means one leaked across rows or vectors.
            EXPECT_TRUE(std::isfinite(v)) << at;
          }
        }
      }
    }
  }
}

// Without these lines the TEST_P cases above would not run at any level.
QEL_INSTANTIATE_PER_LEVEL(Mxfp4Decode);
QEL_INSTANTIATE_PER_LEVEL(Mxfp4Kernel);

}  // namespace
