/*
 * Computes the whole plan by integer arithmetic alone, without touching a file, and relies on the
 * caller having checked the range end first.
 */
#include "direct/plan.h"

namespace qel {

ReadPlan read_plan(uint64_t offset, uint64_t len, uint64_t chunk, uint64_t threads) {
  ReadPlan p;
  p.offset = offset;
  p.end = offset + len;
  p.aligned_start = offset & ~(kSector - 1);
  p.aligned_end = (p.end + (kSector - 1)) & ~(kSector - 1);

  if (chunk == 0) {
    p.chunk = kDefaultPiece;
  } else {
    // Capped before rounding, so the rounding cannot wrap; capped again
    // after it (1 ... 4096 give 4096).
    uint64_t c = chunk < kMaxPiece ? chunk : kMaxPiece;
    c = (c + (kSector - 1)) & ~(kSector - 1);
    p.chunk = c < kMaxPiece ? c : kMaxPiece;
  }

  // Offset 5000, length 10000 and chunk 8192 widen to 4096 ... 16384: a span of 12288 bytes, so
  // two pieces, the last of 4096.
  const uint64_t span = p.aligned_end - p.aligned_start;
  p.pieces = span / p.chunk + (span % p.chunk != 0 ? 1 : 0);
  const uint64_t readers = threads == 0 ? kDefaultReaders : threads < kMaxReaders ? threads : kMaxReaders;
  p.workers = p.pieces < readers ? p.pieces : readers;
  p.buffer_size = span < p.chunk ? span : p.chunk;
  return p;
}

}  // namespace qel
