// qel_gemv_p12_rows: one P12-packed matrix times a batch of f32 vectors.
#include "frame/checks.h"
#include "frame/guard.h"
#include "frame/memory.h"
#include "frame/status.h"
#include "gemv/kernels/p12.h"
#include "gemv/rows.h"
#include "isa/dispatch.h"
#include "qel_native.h"

using namespace qel;

namespace {

// The kernels walk the exception list with forward-only cursors found by
// bisection, so it must be strictly increasing from 0 and end below N x K.
// Read once, from the start, before any work.
bool exceptions_in_order(const int32_t* positions, uint64_t count, uint64_t weights) {
  // Starting at -1 lets position 0 pass while any negative position fails the first comparison, so
  // the unsigned cast only sees values of 0 or more. With 12 weights, the list 0, 5, 11 passes; 0,
  // 5, 5 fails on the repeat and 0, 12 on the bound.
  int64_t previous = -1;
  for (uint64_t i = 0; i < count; ++i) {
    const int64_t at = positions[i];
    if (at <= previous || static_cast<uint64_t>(at) >= weights) return false;
    previous = at;
  }
  return true;
}

}  // namespace

extern "C" QEL_API int32_t qel_gemv_p12_rows(const uint8_t* low_bytes, const uint8_t* codes,
                                             const uint8_t* high_table, const int32_t* exc_pos,
                                             const uint8_t* exc_high, uint64_t n_exc,
                                             uint64_t rows, uint64_t cols, const float* x,
                                             uint64_t batch, float* y, uint64_t threads) {
  return guarded([&]() -> int32_t {
    if (low_bytes == nullptr || codes == nullptr || high_table == nullptr || x == nullptr ||
        y == nullptr) {
      return kNullPointer;
    }
    // A matrix without exceptions may pass null for both exception arrays; they are required only
    // when n_exc is not 0.
    if (n_exc != 0 && (exc_pos == nullptr || exc_high == nullptr)) return kNullPointer;
    if (rows == 0 || cols == 0 || batch == 0) return kInvalidArgument;
    if (product_too_large(rows, cols) || product_too_large(batch, cols) ||
        product_too_large(batch, rows)) {
      return kInvalidArgument;
    }
    if (misaligned4(x) || misaligned4(y)) return kInvalidArgument;
    // Computed after the size checks, which bound rows x cols, so this multiplication does not
    // wrap and can serve as the limit for positions.
    const uint64_t weights = rows * cols;
    if (n_exc != 0) {
      // Distinct positions below `weights` cannot outnumber the weights, so a larger count is
      // refused before the list is read. Alignment is tested first too, because the scan reads
      // exc_pos as 32-bit integers.
      if (n_exc > weights || misaligned4(exc_pos)) return kInvalidArgument;
      if (!exceptions_in_order(exc_pos, n_exc, weights)) return kInvalidArgument;
    }
    const P12RowsKernel kernel =
        by_level<P12RowsKernel>(isa_level(), avx512::p12_rows, avx2::p12_rows, portable::p12_rows);
    uint64_t t;
    if (!resolve_threads(threads, &t)) return kInvalidArgument;

    // Built once after every check has passed; all row chunks read this one product and share its
    // call id.
    const P12Product product{low_bytes, codes, high_table, exc_pos, exc_high, n_exc,
                             x,         y,     rows,       cols,    batch,
                             unique_call_id()};
    run_rows(rows, t, [&](uint64_t first, uint64_t end) { kernel(product, first, end); });
    return kOk;
  });
}
