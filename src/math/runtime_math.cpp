// Which glibc variant this process's expf and logf are, found once.
//
// The two variants of each function give the same bits for all but a few
// hundred inputs (where a fused multiply-add rounds once instead of twice
// and the final rounding to float falls the other way), so the check runs
// on inputs chosen to tell them apart: inputs where the variants differ,
// inputs where both differ from the correctly rounded value (a runtime that
// rounds correctly, or any other computation, parts from them there), and a
// spread over the common path. A variant is taken only if the runtime gives
// its bits on every one; the release test then holds the vector routine of
// that variant against the runtime on all 2^32 inputs.
#include "math/runtime_math.h"

#include <math.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "math/glibc_data.h"

namespace qel {
namespace {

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
uint64_t bits_of(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
double double_of(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// a * b + c, fused (std::fma rounds once on every processor) or not.
double mul_add(double a, double b, double c, bool fused) {
  return fused ? std::fma(a, b, c) : a * b + c;
}

#include "math/probes.inc"

bool matches(float (*runtime)(float), float (*model)(float, MathVariant), MathVariant variant,
             const uint32_t* probes, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    const float x = float_of(probes[i]);
    if (bits_of(runtime(x)) != bits_of(model(x, variant))) return false;
  }
  return true;
}

float runtime_expf(float x) { return ::expf(x); }
float runtime_logf(float x) { return ::logf(x); }

MathVariant identify(float (*runtime)(float), float (*model)(float, MathVariant),
                     const uint32_t* probes, uint64_t count) {
  for (MathVariant v : {MathVariant::kFused, MathVariant::kPlain}) {
    if (matches(runtime, model, v, probes, count)) return v;
  }
  return MathVariant::kRuntime;
}

// 0 until known, then kKnown | expf variant | logf variant << 2. Threads
// that arrive before the answer is stored each run the check; they find
// the same answer.
constexpr uint8_t kKnown = 0x80;
std::atomic<uint8_t> g_math{0};

}  // namespace

float model_expf(float x, MathVariant variant) {
  if (variant == MathVariant::kRuntime || ((bits_of(x) >> 20) & 0x7ff) >= glibc::kExpTop12Limit) {
    return ::expf(x);
  }
  const bool fused = variant == MathVariant::kFused;
  const double xd = x;
  // k = round(x * 32 / ln 2) in the low bits of kd, r = x * 32 / ln 2 - k.
  double kd = mul_add(glibc::kExpInvLn2N, xd, glibc::kExpShift, fused);
  const uint64_t ki = bits_of(kd);
  kd -= glibc::kExpShift;
  const double r = mul_add(glibc::kExpInvLn2N, xd, -kd, fused);
  const double s = double_of(glibc::kExpTable[ki % 32] + (ki << (52 - glibc::kExpTableBits)));
  const double z = mul_add(glibc::kExpC0, r, glibc::kExpC1, fused);
  const double r2 = r * r;
  double y = mul_add(glibc::kExpC2, r, 1.0, fused);
  y = mul_add(z, r2, y, fused);
  return static_cast<float>(y * s);
}

float model_logf(float x, MathVariant variant) {
  const uint32_t ix = bits_of(x);
  if (variant == MathVariant::kRuntime || ix - 0x00800000u >= glibc::kLogNormalSpan) {
    return ::logf(x);
  }
  const bool fused = variant == MathVariant::kFused;
  const uint32_t tmp = ix - glibc::kLogOff;
  const uint32_t i = (tmp >> (23 - glibc::kLogTableBits)) % 16;
  const int32_t k = static_cast<int32_t>(tmp) >> 23;
  const uint32_t iz = ix - (tmp & 0xff800000u);
  const double z = float_of(iz);
  const double r = mul_add(z, glibc::kLogInvC[i], -1.0, fused);
  const double y0 = mul_add(static_cast<double>(k), glibc::kLogLn2, glibc::kLogC[i], fused);
  const double r2 = r * r;
  double y = mul_add(glibc::kLogA1, r, glibc::kLogA2, fused);
  y = mul_add(glibc::kLogA0, r2, y, fused);
  y = mul_add(y, r2, y0 + r, fused);
  return static_cast<float>(y);
}

RuntimeMath identify_runtime_math() {
  return {identify(runtime_expf, model_expf, kExpProbes, sizeof kExpProbes / sizeof *kExpProbes),
          identify(runtime_logf, model_logf, kLogProbes, sizeof kLogProbes / sizeof *kLogProbes)};
}

RuntimeMath runtime_math() {
  uint8_t s = g_math.load(std::memory_order_acquire);
  if (s == 0) {
    const RuntimeMath m = identify_runtime_math();
    s = static_cast<uint8_t>(kKnown | static_cast<uint8_t>(m.expf) |
                             static_cast<uint8_t>(m.logf) << 2);
    g_math.store(s, std::memory_order_release);
  }
  return {static_cast<MathVariant>(s & 3), static_cast<MathVariant>((s >> 2) & 3)};
}

}  // namespace qel
