// Host work whose mistakes would not show in a token sequence alone.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ops.h"

namespace host {
namespace {

float dot(const float* a, const float* b, uint64_t n) {
  double s = 0;
  for (uint64_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * b[i];
  return static_cast<float>(s);
}

// What makes the rotary embedding work: a query at position p + d and a key
// at position p score the same for every p; and position 0 changes nothing.
TEST(Rope, ScoreDependsOnlyOnTheDistance) {
  const uint64_t dim = 64;
  std::vector<float> q0(dim), k0(dim);
  for (uint64_t i = 0; i < dim; ++i) {
    q0[i] = std::sin(0.7f * static_cast<float>(i) + 1.0f);
    k0[i] = std::cos(0.3f * static_cast<float>(i));
  }
  Rope rope(dim, 10000.0f);
  auto rotated = [&](const std::vector<float>& v, uint64_t pos) {
    std::vector<float> r = v;
    rope.at(pos);
    rope.apply(r.data(), 1);
    return r;
  };
  EXPECT_EQ(rotated(q0, 0), q0);
  for (uint64_t d : {0, 1, 5, 40}) {
    const float first = dot(rotated(q0, d).data(), rotated(k0, 0).data(), dim);
    for (uint64_t p : {1, 17, 300}) {
      const float later = dot(rotated(q0, p + d).data(), rotated(k0, p).data(), dim);
      EXPECT_NEAR(later, first, 1e-4f) << "distance " << d << " at " << p;
    }
  }
}

TEST(Route, TopExpertsWithRenormalisedSoftmaxWeights) {
  // Experts 2 and 5 tie: the lower index goes first.
  const float logits[8] = {0.0f, -1.0f, 2.0f, 1.0f, -3.0f, 2.0f, 0.5f, -0.5f};
  uint32_t experts[3];
  float weights[3];
  route(logits, 8, 3, experts, weights);
  EXPECT_EQ(experts[0], 2u);
  EXPECT_EQ(experts[1], 5u);
  EXPECT_EQ(experts[2], 3u);
  const float e1 = std::exp(-1.0f);
  EXPECT_FLOAT_EQ(weights[0], 1.0f / (2.0f + e1));
  EXPECT_FLOAT_EQ(weights[1], 1.0f / (2.0f + e1));
  EXPECT_FLOAT_EQ(weights[2], e1 / (2.0f + e1));
}

TEST(RmsNorm, ScalesToUnitRootMeanSquareTimesWeight) {
  const std::vector<float> x = {3.0f, -4.0f, 0.0f, 5.0f};  // mean square 12.5
  const std::vector<float> w = {1.0f, 1.0f, 2.0f, 0.5f};
  std::vector<float> out(4);
  rms_norm(x.data(), w.data(), 4, 0.0f, out.data());
  const float inv = 1.0f / std::sqrt(12.5f);
  EXPECT_FLOAT_EQ(out[0], 3.0f * inv);
  EXPECT_FLOAT_EQ(out[1], -4.0f * inv);
  EXPECT_FLOAT_EQ(out[2], 0.0f);
  EXPECT_FLOAT_EQ(out[3], 2.5f * inv);
}

TEST(WritePosition, RoundsIntoTheHeadMajorCache) {
  // Two heads of 2, a cache of 3 positions per head.
  const float heads[4] = {1.0f, 1.00390625f, -2.0f, 3.0f};  // 1 + 2^-8 is halfway: rounds to 1
  std::vector<uint16_t> cache(2 * 3 * 2, 0xFFFF);
  write_position(heads, 2, 2, 1, 3 * 2, cache.data());
  const std::vector<uint16_t> expected = {0xFFFF, 0xFFFF, 0x3F80, 0x3F80, 0xFFFF, 0xFFFF,
                                          0xFFFF, 0xFFFF, 0xC000, 0x4040, 0xFFFF, 0xFFFF};
  EXPECT_EQ(cache, expected);
}

}  // namespace
}  // namespace host
