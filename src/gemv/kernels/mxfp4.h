// The MXFP4 row-slice kernel, one per instruction-set level, and the block
// decoder it is built on.
#pragma once

#include <cstdint>

#include "gemv/kernels/shape.h"

namespace qel {

// Where the bytes of a block lie: codes and scales in two arrays (native), or
// 17-byte blocks with the scale byte first (ggml).
enum class Mxfp4Layout : uint8_t { kNative = 0, kGgml = 1 };

// One product y = W x for `batch` vectors; W is rows x cols MXFP4 weights,
// cols a multiple of 32, 32 consecutive weights of a row to a block.
struct Mxfp4Product {
  const float* x;
  float* y;
  uint64_t rows;  // N, also the stride between output vectors
  uint64_t cols;  // K
  uint64_t batch;
  const uint8_t* weights;  // native: 16 code bytes per block; ggml: 17-byte blocks
  const uint8_t* scales;   // native: one scale byte per block; null for ggml
  Mxfp4Layout layout;
  uint64_t call;  // as in Bf16Product
};

// Computes y[b * rows + n] for every vector b and every row n in
// [first, end); touches no other element of y. The weights are decoded to
// f32 exactly, column k goes to lane k mod 16 by fused multiply-add in
// increasing k, and the 16 lanes are summed by one fixed pairwise tree, so
// every level and both layouts give the same bits.
using Mxfp4RowsKernel = void (*)(const Mxfp4Product&, uint64_t first, uint64_t end);

// The 32 weights of block `block` (counted from the start of the matrix) in
// element order, exactly as the kernel of the same level decodes them; with
// `arranged`, through the decoder the kernel uses for a single vector (it
// may deliver the native layout in a lane order of its own).
using Mxfp4DecodeBlock = void (*)(const Mxfp4Product&, uint64_t block, bool arranged,
                                  float* out);

namespace avx512 {
void mxfp4_rows(const Mxfp4Product& p, uint64_t first, uint64_t end);
RowSliceShape mxfp4_shape();
void mxfp4_decode_block(const Mxfp4Product& p, uint64_t block, bool arranged, float* out);
}  // namespace avx512
namespace avx2 {
void mxfp4_rows(const Mxfp4Product& p, uint64_t first, uint64_t end);
RowSliceShape mxfp4_shape();
void mxfp4_decode_block(const Mxfp4Product& p, uint64_t block, bool arranged, float* out);
}  // namespace avx2
namespace portable {
void mxfp4_rows(const Mxfp4Product& p, uint64_t first, uint64_t end);
RowSliceShape mxfp4_shape();
void mxfp4_decode_block(const Mxfp4Product& p, uint64_t block, bool arranged, float* out);
}  // namespace portable

}  // namespace qel
