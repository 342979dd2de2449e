// The C runtime's single-precision exponential and logarithm, many at a time.
//
// Attention weights and the sampler's noise are defined by the C runtime's
// expf and logf, not by any approximation of ours, so a vector routine may
// stand in for them only where it gives the runtime's bits for every input.
// glibc (2.28 on) computes both in a short fixed sequence of double
// operations with small tables, and its x86-64 build runs one of two
// variants, picked by the processor: one compiled with fused multiply-adds
// (on processors with AVX2 and FMA), one without. The two differ in the last
// bit for some inputs. math/kernels/ holds both variants as vector routines
// at the AVX2 and AVX-512 levels.
//
// Which variant, if any, this process's expf and logf are is found once, at
// first use, by comparing them with a plain model of each variant on inputs
// that tell the variants apart (runtime_math.cpp). Where neither matches
// (another C runtime, the Windows build) the batches call the runtime element
// by element, so the results are the runtime's everywhere and fast where the
// runtime is known.
#pragma once

#include <cstdint>

namespace qel {

// How a batch computes: kRuntime calls the C runtime once per element; the
// others are the vector routine of that glibc variant.
enum class MathVariant : uint8_t {
  kRuntime = 0,
  kPlain = 1,  // separate multiplies and adds
  kFused = 2,  // the build with fused multiply-adds
};

struct RuntimeMath {
  MathVariant expf;
  MathVariant logf;
};

// This process's answer, found on the first call and kept.
RuntimeMath runtime_math();

// The check itself, run afresh (for tests).
RuntimeMath identify_runtime_math();

// Plain models of the two glibc variants, one element at a time, for
// inputs on their common path (expf: |x| < 88; logf: normal x > 0; other
// inputs return the runtime's value). kRuntime calls the runtime.
float model_expf(float x, MathVariant variant);
float model_logf(float x, MathVariant variant);

// The runtime's value of each element in place, by `variant` (only the
// variant runtime_math() names gives the runtime's bits). One
// implementation per level; the portable one always calls the runtime.
namespace avx512 {
void expf_in_place(float* x, uint64_t n, MathVariant variant);
void logf_in_place(float* x, uint64_t n, MathVariant variant);
}  // namespace avx512
namespace avx2 {
void expf_in_place(float* x, uint64_t n, MathVariant variant);
void logf_in_place(float* x, uint64_t n, MathVariant variant);
}  // namespace avx2
namespace portable {
void expf_in_place(float* x, uint64_t n, MathVariant variant);
void logf_in_place(float* x, uint64_t n, MathVariant variant);
}  // namespace portable

}  // namespace qel
