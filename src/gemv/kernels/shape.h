// What the bf16, MXFP4 and P12 row-slice kernels share outside any level:
// the product's vectors and outputs, and the shape a level's skeleton cuts
// the work into (tests read it to straddle every edge).
#pragma once

#include <cstdint>

namespace qel {

// The vectors and outputs of one product: x holds `batch` vectors of `cols`
// f32, y receives `batch` vectors of `rows` f32 (rows is also their stride).
struct RowsIo {
  const float* x;
  float* y;
  uint64_t rows;
  uint64_t cols;
  uint64_t batch;
  uint64_t call;  // the product's call (unique_call_id), 0 when none is known
};

// How a batch of more than one vector is cut: tiles of `rows` rows, passes
// of `pass` vectors held in registers at once. A kernel has a few, by batch
// size: the first whose `vectors` the batch does not exceed is taken, and
// the last serves any batch.
struct GroupShape {
  uint64_t vectors;
  int rows;
  int pass;
};
inline constexpr uint64_t kMaxGroupShapes = 6;

// How a level's kernels cut rows, vectors and columns. The arithmetic never
// depends on it: column k goes to lane k mod 16 by fused multiply-add in
// increasing k and the 16 lanes are summed by one fixed tree, whatever the
// cut. The edges are where a kernel switches paths.
struct RowSliceShape {
  uint64_t one_vector_rows;  // rows decoded together for a single vector
  GroupShape groups[kMaxGroupShapes];  // the group shapes, by batch size
  uint64_t group_shapes;     // how many of them there are
  uint64_t group_vectors;    // vectors sharing one read of the weights
  uint64_t block_columns;    // columns per block when a group needs several passes
  uint64_t step_columns;     // columns one weight decode yields
  uint64_t arranged_floats;  // most input floats rearranged once per call into a buffer
};

// Every output the products write that is a NaN is this one quiet NaN,
// whichever operands made it, so NaN outputs agree at every level and
// thread count.
inline constexpr uint32_t kCanonicalNaNBits = 0x7FC00000u;

}  // namespace qel
