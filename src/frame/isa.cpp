#include "frame/isa.h"

#include <cpuid.h>

#include <atomic>

#include "platform/platform.h"

namespace qel {
namespace {

constexpr uint32_t bit(unsigned n) { return 1u << n; }

uint64_t read_xcr0() {
  uint32_t lo, hi;
  // Encoded by hand so that no target flag is needed for this one instruction.
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

}  // namespace

CpuReport read_cpu_report() {
  CpuReport r;
  unsigned a, b, c, d;
  if (__get_cpuid(0, &a, &b, &c, &d) == 0) return r;
  r.max_leaf = a;
  if (r.max_leaf >= 1) {
    __cpuid(1, a, b, c, d);
    r.leaf1_ecx = c;
  }
  if (r.max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    r.leaf7_ebx = b;
  }
  // XGETBV faults unless the OS has enabled it, which OSXSAVE reports.
  if ((r.leaf1_ecx & bit(27)) != 0) r.xcr0 = read_xcr0();
  return r;
}

CpuFeatures features_of(const CpuReport& r) {
  const bool leaf7 = r.max_leaf >= 7;
  const bool os_avx = (r.leaf1_ecx & bit(26)) && (r.leaf1_ecx & bit(27)) &&
                      (r.xcr0 & 0x6) == 0x6;  // XMM and YMM state
  const bool os_avx512 = os_avx && (r.xcr0 & 0xE0) == 0xE0 &&  // opmask, ZMM0-15 hi, ZMM16-31
                         (r.leaf1_ecx & bit(12)) && (r.leaf1_ecx & bit(29));  // FMA, F16C
  CpuFeatures f;
  f.avx2 = os_avx && leaf7 && (r.leaf7_ebx & bit(5));
  f.fma = os_avx && (r.leaf1_ecx & bit(12));
  f.avx512f = os_avx512 && leaf7 && (r.leaf7_ebx & bit(16));
  f.avx512bw = os_avx512 && leaf7 && (r.leaf7_ebx & bit(30));
  return f;
}

IsaLevel choose_level(const CpuFeatures& f, std::optional<std::string_view> cap) {
  const bool avx2 = f.avx2 && f.fma;
  const IsaLevel detected = avx2 && f.avx512f && f.avx512bw ? IsaLevel::kAvx512
                            : avx2                          ? IsaLevel::kAvx2
                                                            : IsaLevel::kScalar;
  if (!cap) return detected;
  if (*cap == "scalar") return IsaLevel::kScalar;
  if (*cap == "avx2") return avx2 ? IsaLevel::kAvx2 : IsaLevel::kScalar;
  return detected;
}

namespace {

// One-time cell: kEmpty until a first caller computes; concurrent first callers
// wait on the state word. A computation that throws leaves the cell empty so
// that the next caller tries again. The level byte is published by the
// release store of kReady and read after an acquire load of it.
constexpr uint32_t kEmpty = 0, kBusy = 1, kReady = 2;
std::atomic<uint32_t> g_state{kEmpty};
std::atomic<uint8_t> g_level{static_cast<uint8_t>(IsaLevel::kScalar)};

IsaLevel compute_level() {
  const auto env = platform::environment("QEL_NATIVE_ISA");
  std::optional<std::string_view> cap;
  if (env) cap = *env;
  return choose_level(features_of(read_cpu_report()), cap);
}

[[gnu::cold]] IsaLevel init_level() {
  for (;;) {
    uint32_t state = g_state.load(std::memory_order_acquire);
    if (state == kReady) return static_cast<IsaLevel>(g_level.load(std::memory_order_relaxed));
    if (state == kEmpty &&
        g_state.compare_exchange_strong(state, kBusy, std::memory_order_acquire)) {
      IsaLevel level;
      try {
        level = compute_level();
      } catch (...) {
        g_state.store(kEmpty, std::memory_order_release);
        platform::wake_all(g_state);
        throw;
      }
      g_level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
      g_state.store(kReady, std::memory_order_release);
      platform::wake_all(g_state);
      return level;
    }
    if (state == kBusy) platform::wait(g_state, kBusy);
  }
}

}  // namespace

IsaLevel isa_level() {
  if (g_state.load(std::memory_order_acquire) == kReady) {
    return static_cast<IsaLevel>(g_level.load(std::memory_order_relaxed));
  }
  return init_level();
}

const char* level_name(IsaLevel level) {
  switch (level) {
    case IsaLevel::kAvx512: return "avx512";
    case IsaLevel::kAvx2: return "avx2";
    default: return "scalar";
  }
}

}  // namespace qel
