// qel_gemv_bf16_rows: one bf16 matrix times a batch of f32 vectors.
#include "frame/checks.h"
#include "frame/guard.h"
#include "frame/memory.h"
#include "frame/status.h"
#include "gemv/kernels/bf16.h"
#include "gemv/rows.h"
#include "isa/dispatch.h"
#include "qel_native.h"

using namespace qel;

extern "C" QEL_API int32_t qel_gemv_bf16_rows(const uint16_t* weights, uint64_t rows,
                                              uint64_t cols, const float* x, uint64_t batch,
                                              float* y, uint64_t threads) {
  return guarded([&]() -> int32_t {
    // Null pointers are tested first, so a null weights with zero rows returns kNullPointer, not
    // kInvalidArgument.
    if (weights == nullptr || x == nullptr || y == nullptr) return kNullPointer;
    if (rows == 0 || cols == 0 || batch == 0) return kInvalidArgument;
    // The limit itself is refused: 2^31 rows by 2^30 columns is exactly 2^61 elements and fails.
    if (product_too_large(rows, cols) || product_too_large(batch, cols) ||
        product_too_large(batch, rows)) {
      return kInvalidArgument;
    }
    if (misaligned2(weights) || misaligned4(y) || misaligned4(x)) return kInvalidArgument;
    const Bf16RowsKernel kernel =
        by_level<Bf16RowsKernel>(isa_level(), avx512::bf16_rows, avx2::bf16_rows,
                                 portable::bf16_rows);
    uint64_t t;
    if (!resolve_threads(threads, &t)) return kInvalidArgument;

    // A fresh id per call keeps a thread from reusing inputs it arranged for an earlier call,
    // whose x may have had the same address but other values.
    const Bf16Product product{weights, rows, cols, x, batch, y, unique_call_id()};
    // Chunks can run in parallel because the kernel writes only the y elements of its own rows.
    run_rows(rows, t, [&](uint64_t first, uint64_t end) { kernel(product, first, end); });
    return kOk;
  });
}
