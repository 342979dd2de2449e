// Running a row-slice kernel over all rows of one product, serially or in
// row chunks on a pool.
#pragma once

#include <cstdint>

#include "pool/parallel.h"

namespace qel {

// kernel(first, end) over rows [0, rows): on the calling thread when T < 2 or
// there is one row, otherwise one parallel loop over the row chunks.
template <class Kernel>
void run_rows(uint64_t rows, uint64_t threads, const Kernel& kernel) {
  if (threads < 2 || rows == 1) {
    kernel(uint64_t{0}, rows);
    return;
  }
  const RowChunks chunks = row_chunks(rows, threads);
  parallel_for(threads, chunks.count, [&](uint64_t i) {
    const uint64_t first = chunks.first(i);
    const uint64_t end = first + chunks.rows_per_chunk < rows ? first + chunks.rows_per_chunk : rows;
    kernel(first, end);
  });
}

}  // namespace qel
