// The runtime's expf and logf many at a time: the vector routine of each
// glibc variant against a plain model of it, the batches against the runtime
// itself, and (in the release build, on request) every one of the 2^32
// inputs against the runtime.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "levels.h"
#include "math/runtime_math.h"

namespace {

using qel::IsaLevel;
using qel::MathVariant;

using InPlace = void (*)(float*, uint64_t, MathVariant);

struct Batches {
  InPlace expf, logf;
};

Batches batches_for(IsaLevel level) {
  switch (level) {
    case IsaLevel::kAvx512: return {qel::avx512::expf_in_place, qel::avx512::logf_in_place};
    case IsaLevel::kAvx2: return {qel::avx2::expf_in_place, qel::avx2::logf_in_place};
    default: return {qel::portable::expf_in_place, qel::portable::logf_in_place};
  }
}

const char* variant_name(MathVariant v) {
  switch (v) {
    case MathVariant::kFused: return "fused";
    case MathVariant::kPlain: return "plain";
    default: return "runtime";
  }
}

uint32_t bits_of(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
float float_of(uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Equal bits, or NaN on both sides (the runtime's NaN payloads are its own
// business; the batches hand NaN inputs to it anyway).
bool same(float a, float b) { return bits_of(a) == bits_of(b) || (a != a && b != b); }

// Inputs for the sampled tests: a stride through every bit pattern, both
// sides of the common paths' edges, the specials, and the ranges attention
// and the sampler use densely.
std::vector<float> sample_inputs() {
  std::vector<float> x;
  for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 2053) x.push_back(float_of(static_cast<uint32_t>(b)));
  for (float edge : {88.0f, -88.0f, 0x1.62e42ep6f, -0x1.9fe368p6f, -0x1.9d1d9ep6f, 0x1p-126f, 1.0f}) {
    float e = edge;
    for (int i = 0; i < 8; ++i) e = std::nextafter(e, 0.0f);
    for (int i = 0; i < 16; ++i, e = std::nextafter(e, INFINITY)) x.push_back(e);
  }
  for (float s : {0.0f, -0.0f, INFINITY, -INFINITY, NAN, -NAN, 0x1p-149f, -0x1p-149f}) x.push_back(s);
  for (int i = 0; i < 100000; ++i) x.push_back(-30.0f + 30.0f * static_cast<float>(i) / 100000.0f);
  for (uint32_t u = 0; u < (1u << 23); u += 61) {
    const float U = (static_cast<float>(u) + 0.5f) * 0x1p-23f;
    x.push_back(U);
    x.push_back(-logf(U));
  }
  return x;
}

class RuntimeMath : public qel_test::LevelTest {};
QEL_INSTANTIATE_PER_LEVEL(RuntimeMath);

// Runs `batch` over x in pieces of every length up to 40 (so every tail
// length meets every vector width), and returns the results.
std::vector<float> in_pieces(InPlace batch, std::vector<float> x, MathVariant v) {
  uint64_t i = 0, len = 0;
  while (i < x.size()) {
    const uint64_t n = std::min<uint64_t>(len, x.size() - i);
    batch(x.data() + i, n, v);
    i += n;
    len = len == 40 ? 0 : len + 1;
  }
  return x;
}

#ifndef _WIN32
// Each variant of each routine, whether or not it is this process's, against
// the plain model of that variant (which needs an exact fma; the Windows
// runtime's is not).
TEST_P(RuntimeMath, EachVariantFollowsItsModel) {
  if (GetParam() == IsaLevel::kScalar) GTEST_SKIP() << "the portable batches call the runtime";
  const Batches b = batches_for(GetParam());
  const std::vector<float> x = sample_inputs();
  for (MathVariant v : {MathVariant::kPlain, MathVariant::kFused}) {
    const std::vector<float> e = in_pieces(b.expf, x, v);
    const std::vector<float> l = in_pieces(b.logf, x, v);
    for (size_t i = 0; i < x.size(); ++i) {
      ASSERT_TRUE(same(e[i], qel::model_expf(x[i], v)))
          << variant_name(v) << " expf(" << x[i] << ") bits " << std::hex << bits_of(x[i])
          << ": model " << bits_of(qel::model_expf(x[i], v)) << " got " << bits_of(e[i]);
      ASSERT_TRUE(same(l[i], qel::model_logf(x[i], v)))
          << variant_name(v) << " logf(" << x[i] << ") bits " << std::hex << bits_of(x[i])
          << ": model " << bits_of(qel::model_logf(x[i], v)) << " got " << bits_of(l[i]);
    }
  }
}
#endif

// What the library uses: the variant the check names, against the runtime.
TEST_P(RuntimeMath, BatchesGiveTheRuntimesBits) {
  const Batches b = batches_for(GetParam());
  const qel::RuntimeMath m = qel::runtime_math();
  const std::vector<float> x = sample_inputs();
  const std::vector<float> e = in_pieces(b.expf, x, m.expf);
  const std::vector<float> l = in_pieces(b.logf, x, m.logf);
  for (size_t i = 0; i < x.size(); ++i) {
    ASSERT_TRUE(same(e[i], expf(x[i]))) << "expf(" << x[i] << ") by " << variant_name(m.expf);
    ASSERT_TRUE(same(l[i], logf(x[i]))) << "logf(" << x[i] << ") by " << variant_name(m.logf);
  }
}

TEST(RuntimeMathCheck, NamesAVariantOfThisRuntime) {
  const qel::RuntimeMath m = qel::identify_runtime_math();
  EXPECT_EQ(m.expf, qel::runtime_math().expf);
  EXPECT_EQ(m.logf, qel::runtime_math().logf);
#if defined(__GLIBC__) && defined(__x86_64__)
  // glibc 2.28 and later: one of the two variants. The exhaustive runs set
  // which one glibc was made to pick.
  EXPECT_NE(m.expf, MathVariant::kRuntime);
  EXPECT_NE(m.logf, MathVariant::kRuntime);
  // "detected": glibc takes its FMA build where the processor has AVX2 and
  // FMA.
  if (const char* want = std::getenv("QEL_EXPECT_EXPF")) {
    const qel::CpuFeatures f = qel::features_of(qel::read_cpu_report());
    const std::string expected =
        std::string(want) == "detected" ? (f.avx2 && f.fma ? "fused" : "plain") : want;
    EXPECT_EQ(variant_name(m.expf), expected);
  }
#endif
}

// Every f32 input, on every core: the batches of this process's variants at
// each vector level the processor has, against the runtime, whose values are
// computed once for all levels. Minutes under a sanitizer, so only the
// release build's runs ask for it (QEL_EXHAUSTIVE=1).
TEST(RuntimeMathExhaustive, EveryInputAtEveryVectorLevel) {
  if (std::getenv("QEL_EXHAUSTIVE") == nullptr) GTEST_SKIP() << "set QEL_EXHAUSTIVE=1 to run";
  std::vector<IsaLevel> levels;
  for (IsaLevel level : {IsaLevel::kAvx2, IsaLevel::kAvx512}) {
    if (qel_test::runnable(level)) {
      levels.push_back(level);
    } else {
      std::printf("%s: skipped, this processor cannot run it\n", qel::level_name(level));
    }
  }
  if (levels.empty()) GTEST_SKIP() << "no vector level on this processor";
  const qel::RuntimeMath m = qel::runtime_math();
  constexpr uint64_t kBlock = uint64_t{1} << 16;
  struct Misses {
    std::atomic<uint64_t> count{0};
    std::atomic<uint32_t> first{0};
  };
  Misses exp_misses[2], log_misses[2];
  // Notes the elements of `got` whose bits differ from `want` (NaN matching
  // NaN).
  const auto compare = [](const std::vector<float>& x, const std::vector<float>& got,
                          const std::vector<float>& want, Misses& misses) {
    if (std::memcmp(got.data(), want.data(), kBlock * sizeof(float)) == 0) return;
    for (uint64_t i = 0; i < kBlock; ++i) {
      if (!same(got[i], want[i]) && misses.count.fetch_add(1) == 0) misses.first = bits_of(x[i]);
    }
  };
  std::atomic<uint64_t> next{0};
  const auto work = [&] {
    std::vector<float> x(kBlock), got(kBlock), want_exp(kBlock), want_log(kBlock);
    for (;;) {
      const uint64_t start = next.fetch_add(kBlock);
      if (start >= (uint64_t{1} << 32)) return;
      for (uint64_t i = 0; i < kBlock; ++i) x[i] = float_of(static_cast<uint32_t>(start + i));
      for (uint64_t i = 0; i < kBlock; ++i) want_exp[i] = expf(x[i]);
      for (uint64_t i = 0; i < kBlock; ++i) want_log[i] = logf(x[i]);
      for (size_t l = 0; l < levels.size(); ++l) {
        const Batches b = batches_for(levels[l]);
        got = x;
        b.expf(got.data(), kBlock, m.expf);
        compare(x, got, want_exp, exp_misses[l]);
        got = x;
        b.logf(got.data(), kBlock, m.logf);
        compare(x, got, want_log, log_misses[l]);
      }
    }
  };
  std::vector<std::thread> threads(std::max(1u, std::thread::hardware_concurrency()));
  for (auto& t : threads) t = std::thread(work);
  for (auto& t : threads) t.join();
  for (size_t l = 0; l < levels.size(); ++l) {
    EXPECT_EQ(exp_misses[l].count.load(), 0u)
        << qel::level_name(levels[l]) << " " << variant_name(m.expf) << " expf, first at bits "
        << std::hex << exp_misses[l].first.load();
    EXPECT_EQ(log_misses[l].count.load(), 0u)
        << qel::level_name(levels[l]) << " " << variant_name(m.logf) << " logf, first at bits "
        << std::hex << log_misses[l].first.load();
  }
}

}  // namespace
