// The instruction-set level: detected once per process from CPUID and XCR0,
// capped by QEL_NATIVE_ISA, and never changed afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qel {

enum class IsaLevel : uint8_t {
  kAvx512 = 0,  // avx2, fma, avx512f, avx512bw
  kAvx2 = 1,    // avx2, fma
  kScalar = 3,  // baseline x86-64; portable kernels with fmaf
};

// The raw processor report the detection works from; tests inject their own.
struct CpuReport {
  uint32_t max_leaf = 0;   // CPUID leaf 0, EAX
  uint32_t leaf1_ecx = 0;  // CPUID leaf 1, ECX
  uint32_t leaf7_ebx = 0;  // CPUID leaf 7 sub-leaf 0, EBX (0 when max_leaf < 7)
  uint64_t xcr0 = 0;       // XGETBV index 0 (0 when the OS has not set OSXSAVE)
};

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool avx512f = false;
  bool avx512bw = false;
};

CpuReport read_cpu_report();
CpuFeatures features_of(const CpuReport& report);

// The level for these features and this QEL_NATIVE_ISA value (nothing when
// unset or not valid Unicode). Only "scalar" and "avx2", byte for byte, act.
IsaLevel choose_level(const CpuFeatures& features, std::optional<std::string_view> cap);

// The process's level, computed on the first call; afterwards two loads.
IsaLevel isa_level();

const char* level_name(IsaLevel level);

}  // namespace qel
