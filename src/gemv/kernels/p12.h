// The P12 row-slice kernel, one per instruction-set level.
//
// P12 keeps a bf16 matrix in 12 bits per weight. Weights are addressed by
// their flat position p = n * cols + k. The low byte of weight p is
// low_bytes[p]; its high byte is high_table[code(p)], where code(p) is the low
// nibble of codes[p / 2] for even p and the high nibble for odd p, unless p
// is listed in exc_pos, in which case it is the matching exc_high entry.
// The weight is the f32 with bits high << 24 | low << 16.
#pragma once

#include <cstdint>

#include "gemv/kernels/shape.h"

namespace qel {

// One product y = W x for `batch` vectors, W a rows x cols P12 matrix.
// The exception list must already be checked: strictly increasing, every
// entry in [0, rows * cols).
struct P12Product {
  const uint8_t* low_bytes;   // rows * cols
  const uint8_t* codes;       // ceil(rows * cols / 2)
  const uint8_t* high_table;  // 16
  const int32_t* exc_pos;     // n_exc, may be null when n_exc is 0
  const uint8_t* exc_high;    // n_exc, may be null when n_exc is 0
  uint64_t n_exc;
  const float* x;
  float* y;
  uint64_t rows;  // N, also the stride between output vectors
  uint64_t cols;  // K
  uint64_t batch;
  uint64_t call;  // as in Bf16Product
};

// Computes y[b * rows + n] for every vector b and every row n in
// [first, end); touches no other element of y. The weights of a 4-row tile
// are decoded once per group of up to 8 vectors and accumulated exactly like
// the bf16 product: column k into lane k mod 16 by fused multiply-add in
// increasing k, the 16 lanes summed by one fixed pairwise tree. So every
// level gives the bf16 product's bits.
using P12RowsKernel = void (*)(const P12Product&, uint64_t first, uint64_t end);

// p12_shape(): how the level's kernel cuts the work, for tests.
namespace avx512 {
void p12_rows(const P12Product& p, uint64_t first, uint64_t end);
RowSliceShape p12_shape();
}  // namespace avx512
namespace avx2 {
void p12_rows(const P12Product& p, uint64_t first, uint64_t end);
RowSliceShape p12_shape();
}  // namespace avx2
namespace portable {
void p12_rows(const P12Product& p, uint64_t first, uint64_t end);
RowSliceShape p12_shape();
}  // namespace portable

}  // namespace qel
