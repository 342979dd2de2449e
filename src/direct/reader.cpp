#include "direct/reader.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "frame/status.h"
#include "platform/platform.h"
#include "pool/parallel.h"

namespace qel {
namespace {

// One per thread, reused by every call that reads on that thread, released
// when the thread ends (a per-thread value of the platform layer; see
// platform.h for why not a thread_local). Its capacity only grows: a smaller
// block is replaced by one of exactly the size asked for.
class BounceBuffer {
 public:
  BounceBuffer() = default;
  BounceBuffer(const BounceBuffer&) = delete;
  BounceBuffer& operator=(const BounceBuffer&) = delete;
  ~BounceBuffer() { drop(); }

  // A 4096-aligned block of at least `bytes`, or null when none can be had.
  uint8_t* reserve(uint64_t bytes) noexcept {
    if (capacity_ >= bytes) return data_;
    drop();
    data_ = static_cast<uint8_t*>(
        ::operator new(static_cast<size_t>(bytes), std::align_val_t{kSector}, std::nothrow));
    if (data_ != nullptr) capacity_ = bytes;
    return data_;
  }

  uint64_t capacity() const { return capacity_; }

 private:
  void drop() noexcept {
    if (data_ != nullptr) ::operator delete(data_, std::align_val_t{kSector});
    data_ = nullptr;
    capacity_ = 0;
  }

  uint8_t* data_ = nullptr;
  uint64_t capacity_ = 0;
};

const platform::ThreadSlot g_bounce_slot{
    [](void* buffer) { delete static_cast<BounceBuffer*>(buffer); }};

// The calling thread's buffer, made on its first use; null when it cannot
// be had.
BounceBuffer* this_thread_buffer() noexcept {
  if (void* held = platform::thread_value(g_bounce_slot)) return static_cast<BounceBuffer*>(held);
  auto* made = new (std::nothrow) BounceBuffer;
  if (made == nullptr) return nullptr;
  if (!platform::set_thread_value(g_bounce_slot, made)) {
    delete made;
    return nullptr;
  }
  return made;
}

bool all_aligned(const ReadPlan& plan, const void* dst) {
  const uint64_t bits = plan.offset | (plan.end - plan.offset) | reinterpret_cast<uintptr_t>(dst);
  return bits % kSector == 0;
}

int64_t read_file(const void* ctx, uint64_t pos, void* dst, uint32_t len) {
  return platform::read_at(*static_cast<const platform::File*>(ctx), pos, dst, len);
}

}  // namespace

PieceSource file_source(const platform::File& file) { return PieceSource{read_file, &file}; }

RangeRun::RangeRun(PieceSource source, const ReadPlan& plan, void* dst)
    : source_(source),
      plan_(plan),
      dst_(static_cast<uint8_t*>(dst)),
      direct_(all_aligned(plan, dst)) {}

void RangeRun::record(int32_t code) noexcept {
  int32_t expected = kOk;
  status_.compare_exchange_strong(expected, code, std::memory_order_acq_rel);
}

void RangeRun::reader_loop() noexcept {
  try {
    take_pieces();
  } catch (...) {
    record(kInternalFailure);
  }
}

void RangeRun::take_pieces() {
  const ReadPlan& p = plan_;
  for (;;) {
    if (status_.load(std::memory_order_relaxed) != kOk) return;
    const uint64_t k = next_piece_.fetch_add(1, std::memory_order_relaxed);
    if (k >= p.pieces) return;

    // The piece and the bytes wanted from it: [lo, hi) of the file, which
    // the read must cover up to hi.
    const uint64_t ps = p.piece_start(k);
    const uint64_t pl = p.piece_length(k);
    const uint64_t lo = p.offset > ps ? p.offset : ps;
    const uint64_t hi = p.end < ps + pl ? p.end : ps + pl;
    const uint64_t needed = hi > lo ? hi - ps : 0;

    uint8_t* target;
    if (direct_) {
      target = dst_ + (ps - p.offset);  // the range starts on a piece boundary here
    } else {
      BounceBuffer* const buffer = this_thread_buffer();
      target = buffer != nullptr ? buffer->reserve(p.buffer_size) : nullptr;
      if (target == nullptr) {
        record(kIoFailure);
        return;
      }
    }

    // ps, pl and the target are multiples of 4096, and the read goes on
    // only after a whole number of sectors, so every request stays aligned.
    // A read that ends inside a sector is the end of the file.
    uint64_t got = 0;
    for (;;) {
      const int64_t n = source_.read(source_.ctx, ps + got, target + got,
                                     static_cast<uint32_t>(pl - got));
      if (n < 0) {
        record(kIoFailure);
        return;
      }
      if (n == 0) break;
      got += static_cast<uint64_t>(n);
      if (got >= pl || got % kSector != 0) break;
    }

    if (got < needed) {
      record(kPastEndOfFile);
      return;
    }
    if (!direct_ && hi > lo) std::memcpy(dst_ + (lo - p.offset), target + (lo - ps), hi - lo);
  }
}

int32_t run_readers_on_pool(RangeRun& run, Pool& pool) {
  // The readers never raise: each loop keeps its own failures in the status.
  pool.run(run.plan().workers, [&run](uint64_t) { run.reader_loop(); });
  return run.status();
}

int32_t run_readers_on_threads(RangeRun& run) {
  const uint64_t extra = run.plan().workers - 1;
  std::vector<std::thread> threads;
  threads.reserve(extra);
  std::exception_ptr start_failure;
  try {
    for (uint64_t i = 0; i < extra; ++i) threads.emplace_back([&run] { run.reader_loop(); });
  } catch (...) {
    start_failure = std::current_exception();
    run.record(kInternalFailure);  // the started readers stop after their current piece
  }
  if (!start_failure) run.reader_loop();
  for (std::thread& t : threads) t.join();
  if (start_failure) std::rethrow_exception(start_failure);
  return run.status();
}

int32_t read_range(PieceSource source, const ReadPlan& plan, void* dst) {
  RangeRun run(source, plan, dst);
  if (plan.workers >= 2) {
    if (const std::shared_ptr<Pool> pool = dedicated_pool(plan.workers - 1)) {
      return run_readers_on_pool(run, *pool);
    }
  }
  return run_readers_on_threads(run);
}

uint64_t bounce_capacity() {
  const auto* buffer = static_cast<const BounceBuffer*>(platform::thread_value(g_bounce_slot));
  return buffer != nullptr ? buffer->capacity() : 0;
}

}  // namespace qel
