// What a host process sees of the library's choices: the instruction-set
// level its compute calls run at, and what threads = 0 resolves to.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "attn_reference.h"

namespace ref {

// The processor's level, lowered by QEL_NATIVE_ISA as the library lowers it.
inline AttnLevel process_level() {
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const bool avx512 =
      avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  const char* cap = std::getenv("QEL_NATIVE_ISA");
  if (cap != nullptr && std::strcmp(cap, "scalar") == 0) return AttnLevel::kScalar;
  if (cap != nullptr && std::strcmp(cap, "avx2") == 0) {
    return avx2 ? AttnLevel::kAvx2 : AttnLevel::kScalar;
  }
  return avx512 ? AttnLevel::kAvx512 : avx2 ? AttnLevel::kAvx2 : AttnLevel::kScalar;
}

// The logical processors of this process: the default pool's size.
inline uint64_t default_threads() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace ref
