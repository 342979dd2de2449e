// Per-level kernel tests: a suite derived from LevelTest runs each of its
// TEST_P cases once per instruction-set level,
//
//   class Bf16Kernel : public qel_test::LevelTest {};
//   TEST_P(Bf16Kernel, MatchesReference) { ... kernel_for(GetParam()) ... }
//   QEL_INSTANTIATE_PER_LEVEL(Bf16Kernel);
//
// and reports a level this processor cannot run as skipped, never as passed
// (names end in /scalar, /avx2, /avx512).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "frame/isa.h"

namespace qel_test {

inline bool runnable(qel::IsaLevel level) {
  const qel::CpuFeatures f = qel::features_of(qel::read_cpu_report());
  switch (level) {
    case qel::IsaLevel::kAvx512: return f.avx2 && f.fma && f.avx512f && f.avx512bw;
    case qel::IsaLevel::kAvx2: return f.avx2 && f.fma;
    default: return true;
  }
}

inline constexpr qel::IsaLevel kEveryLevel[] = {qel::IsaLevel::kScalar, qel::IsaLevel::kAvx2,
                                                qel::IsaLevel::kAvx512};

class LevelTest : public testing::TestWithParam<qel::IsaLevel> {
 protected:
  void SetUp() override {
    if (!runnable(GetParam())) {
      GTEST_SKIP() << "this processor cannot run " << qel::level_name(GetParam());
    }
  }
};

inline std::string level_param_name(const testing::TestParamInfo<qel::IsaLevel>& info) {
  return qel::level_name(info.param);
}

}  // namespace qel_test

#define QEL_INSTANTIATE_PER_LEVEL(Suite)                                           \
  INSTANTIATE_TEST_SUITE_P(PerLevel, Suite, testing::ValuesIn(qel_test::kEveryLevel), \
                           qel_test::level_param_name)
