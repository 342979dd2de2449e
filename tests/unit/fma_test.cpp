// The portable fused multiply-add must round once, like the hardware's.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <cmath>
#include <limits>
#include <random>

#include "frame/fma.h"
#include "frame/soft_fma.h"
#include "levels.h"
#include "reference.h"

namespace {

// The target attribute lets this one function use the FMA instruction whatever the file is built
// for, so it may be called only once the processor is known to have it.
__attribute__((target("fma"))) float hardware_fma(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

TEST(ExactFma, MatchesHardwareBitForBit) {
  if (!qel_test::runnable(qel::IsaLevel::kAvx2)) GTEST_SKIP() << "no FMA hardware to compare with";
  std::mt19937 gen(7);
  std::uniform_int_distribution<uint32_t> any;
  std::uniform_int_distribution<int> shift(-30, 30);
  auto check = [&](float a, float b, float c) {
    const float want = hardware_fma(a, b, c);
    for (float got : {qel::soft::fmaf(a, b, c), qel::fmaf_exact(a, b, c)}) {
      // Only being NaN is compared, as sign and payload may differ between the two.
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(got)) << a << " " << b << " " << c;
      } else {
        // Bits, not values, so that -0 and +0 count as different.
        ASSERT_EQ(ref::bits_of(got), ref::bits_of(want))
            << std::hexfloat << a << " * " << b << " + " << c;
      }
    }
  };
  for (int i = 0; i < 300000; ++i) {
    // Random bit patterns cover specials and subnormals; products close to
    // -c make the cancellations and ties where double rounding goes wrong.
    const float a = from_bits(any(gen)), b = from_bits(any(gen));
    check(a, b, from_bits(any(gen)));
    const float p = std::ldexp(static_cast<float>(any(gen) % (1u << 24)), shift(gen));
    const float q = std::ldexp(static_cast<float>(any(gen) % (1u << 24)), shift(gen));
    // With p = q = 4097 the product 16785409 rounds to 16785408 as a float, so the fused result is
    // 1; rounding the product first would give 0.
    check(p, q, -p * q);
    check(p, q, std::nextafter(-p * q, 0.0f));
    check(p, q, std::ldexp(1.0f, shift(gen)));
  }
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float inf = std::numeric_limits<float>::infinity();
  check(tiny, 0.5f, 0.0f);
  // The exact -2^-150 is half the smallest subnormal and rounds to -0, which the added +0 must not
  // turn into +0.
  check(tiny, -0.5f, 0.0f);
  check(-0.0f, 1.0f, -0.0f);
  check(0.0f, -1.0f, 0.0f);
  check(inf, 0.0f, 1.0f);
  check(inf, 1.0f, -inf);
  check(1.0f + 0x1p-23f, 1.0f + 0x1p-23f, -1.0f);
}

}  // namespace
