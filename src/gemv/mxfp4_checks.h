// What the MXFP4 exports share: the size and alignment checks of one product
// and the kernel of the process's level.
#pragma once

#include <cstdint>

#include "frame/checks.h"
#include "frame/isa.h"
#include "gemv/kernels/mxfp4.h"
#include "isa/dispatch.h"

namespace qel {

// cols a multiple of 32 (so 0 passes here and fails as a zero count), no
// zero count, every element count below 2^61, x and y 4-byte aligned. The
// weight and scale arrays are read byte by byte and need no alignment.
inline bool mxfp4_product_invalid(uint64_t rows, uint64_t cols, uint64_t batch, const float* x,
                                  const float* y) {
  return cols % 32 != 0 || rows == 0 || cols == 0 || batch == 0 ||
         product_too_large(rows, cols) || product_too_large(batch, cols) ||
         product_too_large(batch, rows) || misaligned4(y) || misaligned4(x);
}

inline Mxfp4RowsKernel mxfp4_kernel(IsaLevel level) {
  return by_level<Mxfp4RowsKernel>(level, avx512::mxfp4_rows, avx2::mxfp4_rows,
                                   portable::mxfp4_rows);
}

}  // namespace qel
