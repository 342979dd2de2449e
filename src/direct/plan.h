// The read plan: how a byte range of a file is cut into 4096-aligned pieces
// and how many readers take them.
//
// Unbuffered reads start at a multiple of 4096, ask for a multiple of 4096
// bytes and land at a 4096-aligned address. The plan widens the range to
// 4096 boundaries and cuts the widened span into pieces of `chunk` bytes (a
// multiple of 4096; only the last piece may be shorter, and it still ends on
// a 4096 boundary), so every read the range reader issues keeps all three
// aligned by construction.
#pragma once

#include <cstdint>

namespace qel {

inline constexpr uint64_t kSector = 4096;
inline constexpr uint64_t kDefaultPiece = uint64_t{16} << 20;  // 16 MiB
// The largest piece: one read request always fits in 32 bits.
inline constexpr uint64_t kMaxPiece = uint64_t{256} << 20;
inline constexpr uint64_t kDefaultReaders = 4;
inline constexpr uint64_t kMaxReaders = 32;
// Range ends above this are refused, so rounding the end up to the next
// multiple of 4096 never wraps.
inline constexpr uint64_t kMaxRangeEnd = UINT64_MAX - (kSector - 1);  // 2^64 - 4096

// True when offset + len wraps around 64 bits or ends above 2^64 - 4096.
inline bool range_end_invalid(uint64_t offset, uint64_t len) {
  return len > kMaxRangeEnd || offset > kMaxRangeEnd - len;
}

struct ReadPlan {
  uint64_t offset;         // first byte wanted
  uint64_t end;            // one past the last byte wanted
  uint64_t aligned_start;  // offset rounded down to 4096
  uint64_t aligned_end;    // end rounded up to 4096
  uint64_t chunk;          // piece size, a multiple of 4096 in [4096, 256 MiB]
  uint64_t pieces;         // ceil((aligned_end - aligned_start) / chunk)
  uint64_t workers;        // readers: min(pieces, reader-count hint)
  uint64_t buffer_size;    // what a bounce buffer must hold: min(span, chunk)

  uint64_t piece_start(uint64_t k) const { return aligned_start + k * chunk; }
  uint64_t piece_length(uint64_t k) const {
    const uint64_t start = piece_start(k);
    return aligned_end - start < chunk ? aligned_end - start : chunk;
  }
};

// The plan of a non-empty range whose end passed range_end_invalid.
// `chunk`: 0 means 16 MiB; otherwise capped at 256 MiB and rounded up to a
// multiple of 4096. `threads`: 0 means 4 readers; above 32 means 32.
ReadPlan read_plan(uint64_t offset, uint64_t len, uint64_t chunk, uint64_t threads);

}  // namespace qel
