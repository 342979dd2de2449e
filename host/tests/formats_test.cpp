// The host's encoders against the library that reads their output: P12
// packing is lossless (the P12 product equals the bf16 product bit for bit),
// and MXFP4 blocks decode to the values the encoder chose, the same in both
// layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "formats.h"
#include "qel_native.h"

namespace host {
namespace {

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

TEST(Bf16, RoundsToNearestEvenAndKeepsNaN) {
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  const Case cases[] = {
      {0x3F800000, 0x3F80},  // 1.0
      {0x3F808000, 0x3F80},  // halfway, even below
      {0x3F818000, 0x3F82},  // halfway, even above
      {0x3F808001, 0x3F81},  // just above halfway
      {0x7F7FFFFF, 0x7F80},  // the largest float rounds to infinity
      {0x80000000, 0x8000},  // -0
  };
  for (const Case& c : cases) {
    float f;
    std::memcpy(&f, &c.in, sizeof f);
    EXPECT_EQ(to_bf16(f), c.out) << std::hex << c.in;
  }
  EXPECT_TRUE(std::isnan(from_bf16(to_bf16(std::nanf("")))));
  EXPECT_TRUE(std::isnan(from_bf16(to_bf16(-std::nanf("0x1")))));  // payload only in the low half
}

struct P12Matrix {
  std::vector<uint8_t> low, codes;
  P12Table table;
  std::vector<int32_t> exc_pos;
  std::vector<uint8_t> exc_high;
};

// Packs as the weight writer does: the codes in pieces that start at even
// positions, the exceptions of each piece appended in turn.
P12Matrix pack(const std::vector<uint16_t>& w, uint64_t piece) {
  P12Matrix m;
  std::array<uint64_t, 256> counts{};
  count_high_bytes(w.data(), w.size(), counts);
  m.table = choose_p12_table(counts);
  m.low.resize(w.size());
  p12_low_bytes(w.data(), w.size(), m.low.data());
  m.codes.resize((w.size() + 1) / 2);
  for (uint64_t first = 0; first < w.size(); first += piece) {
    const uint64_t n = std::min<uint64_t>(piece, w.size() - first);
    p12_codes(&w[first], n, first, m.table, &m.codes[first / 2], m.exc_pos, m.exc_high);
  }
  return m;
}

TEST(P12Pack, ProductEqualsBf16ProductBitForBit) {
  struct Case {
    uint64_t rows, cols, piece;
    int rare;  // weights given high bytes outside the 16 most frequent
  };
  const Case cases[] = {
      {37, 131, 64, 0},     // odd columns: rows start on odd positions
      {37, 131, 64, 25},    // with exceptions, some in every piece
      {8, 512, 4096, 40},   // one piece
      {5, 33, 2, 9},        // pieces of one code byte
  };
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  for (const Case& c : cases) {
    std::vector<uint16_t> w(c.rows * c.cols);
    for (auto& v : w) v = to_bf16(normal(rng));
    for (int i = 0; i < c.rare; ++i) {
      // Distinct high bytes of magnitudes no N(0, 0.02) weight reaches: more
      // than the table's 16 entries can hold.
      w[rng() % w.size()] = static_cast<uint16_t>((0x41 + i) << 8 | (rng() & 0xFF));
    }
    const P12Matrix m = pack(w, c.piece);
    if (c.rare > 0) EXPECT_FALSE(m.exc_pos.empty());
    for (size_t i = 1; i < m.exc_pos.size(); ++i) ASSERT_LT(m.exc_pos[i - 1], m.exc_pos[i]);

    std::vector<float> x(c.cols), y_p12(c.rows), y_bf16(c.rows);
    for (auto& v : x) v = normal(rng) * 50;
    ASSERT_EQ(qel_gemv_p12_rows(m.low.data(), m.codes.data(), m.table.high.data(),
                                m.exc_pos.data(), m.exc_high.data(), m.exc_pos.size(), c.rows,
                                c.cols, x.data(), 1, y_p12.data(), 1),
              QEL_OK);
    ASSERT_EQ(qel_gemv_bf16_rows(w.data(), c.rows, c.cols, x.data(), 1, y_bf16.data(), 1), QEL_OK);
    for (uint64_t r = 0; r < c.rows; ++r) {
      EXPECT_EQ(bits(y_p12[r]), bits(y_bf16[r])) << c.rows << "x" << c.cols << " row " << r;
    }

    // The embedding lookup's row decoding gives the same weights.
    const P12View view{m.low.data(), m.codes.data(), m.table.high.data(), m.exc_pos.data(),
                       m.exc_high.data(), m.exc_pos.size(), c.rows, c.cols};
    std::vector<float> row(c.cols);
    for (uint64_t r = 0; r < c.rows; ++r) {
      p12_row(view, r, row.data());
      for (uint64_t k = 0; k < c.cols; ++k) {
        ASSERT_EQ(bits(row[k]), bits(from_bf16(w[r * c.cols + k]))) << "row " << r << " col " << k;
      }
    }
  }
}

// Column k of a one-block matrix, read back through the library's product
// with the unit vector e_k.
std::vector<float> decoded(const uint8_t* codes16, uint8_t scale, const uint8_t* block17) {
  std::vector<float> out(32), out_ggml(32);
  for (int k = 0; k < 32; ++k) {
    std::vector<float> e(32, 0.0f);
    e[k] = 1.0f;
    EXPECT_EQ(qel_gemv_mxfp4_rows(codes16, &scale, 1, 32, e.data(), 1, &out[k], 1), QEL_OK);
    EXPECT_EQ(qel_gemv_mxfp4_ggml_rows(block17, 1, 32, e.data(), 1, &out_ggml[k], 1), QEL_OK);
    EXPECT_EQ(bits(out[k]), bits(out_ggml[k])) << "element " << k;
  }
  return out;
}

TEST(Mxfp4Encode, BlocksDecodeToTheNearestValueInBothLayouts) {
  struct Case {
    const char* name;
    float scale;              // spread of the block's values
    bool exact;               // every value representable: decoding gives it back
  };
  const Case cases[] = {
      {"trained-size weights", 0.02f, false},
      {"large values", 3000.0f, false},
      {"values on the grid", 0.0f, true},
      {"all zero", -1.0f, true},
  };
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const float grid[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  for (const Case& c : cases) {
    float v[32];
    for (int i = 0; i < 32; ++i) {
      if (c.scale > 0) {
        v[i] = normal(rng) * c.scale;
      } else if (c.scale == 0) {
        v[i] = std::ldexp(grid[i % 8], -5) * (i % 3 ? 1.0f : -1.0f);  // max 6 x 2^-5
      } else {
        v[i] = 0.0f;
      }
    }
    uint8_t codes[16], block[17];
    const uint8_t scale = mxfp4_encode(v, codes);
    mxfp4_to_ggml(scale, codes, block);
    const std::vector<float> w = decoded(codes, scale, block);
    float amax = 0;
    for (float f : v) amax = std::max(amax, std::fabs(f));
    const float step = amax > 0 ? std::ldexp(1.0f, std::ilogb(amax) - 2) : 1.0f;  // the scale
    for (int i = 0; i < 32; ++i) {
      const uint8_t code = (codes[i / 2] >> (4 * (i % 2))) & 15;
      // A product cannot show the sign of a zero weight: compared as values.
      EXPECT_EQ(w[i], mxfp4_value(code, scale)) << c.name << " element " << i;
      if (c.exact) {
        EXPECT_EQ(w[i], v[i]) << c.name << " element " << i;
      } else if (std::fabs(v[i]) <= 6 * step) {
        // The gap between neighbouring values is at most 2 scales (4 to 6).
        EXPECT_LE(std::fabs(w[i] - v[i]), step) << c.name << " element " << i;
      } else {
        EXPECT_EQ(std::fabs(w[i]), 6 * step) << c.name << " saturates, element " << i;
      }
    }
  }
}

}  // namespace
}  // namespace host
