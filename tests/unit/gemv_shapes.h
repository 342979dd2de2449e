// Shapes around every edge where a level's row-slice kernel switches paths,
// read from the kernel's own cut of the work, so that retuning the cut keeps
// the tests straddling its edges.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "gemv/kernels/shape.h"

namespace qel_test {

// n - step, n and n + step for every edge n (those above 0), sorted and
// without repeats.
inline std::vector<uint64_t> around(const std::vector<uint64_t>& edges, uint64_t step = 1) {
  std::vector<uint64_t> v;
  for (uint64_t e : edges) {
    if (e > step) v.push_back(e - step);
    v.push_back(e);
    v.push_back(e + step);
  }
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  v.erase(std::remove(v.begin(), v.end(), uint64_t{0}), v.end());
  return v;
}

// Rows: one-vector tiles, the four-row tiles after them, the tiles of every
// group shape, single rows.
inline std::vector<uint64_t> rows_around(const qel::RowSliceShape& s) {
  std::vector<uint64_t> edges{1, 4, s.one_vector_rows, s.one_vector_rows + 4};
  for (uint64_t i = 0; i < s.group_shapes; ++i) {
    const auto rows = static_cast<uint64_t>(s.groups[i].rows);
    edges.insert(edges.end(), {rows, 2 * rows});
  }
  return around(edges);
}

// Vectors: one, a pass of every group shape, the largest batch of each shape
// but the last, a group, two groups.
inline std::vector<uint64_t> batch_around(const qel::RowSliceShape& s) {
  std::vector<uint64_t> edges{1, s.group_vectors, 2 * s.group_vectors};
  for (uint64_t i = 0; i < s.group_shapes; ++i) {
    edges.push_back(static_cast<uint64_t>(s.groups[i].pass));
    if (i + 1 < s.group_shapes) edges.push_back(s.groups[i].vectors);
  }
  return around(edges);
}

// Columns in steps of `multiple` (32 for MXFP4): runs of 16, one decode, a
// block, past a block.
inline std::vector<uint64_t> cols_around(const qel::RowSliceShape& s, uint64_t multiple = 1) {
  std::vector<uint64_t> v;
  for (uint64_t c : around({16, s.step_columns, 2 * s.step_columns, s.block_columns,
                            s.block_columns + s.step_columns},
                           multiple)) {
    if (c % multiple == 0) v.push_back(c);
  }
  return v;
}

}  // namespace qel_test
