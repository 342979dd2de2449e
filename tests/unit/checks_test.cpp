// The argument tests every export shares, each at both sides of its boundary.
// At the exports a size just inside a bound can rarely be shown (the call
// would then read that many elements), so the bounds are held here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "frame/checks.h"

namespace {

float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

TEST(Checks, ElementProductsStayBelowTwoToThe61) {
  const uint64_t p61 = uint64_t{1} << 61;
  struct Case {
    uint64_t a, b;
    bool too_large;
  };
  const Case cases[] = {
      {p61 - 1, 1, false},                      // 2^61 - 1 (a prime: only 1 x itself)
      {1, p61 - 1, false},
      {p61, 1, true},                           // 2^61
      {1, p61, true},
      {uint64_t{1} << 30, uint64_t{1} << 31, true},
      {(uint64_t{1} << 30) - 1, uint64_t{1} << 31, false},  // 2^61 - 2^31
      {3, 768614336404564650u, false},          // 2^61 - 2
      {3, 768614336404564651u, true},           // 2^61 + 1
      {UINT64_MAX, 0, false},
      {0, UINT64_MAX, false},
      {UINT64_MAX, 1, true},
      {UINT64_MAX, UINT64_MAX, true},           // wraps to 1 in 64 bits
      {uint64_t{1} << 32, uint64_t{1} << 32, true},  // wraps to 0 in 64 bits
      {(uint64_t{1} << 32) + 1, (uint64_t{1} << 32) - 1, true},  // wraps to 2^64 - 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qel::product_too_large(c.a, c.b), c.too_large) << c.a << " x " << c.b;
  }
}

TEST(Checks, ProductsWithTheirOwnLimit) {
  const unsigned __int128 p63 = static_cast<unsigned __int128>(1) << 63;
  const uint64_t p63_64 = uint64_t{1} << 63;
  EXPECT_FALSE(qel::product_too_large(p63_64 - 1, 1, p63));
  EXPECT_TRUE(qel::product_too_large(p63_64, 1, p63));
  EXPECT_TRUE(qel::product_too_large(uint64_t{1} << 55, 256, p63));
  EXPECT_FALSE(qel::product_too_large((uint64_t{1} << 55) - 1, 256, p63));
}

TEST(Checks, ProductsOverflowingSixtyFourBits) {
  struct Case {
    uint64_t a, b;
    bool overflows;
  };
  const Case cases[] = {
      {UINT64_MAX, 1, false},
      {UINT64_MAX, 0, false},
      {UINT64_MAX, 2, true},
      {uint64_t{1} << 32, uint64_t{1} << 32, true},         // 2^64
      {(uint64_t{1} << 32) + 1, (uint64_t{1} << 32) - 1, false},  // 2^64 - 1
      {uint64_t{1} << 63, 2, true},
      {(uint64_t{1} << 63) - 1, 2, false},
      {UINT64_MAX, UINT64_MAX, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qel::product_overflows(c.a, c.b), c.overflows) << c.a << " x " << c.b;
  }
}

TEST(Checks, AlignmentOfEveryAddressResidue) {
  alignas(64) static unsigned char buffer[64];
  for (uintptr_t r = 0; r < 16; ++r) {
    const void* p = buffer + r;
    EXPECT_EQ(qel::misaligned2(p), r % 2 != 0) << "address 64k + " << r;
    EXPECT_EQ(qel::misaligned4(p), r % 4 != 0) << "address 64k + " << r;
  }
  EXPECT_FALSE(qel::misaligned2(nullptr));
  EXPECT_FALSE(qel::misaligned4(nullptr));
  EXPECT_TRUE(qel::misaligned4(reinterpret_cast<const void*>(UINTPTR_MAX - 1)));
  EXPECT_FALSE(qel::misaligned2(reinterpret_cast<const void*>(UINTPTR_MAX - 1)));
}

TEST(Checks, FiniteIsTestedOnTheBits) {
  struct Case {
    uint32_t bits;
    bool not_finite;
  };
  const Case cases[] = {
      {0x00000000, false}, {0x80000000, false},  // +0, -0
      {0x00000001, false}, {0x807FFFFF, false},  // subnormals
      {0x7F7FFFFF, false}, {0xFF7FFFFF, false},  // the largest finite of each sign
      {0x7F800000, true},  {0xFF800000, true},   // infinities
      {0x7F800001, true},  {0xFF800001, true},   // the smallest signalling NaNs
      {0x7FC00000, true},  {0xFFC00000, true},   // quiet NaNs
      {0x7FFFFFFF, true},  {0xFFFFFFFF, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qel::not_finite(from_bits(c.bits)), c.not_finite) << std::hex << c.bits;
  }
}

}  // namespace
