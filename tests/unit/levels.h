// The instruction-set levels this processor can run, for per-level kernel
// tests.
#pragma once

#include <vector>

#include "frame/isa.h"

namespace qel_test {

inline std::vector<qel::IsaLevel> runnable_levels() {
  const qel::CpuFeatures f = qel::features_of(qel::read_cpu_report());
  std::vector<qel::IsaLevel> levels{qel::IsaLevel::kScalar};
  if (f.avx2 && f.fma) levels.push_back(qel::IsaLevel::kAvx2);
  if (f.avx2 && f.fma && f.avx512f && f.avx512bw) levels.push_back(qel::IsaLevel::kAvx512);
  return levels;
}

}  // namespace qel_test
