// The MXFP4 weight tables, built at compile time with integer arithmetic only
// (this unit has no level of its own, and the table needs no code at load).
#include "gemv/mxfp4_tables.h"

namespace qel {
namespace {

// The f32 bits of value(code) x scale(e), rounded as an f32 multiplication
// would (every finite product is exact). Scale 0 is 2^-127, 255 is +inf;
// zero times infinity is the processor's default NaN.
constexpr uint32_t product_bits(uint32_t code, uint32_t e) {
  constexpr uint32_t kMagnitudes[8] = {0x00000000, 0x3F000000, 0x3F800000, 0x3FC00000,
                                       0x40000000, 0x40400000, 0x40800000, 0x40C00000};
  const uint32_t sign = (code & 8) << 28;
  const uint32_t magnitude = kMagnitudes[code & 7];
  if (e == 255) return magnitude == 0 ? 0xFFC00000u : (sign | 0x7F800000u);
  if (magnitude == 0) return sign;
  const int exponent = static_cast<int>(magnitude >> 23) - 127 + (e == 0 ? -127 : static_cast<int>(e) - 127);
  const uint32_t mantissa = magnitude & 0x7FFFFF;
  if (exponent > 127) return sign | 0x7F800000u;
  if (exponent >= -126) return sign | (static_cast<uint32_t>(exponent + 127) << 23) | mantissa;
  // Below the normal range: the significand shifted into the subnormal
  // field, exactly (at most two significant bits, at least 2^-128).
  return sign | ((0x800000u | mantissa) >> (-126 - exponent));
}

constexpr Mxfp4Weights make_tables() {
  Mxfp4Weights t{};
  for (uint32_t e = 0; e < 256; ++e) {
    for (uint32_t c = 0; c < 16; ++c) {
      const uint32_t bits = product_bits(c, e);
      t.bits[e][c] = bits;
      t.top[e][c] = static_cast<uint8_t>(bits >> 24);
      t.next[e][c] = static_cast<uint8_t>(bits >> 16);
    }
  }
  return t;
}

static_assert(product_bits(1, 128) == 0x3F800000);   // 0.5 x 2 = 1
static_assert(product_bits(1, 0) == 0x00200000);     // 2^-128, subnormal
static_assert(product_bits(7, 0) == 0x01400000);     // 6 x 2^-127
static_assert(product_bits(3, 254) == 0x7F400000);   // 1.5 x 2^127
static_assert(product_bits(12, 254) == 0xFF800000);  // -2 x 2^127 overflows
static_assert(product_bits(8, 3) == 0x80000000);     // -0

}  // namespace

constinit const Mxfp4Weights kMxfp4Weights = make_tables();

}  // namespace qel
