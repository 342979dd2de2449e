// qel_gemv_mxfp4_rows and qel_gemv_mxfp4_ggml_rows: one MXFP4 matrix, in the
// native or the ggml block layout, times a batch of f32 vectors.
#include "frame/guard.h"
#include "frame/memory.h"
#include "frame/status.h"
#include "gemv/mxfp4_checks.h"
#include "gemv/rows.h"
#include "qel_native.h"

using namespace qel;

namespace {

// The checks after the pointer tests, then the work.
int32_t mxfp4_rows(Mxfp4Product product, uint64_t threads) {
  // Sizes and alignment are settled first, so a refused product returns before a thread count is
  // resolved or a kernel runs. For example, cols = 48 fails here because 48 mod 32 is 16, while 64
  // passes.
  if (mxfp4_product_invalid(product.rows, product.cols, product.batch, product.x, product.y)) {
    return kInvalidArgument;
  }
  const Mxfp4RowsKernel kernel = mxfp4_kernel(isa_level());
  uint64_t t;
  if (!resolve_threads(threads, &t)) return kInvalidArgument;
  // Both exports pass 0 for this field. It is set once on the local copy, before the loop, so
  // every row chunk of the product carries the same id.
  product.call = unique_call_id();
  run_rows(product.rows, t, [&](uint64_t first, uint64_t end) { kernel(product, first, end); });
  return kOk;
}

}  // namespace

extern "C" QEL_API int32_t qel_gemv_mxfp4_rows(const uint8_t* weights, const uint8_t* scales,
                                               uint64_t rows, uint64_t cols, const float* x,
                                               uint64_t batch, float* y, uint64_t threads) {
  return guarded([&]() -> int32_t {
    // Null pointers are tested before any size, so a call with both a null pointer and bad sizes
    // returns kNullPointer.
    if (weights == nullptr || y == nullptr || x == nullptr || scales == nullptr) {
      return kNullPointer;
    }
    return mxfp4_rows({x, y, rows, cols, batch, weights, scales, Mxfp4Layout::kNative, 0},
                      threads);
  });
}

extern "C" QEL_API int32_t qel_gemv_mxfp4_ggml_rows(const uint8_t* weights, uint64_t rows,
                                                    uint64_t cols, const float* x,
                                                    uint64_t batch, float* y, uint64_t threads) {
  return guarded([&]() -> int32_t {
    if (weights == nullptr || y == nullptr || x == nullptr) return kNullPointer;
    // The null scales pointer goes with kGgml: this layout's export takes no separate scale array.
    return mxfp4_rows({x, y, rows, cols, batch, weights, nullptr, Mxfp4Layout::kGgml, 0}, threads);
  });
}
