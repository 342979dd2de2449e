// The bf16 row-slice kernel, one per instruction-set level.
#pragma once

#include <cstdint>

#include "gemv/kernels/shape.h"

namespace qel {

// One product y = W x for `batch` vectors: W is rows x cols bf16, row-major.
struct Bf16Product {
  const uint16_t* weights;
  uint64_t rows;  // N, also the stride between output vectors
  uint64_t cols;  // K
  const float* x;
  uint64_t batch;
  float* y;
  // The call it belongs to (unique_call_id), 0 when there is none: the row
  // chunks of one call that a thread runs in turn share the inputs it
  // arranged for the first of them.
  uint64_t call;
};

// Computes y[b * rows + n] for every vector b and every row n in
// [first, end); touches no other element of y. Column k goes to lane k mod 16
// by fused multiply-add in increasing k, the 16 lanes are summed by one fixed
// pairwise tree, so every level gives the same bits.
using Bf16RowsKernel = void (*)(const Bf16Product&, uint64_t first, uint64_t end);

// bf16_shape(): how the level's kernel cuts the work, for tests.
namespace avx512 {
void bf16_rows(const Bf16Product& p, uint64_t first, uint64_t end);
RowSliceShape bf16_shape();
}  // namespace avx512
namespace avx2 {
void bf16_rows(const Bf16Product& p, uint64_t first, uint64_t end);
RowSliceShape bf16_shape();
}  // namespace avx2
namespace portable {
void bf16_rows(const Bf16Product& p, uint64_t first, uint64_t end);
RowSliceShape bf16_shape();
}  // namespace portable

}  // namespace qel
