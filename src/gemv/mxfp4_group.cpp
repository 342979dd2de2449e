// qel_gemv_mxfp4_group and qel_gemv_mxfp4_ggml_group: several MXFP4 products
// of one block layout in one call, every one checked before any is
// computed, their rows run as one parallel loop.
#include "frame/guard.h"
#include "frame/memory.h"
#include "frame/status.h"
#include "gemv/group.h"
#include "gemv/mxfp4_checks.h"
#include "qel_native.h"

using namespace qel;

namespace {

// The checks after the array pointers, product by product, then the work.
// `scales` is null for the ggml layout.
int32_t mxfp4_group(uint64_t count, const uint8_t* const* weights,
                    const uint8_t* const* scales, const uint64_t* rows, const uint64_t* cols,
                    const float* const* x, const uint64_t* batch, float* const* y,
                    uint64_t threads) {
  // An empty group is an error, not a successful no-op, and is refused before any per-product
  // array is read.
  if (count == 0) return kInvalidArgument;
  // The null scales array is what selects the layout, so a native call must never arrive here
  // without one.
  const Mxfp4Layout layout = scales != nullptr ? Mxfp4Layout::kNative : Mxfp4Layout::kGgml;
  Scratch<Mxfp4Product> products(count);
  const uint64_t call = unique_call_id();
  uint64_t total_rows = 0;
  // No kernel runs inside this loop, so a bad product at any index returns with every y still
  // unwritten. Products are checked in order and the first failure decides the status: a bad size
  // in product 0 gives kInvalidArgument even if product 1 has a null pointer.
  for (uint64_t j = 0; j < count; ++j) {
    if (weights[j] == nullptr || x[j] == nullptr) return kNullPointer;
    if (scales != nullptr && scales[j] == nullptr) return kNullPointer;
    if (y[j] == nullptr) return kNullPointer;
    // Each size is read from the caller's arrays once, so the values checked are the ones stored
    // in the product and added to the total.
    const uint64_t n = rows[j], k = cols[j], b = batch[j];
    if (mxfp4_product_invalid(n, k, b, x[j], y[j])) return kInvalidArgument;
    // Unsigned addition wraps, so a sum smaller than the old total means overflow. With total_rows
    // at 2^64 - 2 and n = 3, the sum is 1 and the group is refused.
    if (total_rows + n < total_rows) return kInvalidArgument;  // wraps past 2^64
    total_rows += n;
    products[j] = Mxfp4Product{x[j], y[j], n, k, b, weights[j],
                               scales != nullptr ? scales[j] : nullptr, layout, call};
  }
  const Mxfp4RowsKernel kernel = mxfp4_kernel(isa_level());
  uint64_t t;
  if (!resolve_threads(threads, &t)) return kInvalidArgument;

  // The loop covers the rows of all products together, and the callback receives the product a
  // range belongs to along with the range. All products share one kernel, since layout travels in
  // each product.
  run_group(products.data(), count, total_rows, t,
            [&](const Mxfp4Product& p, uint64_t first, uint64_t end) { kernel(p, first, end); });
  return kOk;
}

}  // namespace

extern "C" QEL_API int32_t qel_gemv_mxfp4_group(uint64_t count, const uint8_t* const* weights,
                                                const uint8_t* const* scales,
                                                const uint64_t* rows, const uint64_t* cols,
                                                const float* const* x, const uint64_t* batch,
                                                float* const* y, uint64_t threads) {
  return guarded([&]() -> int32_t {
    if (weights == nullptr) return kNullPointer;
    // A null scales must be stopped here: passed on, it would make the shared function treat
    // native weights as ggml blocks.
    if (scales == nullptr || rows == nullptr || cols == nullptr || x == nullptr ||
        batch == nullptr || y == nullptr) {
      return kNullPointer;
    }
    return mxfp4_group(count, weights, scales, rows, cols, x, batch, y, threads);
  });
}

extern "C" QEL_API int32_t qel_gemv_mxfp4_ggml_group(uint64_t count,
                                                     const uint8_t* const* weights,
                                                     const uint64_t* rows, const uint64_t* cols,
                                                     const float* const* x,
                                                     const uint64_t* batch, float* const* y,
                                                     uint64_t threads) {
  return guarded([&]() -> int32_t {
    if (weights == nullptr || rows == nullptr || cols == nullptr || x == nullptr ||
        batch == nullptr || y == nullptr) {
      return kNullPointer;
    }
    // The null scales argument selects the ggml layout and skips the per-product scale checks.
    return mxfp4_group(count, weights, nullptr, rows, cols, x, batch, y, threads);
  });
}
