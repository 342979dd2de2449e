// qel_gemv_bf16_group: several bf16 products in one call, every one checked
// before any is computed, their rows run as one parallel loop.
#include "frame/checks.h"
#include "frame/guard.h"
#include "frame/memory.h"
#include "frame/status.h"
#include "gemv/group.h"
#include "gemv/kernels/bf16.h"
#include "isa/dispatch.h"
#include "qel_native.h"

using namespace qel;

extern "C" QEL_API int32_t qel_gemv_bf16_group(uint64_t count, const uint16_t* const* weights,
                                               const uint64_t* rows, const uint64_t* cols,
                                               const float* const* x, const uint64_t* batch,
                                               float* const* y, uint64_t threads) {
  return guarded([&]() -> int32_t {
    if (weights == nullptr || rows == nullptr || cols == nullptr || x == nullptr ||
        batch == nullptr || y == nullptr) {
      return kNullPointer;
    }
    if (count == 0) return kInvalidArgument;
    // A count whose byte size does not fit throws here, and guarded turns that into
    // kInternalFailure.
    Scratch<Bf16Product> products(count);
    // All products of the group carry this one id, so it separates calls but not the products
    // within a call.
    const uint64_t call = unique_call_id();
    uint64_t total_rows = 0;
    // Product j passes every test before j + 1 is looked at, so the lowest bad index decides the
    // status. No kernel has run yet, so a failure leaves every y untouched.
    for (uint64_t j = 0; j < count; ++j) {
      if (weights[j] == nullptr || x[j] == nullptr || y[j] == nullptr) return kNullPointer;
      const uint64_t n = rows[j], k = cols[j], b = batch[j];
      if (n == 0 || k == 0 || b == 0) return kInvalidArgument;
      if (product_too_large(n, k) || product_too_large(b, k)) return kInvalidArgument;
      if (misaligned2(weights[j]) || misaligned4(y[j]) || misaligned4(x[j])) {
        return kInvalidArgument;
      }
      if (product_too_large(b, n)) return kInvalidArgument;
      // An unsigned sum that wraps comes out smaller than before. Since k is at least 1, each n is
      // below 2^61, so it takes nine or more products to get there.
      if (total_rows + n < total_rows) return kInvalidArgument;  // wraps past 2^64
      total_rows += n;
      products[j] = Bf16Product{weights[j], n, k, x[j], b, y[j], call};
    }
    const Bf16RowsKernel kernel = by_level<Bf16RowsKernel>(isa_level(), avx512::bf16_rows,
                                                           avx2::bf16_rows, portable::bf16_rows);
    uint64_t t;
    if (!resolve_threads(threads, &t)) return kInvalidArgument;

    // For example, products of 100 and 3 rows with t = 2 give chunks of max(4, ceil(103 / 8)) = 13
    // rows: seven whole tasks and one of 9 rows, then one of 3.
    run_group(products.data(), count, total_rows, t,
              [&](const Bf16Product& p, uint64_t first, uint64_t end) { kernel(p, first, end); });
    return kOk;
  });
}
