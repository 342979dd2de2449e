/*
 * Decodes MXFP4 weights from two block layouts and multiplies the decoded matrix by a batch of
 * vectors. A weight is its code's table value times the scale of its block of 32. Both products go
 * through one row loop, which takes the layout as a decode callback with a context pointer, fills
 * a row of f32 weights and hands it to lane_dot. The layouts therefore differ only in where a
 * nibble lies, not in arithmetic or summation order.
 */
#include "mxfp4_reference.h"

#include <cstring>

#include "reference.h"

namespace ref {
namespace {

// Bits 31..24 and 23..16 of the E2M1 values, indexed by code.
constexpr uint8_t kHighByte[16] = {0x00, 0x3F, 0x3F, 0x3F, 0x40, 0x40, 0x40, 0x40,
                                   0x80, 0xBF, 0xBF, 0xBF, 0xC0, 0xC0, 0xC0, 0xC0};
constexpr uint8_t kLowByte[16] = {0x00, 0x00, 0x80, 0xC0, 0x00, 0x40, 0x80, 0xC0,
                                  0x00, 0x00, 0x80, 0xC0, 0x00, 0x40, 0x80, 0xC0};

float from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Blocks are numbered straight through the matrix, so with cols = 64 row 3 starts at block 6. With
// a cols that is no multiple of 32 the tail of w would stay zero and its columns would drop out of
// the product.
void rows_from_blocks(uint64_t rows, uint64_t cols, const float* x, uint64_t batch, float* y,
                      void (*decode)(const void* ctx, uint64_t block, float* out),
                      const void* ctx) {
  std::vector<float> w(cols);
  const uint64_t per_row = cols / 32;
  for (uint64_t n = 0; n < rows; ++n) {
    for (uint64_t i = 0; i < per_row; ++i) decode(ctx, n * per_row + i, w.data() + 32 * i);
    for (uint64_t b = 0; b < batch; ++b) y[b * rows + n] = lane_dot(w.data(), x + b * cols, cols);
  }
}

}  // namespace

float mxfp4_value(uint8_t code) {
  return from_bits(static_cast<uint32_t>(kHighByte[code & 15]) << 24 |
                   static_cast<uint32_t>(kLowByte[code & 15]) << 16);
}

float e8m0_scale(uint8_t e) {
  // Shifting e = 0 into the exponent field would give 0.0, so the subnormal 2^-127 is spelled out;
  // e = 128 gives 0x40000000, which is 2.0.
  return from_bits(e == 0 ? 0x00400000u : static_cast<uint32_t>(e) << 23);
}

void mxfp4_native_block(const uint8_t* codes, const uint8_t* scales, uint64_t block,
                        float* out) {
  const float s = e8m0_scale(scales[block]);
  for (int j = 0; j < 16; ++j) {
    const uint8_t byte = codes[16 * block + j];
    out[2 * j] = mxfp4_value(byte & 0x0F) * s;
    out[2 * j + 1] = mxfp4_value(byte >> 4) * s;
  }
}

void mxfp4_ggml_block(const uint8_t* blocks, uint64_t block, float* out) {
  const uint8_t* b = blocks + 17 * block;
  const float s = e8m0_scale(b[0]);
  for (int j = 0; j < 16; ++j) {
    out[j] = mxfp4_value(b[1 + j] & 0x0F) * s;
    out[j + 16] = mxfp4_value(b[1 + j] >> 4) * s;
  }
}

void mxfp4_rows(const uint8_t* codes, const uint8_t* scales, uint64_t rows, uint64_t cols,
                const float* x, uint64_t batch, float* y) {
  // The callback carries a single context pointer, so both arrays travel behind this one; it only
  // has to live until rows_from_blocks returns.
  const uint8_t* arrays[2] = {codes, scales};
  rows_from_blocks(
      rows, cols, x, batch, y,
      [](const void* ctx, uint64_t block, float* out) {
        const auto* a = static_cast<const uint8_t* const*>(ctx);
        mxfp4_native_block(a[0], a[1], block, out);
      },
      arrays);
}

void mxfp4_ggml_rows(const uint8_t* blocks, uint64_t rows, uint64_t cols, const float* x,
                     uint64_t batch, float* y) {
  rows_from_blocks(
      rows, cols, x, batch, y,
      [](const void* ctx, uint64_t block, float* out) {
        mxfp4_ggml_block(static_cast<const uint8_t*>(ctx), block, out);
      },
      blocks);
}

std::vector<uint8_t> native_to_ggml(const uint8_t* codes, const uint8_t* scales,
                                    uint64_t blocks) {
  std::vector<uint8_t> out(17 * blocks);
  for (uint64_t b = 0; b < blocks; ++b) {
    // The layouts pair different elements in a byte, so the codes are spread out first: the first
    // ggml code byte needs elements 0 and 16, which sit in native bytes 0 and 8.
    uint8_t element[32];
    for (int j = 0; j < 16; ++j) {
      element[2 * j] = codes[16 * b + j] & 0x0F;
      element[2 * j + 1] = codes[16 * b + j] >> 4;
    }
    out[17 * b] = scales[b];
    for (int j = 0; j < 16; ++j) {
      out[17 * b + 1 + j] = static_cast<uint8_t>(element[j] | element[j + 16] << 4);
    }
  }
  return out;
}

}  // namespace ref
