// What the compute exports share to go parallel: the threads argument, the
// global and dedicated pools, and the row chunk rule.
#pragma once

#include <cstdint>
#include <memory>

#include "pool/pool.h"

namespace qel {

// D: the workers of the global pool, one per logical processor this process
// may use. The first read builds the global pool; a failure to start it is
// raised (and retried by the next reader).
uint64_t default_pool_size();
Pool& global_pool();

// The dedicated pool of exactly `workers` threads named
// "qel-gemv-<workers>-<i>", built on the first request under the pool-table
// mutex and kept for the life of the process; null when it cannot be built.
std::shared_ptr<Pool> dedicated_pool(uint64_t workers);

// The threads argument: 0 means D (1 if D were 0), 1 to 1024 are taken as
// they are, anything larger is rejected (returns false). With
// `read_default_first` (the row products and the delta step) D is read before
// the test, so the first call of the process builds the global pool even
// when it then fails it; otherwise D is read only when `threads` is 0.
bool resolve_threads(uint64_t threads, uint64_t* resolved, bool read_default_first = true);

// Where a loop of T workers runs: the global pool when T = D, otherwise the
// dedicated pool of T workers, or the global pool when that cannot be had.
std::shared_ptr<Pool> pool_for(uint64_t threads);

// Runs body(i) for i in [0, n) on the pool for T, the caller sleeping until
// all have finished. A failure of an item is raised again here.
template <class F>
void parallel_for(uint64_t threads, uint64_t n, const F& body) {
  pool_for(threads)->run(n, body);
}

// Rows are cut into chunks of max(4, ceil(N / (4T))) rows: about four chunks
// per worker, and none but the last shorter than one 4-row tile.
struct RowChunks {
  uint64_t rows_per_chunk;
  uint64_t count;
  uint64_t first(uint64_t i) const { return i * rows_per_chunk; }
};
RowChunks row_chunks(uint64_t rows, uint64_t threads);

}  // namespace qel
