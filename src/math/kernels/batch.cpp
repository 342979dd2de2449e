// The runtime's expf and logf over an array, in place, at one level: the
// vector routines of vector_math.h for the variant named, with the lanes
// off their common path given to the runtime; at the portable level, or for
// kRuntime, the runtime for every element.
#include <math.h>

#include <cstdint>
#include <cstring>

#include "math/runtime_math.h"

#if QEL_ISA_LEVEL <= 1
#include "math/kernels/vector_math.h"
#endif

namespace qel::QEL_ISA_NS {
namespace {

void expf_each(float* x, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) x[i] = ::expf(x[i]);
}
void logf_each(float* x, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) x[i] = ::logf(x[i]);
}

#if QEL_ISA_LEVEL <= 1

// One vector of each function at this level: kWidth lanes from p, results
// back to p, the lanes off the common path from the runtime.
#if QEL_ISA_LEVEL == 0
constexpr uint64_t kWidth = 16;
template <bool kFused>
struct ExpOp {
  vmath::ExpTable table;
  void operator()(float* p) const {
    const __m512 x = _mm512_loadu_ps(p);
    _mm512_storeu_ps(p, vmath::expf16<kFused>(x, table));
    fix(p, x, vmath::expf_off_path(x), ::expf);
  }
  template <class F>
  static void fix(float* p, __m512 x, uint32_t off, F f) {
    if (off == 0) return;
    float in[16];
    _mm512_storeu_ps(in, x);
    for (; off != 0; off &= off - 1) {
      const unsigned lane = static_cast<unsigned>(__builtin_ctz(off));
      p[lane] = f(in[lane]);
    }
  }
};
template <bool kFused>
struct LogOp {
  vmath::LogTable table;
  void operator()(float* p) const {
    const __m512 x = _mm512_loadu_ps(p);
    _mm512_storeu_ps(p, vmath::logf16<kFused>(x, table));
    ExpOp<kFused>::fix(p, x, vmath::logf_off_path(x), ::logf);
  }
};
#else
constexpr uint64_t kWidth = 8;
template <class F>
inline void fix(float* p, __m256 x, uint32_t off, F f) {
  if (off == 0) return;
  float in[8];
  _mm256_storeu_ps(in, x);
  for (; off != 0; off &= off - 1) {
    const unsigned lane = static_cast<unsigned>(__builtin_ctz(off));
    p[lane] = f(in[lane]);
  }
}
template <bool kFused>
struct ExpOp {
  void operator()(float* p) const {
    const __m256 x = _mm256_loadu_ps(p);
    _mm256_storeu_ps(p, vmath::expf8<kFused>(x));
    fix(p, x, vmath::expf_off_path(x), ::expf);
  }
};
template <bool kFused>
struct LogOp {
  void operator()(float* p) const {
    const __m256 x = _mm256_loadu_ps(p);
    _mm256_storeu_ps(p, vmath::logf8<kFused>(x));
    fix(p, x, vmath::logf_off_path(x), ::logf);
  }
};
#endif

// Whole vectors in place, the last few elements through a padded copy (1 is
// on the common path of both functions).
template <class Op>
void run(float* x, uint64_t n) {
  const Op op;
  uint64_t i = 0;
  for (; i + kWidth <= n; i += kWidth) op(x + i);
  if (i < n) {
    float tail[kWidth];
    for (uint64_t l = 0; l < kWidth; ++l) tail[l] = 1.0f;
    std::memcpy(tail, x + i, (n - i) * sizeof(float));
    op(tail);
    std::memcpy(x + i, tail, (n - i) * sizeof(float));
  }
}

#endif

}  // namespace

void expf_in_place(float* x, uint64_t n, MathVariant variant) {
#if QEL_ISA_LEVEL <= 1
  if (variant == MathVariant::kFused) return run<ExpOp<true>>(x, n);
  if (variant == MathVariant::kPlain) return run<ExpOp<false>>(x, n);
#else
  (void)variant;
#endif
  expf_each(x, n);
}

void logf_in_place(float* x, uint64_t n, MathVariant variant) {
#if QEL_ISA_LEVEL <= 1
  if (variant == MathVariant::kFused) return run<LogOp<true>>(x, n);
  if (variant == MathVariant::kPlain) return run<LogOp<false>>(x, n);
#else
  (void)variant;
#endif
  logf_each(x, n);
}

}  // namespace qel::QEL_ISA_NS
