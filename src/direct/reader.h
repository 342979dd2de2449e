// The range reader: copies one planned byte range of an open file into the
// caller's buffer with several readers.
//
// Readers share only the run state: an atomic counter that hands out piece
// numbers first come, first served (each piece is read by exactly one reader,
// and pieces never overlap in the destination) and an atomic status that
// keeps the first error. When the range offset, the range length and the
// destination address are all multiples of 4096, each piece is read straight
// into the destination. Otherwise each piece is read into the reader thread's
// own 4096-aligned bounce buffer and the wanted bytes are copied out.
//
// A reader stops taking pieces once any error is recorded; the pieces already
// in flight finish. After an error the destination range is unspecified for
// the host: in bounce mode a piece is copied out only when its read covered
// every byte wanted from it, but in direct mode the piece that ran into an
// early end of the data holds what the read delivered, and past that end
// whatever the system wrote (a direct read fills whole sectors). Nothing
// outside the range is ever written.
#pragma once

#include <atomic>
#include <cstdint>

#include "direct/plan.h"
#include "platform/file.h"
#include "pool/pool.h"

namespace qel {

// Where pieces come from: the open file, or a stand-in in tests. `read`
// behaves as platform::read_at: bytes read (> 0), 0 at the end of data, or a
// negative value on failure.
struct PieceSource {
  int64_t (*read)(const void* ctx, uint64_t pos, void* dst, uint32_t len);
  const void* ctx;
};

// Reads from `file`, which must outlive every use of the source.
PieceSource file_source(const platform::File& file);

// Copies bytes [plan.offset, plan.end) of the source to dst and returns kOk,
// kIoFailure (a read failed, or a bounce buffer could not be had),
// kPastEndOfFile (the data ended before a piece's wanted bytes) or
// kInternalFailure (a failure inside a reader). The range must be non-empty
// and, as far as the caller knows, inside the file.
//
// With two or more workers the readers run as a loop of `workers` items on
// the dedicated pool of workers - 1 threads (so at most workers - 1 read at
// once, and the calling thread sleeps); with one worker, or when no such
// pool can be had, the calling thread starts workers - 1 threads and reads
// beside them.
int32_t read_range(PieceSource source, const ReadPlan& plan, void* dst);

// The run state of one call, shared by its readers.
class RangeRun {
 public:
  RangeRun(PieceSource source, const ReadPlan& plan, void* dst);

  // One reader: takes pieces until none is left or an error is recorded.
  // Its own failure barrier turns anything raised into kInternalFailure.
  void reader_loop() noexcept;

  // Keeps `code` unless an earlier error was recorded.
  void record(int32_t code) noexcept;

  int32_t status() const { return status_.load(std::memory_order_acquire); }
  bool direct() const { return direct_; }
  const ReadPlan& plan() const { return plan_; }

 private:
  void take_pieces();

  const PieceSource source_;
  const ReadPlan plan_;
  uint8_t* const dst_;
  const bool direct_;
  std::atomic<uint64_t> next_piece_{0};
  std::atomic<int32_t> status_{0};
};

// The two ways of running the readers, as read_range chooses them; separate
// so that each can be exercised on its own.
int32_t run_readers_on_pool(RangeRun& run, Pool& pool);
// Raises the failure (after every started thread has ended) when a thread
// cannot be started.
int32_t run_readers_on_threads(RangeRun& run);

// Capacity of the calling thread's bounce buffer: 0 until it first reads in
// bounce mode, then the largest buffer size it has needed.
uint64_t bounce_capacity();

}  // namespace qel
