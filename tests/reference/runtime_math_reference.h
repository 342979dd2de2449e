// glibc's single-precision expf and logf (2.28 and later) written out plainly,
// in both variants of its x86-64 build (with and without fused
// multiply-adds), on their common path; and which of them this process's
// runtime is, over a sample of inputs. The benchmarks use it to say whether
// the library's vector exponential and logarithm are in use.
#pragma once

#include <math.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ref {

enum class GlibcVariant { kNone, kPlain, kFused };

inline double glibc_mul_add(double a, double b, double c, bool fused) {
  return fused ? std::fma(a, b, c) : a * b + c;
}

// |x| < 88 only.
inline float glibc_expf(float x, bool fused) {
  static const uint64_t table[32] = {
      0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
      0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
      0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
      0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
      0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
      0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
      0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
      0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
  };
  const double inv_ln2_n = 0x1.71547652b82fep+0 * 32, shift = 0x1.8p52;
  const double xd = x;
  double kd = glibc_mul_add(inv_ln2_n, xd, shift, fused);
  uint64_t ki;
  std::memcpy(&ki, &kd, sizeof ki);
  kd -= shift;
  const double r = glibc_mul_add(inv_ln2_n, xd, -kd, fused);
  const uint64_t t = table[ki % 32] + (ki << 47);
  double s;
  std::memcpy(&s, &t, sizeof s);
  const double z = glibc_mul_add(0x1.c6af84b912394p-5 / 32 / 32 / 32, r,
                                 0x1.ebfce50fac4f3p-3 / 32 / 32, fused);
  double y = glibc_mul_add(0x1.62e42ff0c52d6p-1 / 32, r, 1.0, fused);
  y = glibc_mul_add(z, r * r, y, fused);
  return static_cast<float>(y * s);
}

// Normal x > 0 only.
inline float glibc_logf(float x, bool fused) {
  static const double invc[16] = {
      0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0, 0x1.49539f0f010bp+0,  0x1.3c995b0b80385p+0,
      0x1.30d190c8864a5p+0, 0x1.25e227b0b8eap+0,  0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
      0x1.0953f419900a7p+0, 0x1p+0,               0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aap-1,
      0x1.b2036576afce6p-1, 0x1.9c2d163a1aa2dp-1, 0x1.886e6037841edp-1, 0x1.767dcf5534862p-1,
  };
  static const double logc[16] = {
      -0x1.57bf7808caadep-2, -0x1.2bef0a7c06ddbp-2, -0x1.01eae7f513a67p-2, -0x1.b31d8a68224e9p-3,
      -0x1.6574f0ac07758p-3, -0x1.1aa2bc79c81p-3,   -0x1.a4e76ce8c0e5ep-4, -0x1.1973c5a611cccp-4,
      -0x1.252f438e10c1ep-5, 0x0p+0,                0x1.aa5aa5df25984p-5,  0x1.c5e53aa362eb4p-4,
      0x1.526e57720db08p-3,  0x1.bc2860d22477p-3,   0x1.1058bc8a07ee1p-2,  0x1.4043057b6ee09p-2,
  };
  uint32_t ix;
  std::memcpy(&ix, &x, sizeof ix);
  const uint32_t tmp = ix - 0x3f330000u;
  const int i = static_cast<int>((tmp >> 19) % 16);
  const int k = static_cast<int32_t>(tmp) >> 23;
  const uint32_t iz = ix - (tmp & 0xff800000u);
  float zf;
  std::memcpy(&zf, &iz, sizeof zf);
  const double z = zf;
  const double r = glibc_mul_add(z, invc[i], -1.0, fused);
  const double y0 = glibc_mul_add(static_cast<double>(k), 0x1.62e42fefa39efp-1, logc[i], fused);
  const double r2 = r * r;
  double y = glibc_mul_add(0x1.5575b0be00b6ap-2, r, -0x1.ffffef20a4123p-2, fused);
  y = glibc_mul_add(-0x1.00ea348b88334p-2, r2, y, fused);
  y = glibc_mul_add(y, r2, y0 + r, fused);
  return static_cast<float>(y);
}

// The variant whose bits the runtime's function gives on every input of a
// sample of its common path (2^20 evenly spread bit patterns, and the two
// expf inputs where the variants differ), or none.
inline GlibcVariant glibc_variant_of(float (*runtime)(float), float (*model)(float, bool),
                                     bool exp) {
  const auto matches = [&](bool fused) {
    const auto same = [&](uint32_t bits) {
      float x;
      std::memcpy(&x, &bits, sizeof x);
      const bool common =
          exp ? ((bits >> 20) & 0x7ff) < 0x42b : bits - 0x00800000u < 0x7f000000u;
      if (!common) return true;
      const float a = runtime(x), b = model(x, fused);
      return std::memcmp(&a, &b, sizeof a) == 0;
    };
    for (uint32_t bits : {0xc27c65d9u, 0x4202422fu}) {
      if (!same(bits)) return false;
    }
    for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 4096 + 1) {
      if (!same(static_cast<uint32_t>(b))) return false;
    }
    return true;
  };
  if (matches(true)) return GlibcVariant::kFused;
  if (matches(false)) return GlibcVariant::kPlain;
  return GlibcVariant::kNone;
}

inline GlibcVariant runtime_expf_variant() {
  return glibc_variant_of([](float x) { return ::expf(x); }, glibc_expf, true);
}
inline GlibcVariant runtime_logf_variant() {
  return glibc_variant_of([](float x) { return ::logf(x); }, glibc_logf, false);
}

// Whether the library runs its vector expf (exp) or logf in this process:
// the same facts it decides from, found again here (it offers no query). Its
// level has vector routines unless QEL_NATIVE_ISA is "scalar" or the
// processor lacks AVX2 and FMA, and it uses them where the runtime is one of
// the variants.
inline bool library_vector_math(bool exp) {
  const char* cap = std::getenv("QEL_NATIVE_ISA");
  if (cap != nullptr && std::strcmp(cap, "scalar") == 0) return false;
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return false;
  return (exp ? runtime_expf_variant() : runtime_logf_variant()) != GlibcVariant::kNone;
}

}  // namespace ref
