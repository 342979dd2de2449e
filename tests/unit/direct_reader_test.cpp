// The range reader against an in-memory stand-in for a file that records
// every read it is asked for, so that alignment, piece hand-out, short reads,
// failures and where the readers run can be checked exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "direct/plan.h"
#include "direct_reference.h"
#include "direct/reader.h"
#include "frame/status.h"
#include "pool/parallel.h"

namespace {

struct ReadCall {
  uint64_t pos;
  uintptr_t dst;
  uint32_t len;
  int64_t got;
  std::thread::id thread;
};

// A file of `size` bytes of ref::file_byte(pos). A read gives at most `per_read`
// bytes; a read starting at `fail_at` fails, one starting at `throw_at`
// raises. Data visible to readers ends at `visible` (a file that shrank).
class MemoryFile {
 public:
  explicit MemoryFile(uint64_t size) : size_(size), visible_(size) {}

  uint64_t per_read = UINT64_MAX;
  uint64_t fail_at = UINT64_MAX;
  uint64_t throw_at = UINT64_MAX;
  std::chrono::microseconds delay{0};
  void shrink_to(uint64_t visible) { visible_ = visible; }

  qel::PieceSource source() const { return {&MemoryFile::read, this}; }

  std::vector<ReadCall> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  int max_in_flight() const { return max_in_flight_.load(); }

 private:
  static int64_t read(const void* ctx, uint64_t pos, void* dst, uint32_t len) {
    const auto& f = *static_cast<const MemoryFile*>(ctx);
    const int now = f.in_flight_.fetch_add(1) + 1;
    int seen = f.max_in_flight_.load();
    while (now > seen && !f.max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    if (f.delay.count() > 0) std::this_thread::sleep_for(f.delay);
    int64_t got;
    if (pos == f.throw_at) {
      f.in_flight_.fetch_sub(1);
      f.log(pos, dst, len, -2);
      throw std::runtime_error("read raised");
    }
    if (pos == f.fail_at) {
      got = -1;
    } else if (pos >= f.visible_) {
      got = 0;
    } else {
      const uint64_t n = std::min({uint64_t{len}, f.visible_ - pos, f.per_read});
      for (uint64_t i = 0; i < n; ++i) static_cast<uint8_t*>(dst)[i] = ref::file_byte(pos + i);
      got = static_cast<int64_t>(n);
    }
    f.log(pos, dst, len, got);
    f.in_flight_.fetch_sub(1);
    return got;
  }

  void log(uint64_t pos, void* dst, uint32_t len, int64_t got) const {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({pos, reinterpret_cast<uintptr_t>(dst), len, got, std::this_thread::get_id()});
  }

  uint64_t size_;
  uint64_t visible_;
  mutable std::mutex mu_;
  mutable std::vector<ReadCall> calls_;
  mutable std::atomic<int> in_flight_{0};
  mutable std::atomic<int> max_in_flight_{0};
};

using Destination = ref::GuardedBuffer;

constexpr uint64_t kFileSize = 3 * 65536 + 1234;  // not a whole number of sectors

TEST(RangeReader, EveryReadIsAlignedAndEveryByteLands) {
  struct Case {
    uint64_t offset, len, misalign, chunk, threads, per_read;
  };
  const Case cases[] = {
      {0, kFileSize, 0, 0, 0, UINT64_MAX},          // whole file, ends inside a sector
      {0, kFileSize & ~4095ull, 0, 0, 0, UINT64_MAX},  // direct
      {4096, 8192, 0, 0, 0, UINT64_MAX},            // direct, one piece
      {5, 10, 0, 0, 0, UINT64_MAX},
      {5, 10, 3, 0, 0, UINT64_MAX},
      {4095, 2, 0, 0, 0, UINT64_MAX},               // straddles a sector boundary
      {kFileSize - 1, 1, 1, 0, 0, UINT64_MAX},
      {1, kFileSize - 1, 1, 1, 2, UINT64_MAX},      // 4096-byte pieces
      {8192, 65536, 0, 4096, 100, UINT64_MAX},      // direct, 16 pieces, 16 readers
      {12288, 65536, 64, 8192, 3, UINT64_MAX},      // aligned range, misaligned buffer
      {12345, 150000, 7, 65536, 3, UINT64_MAX},
      {0, kFileSize, 0, 65536, 4, 8192},            // reads come back in 8 KiB parts
      {4096, 131072, 0, 65536, 2, 12288},           // direct, short reads of 3 sectors
      {100, kFileSize - 100, 0, 300ull << 20, 0, UINT64_MAX},  // one piece of the whole span
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " len " << c.len << " misalign "
                                    << c.misalign << " chunk " << c.chunk << " threads "
                                    << c.threads << " per_read " << c.per_read);
    MemoryFile file(kFileSize);
    file.per_read = c.per_read;
    Destination dst(c.len, c.misalign);
    const qel::ReadPlan plan = qel::read_plan(c.offset, c.len, c.chunk, c.threads);
    ASSERT_EQ(qel::read_range(file.source(), plan, dst.data()), qel::kOk);
    EXPECT_EQ(dst.first_wrong(c.offset, 0, c.len), -1);
    EXPECT_EQ(dst.guard_damage(), -1);

    const bool direct = (c.offset | c.len | c.misalign) % 4096 == 0;
    std::set<uint64_t> piece_starts;
    for (const ReadCall& r : file.calls()) {
      EXPECT_EQ(r.pos % 4096, 0u) << "read at " << r.pos;
      EXPECT_EQ(r.len % 4096, 0u) << "read of " << r.len << " at " << r.pos;
      EXPECT_EQ(r.dst % 4096, 0u) << "read at " << r.pos << " into a misaligned address";
      EXPECT_LE(r.len, plan.chunk);
      EXPECT_EQ(dst.holds(r.dst), direct) << "read at " << r.pos;
      if ((r.pos - plan.aligned_start) % plan.chunk == 0) piece_starts.insert(r.pos);
    }
    EXPECT_EQ(piece_starts.size(), plan.pieces) << "every piece read once";
  }
}

TEST(RangeReader, ExamplesReadExactlyTheExpectedRequests) {
  {  // a 10000-byte file from 8192: one request, answered with 1808 bytes
    MemoryFile file(10000);
    Destination dst(1808, 0);
    ASSERT_EQ(qel::read_range(file.source(), qel::read_plan(8192, 1808, 0, 0), dst.data()),
              qel::kOk);
    const auto calls = file.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].pos, 8192u);
    EXPECT_EQ(calls[0].len, 4096u);
    EXPECT_EQ(calls[0].got, 1808);
    EXPECT_EQ(dst.first_wrong(8192, 0, 1808), -1);
  }
  {  // 5 + 10: one 4096-byte request from 0 into the bounce buffer
    MemoryFile file(kFileSize);
    Destination dst(10, 0);
    ASSERT_EQ(qel::read_range(file.source(), qel::read_plan(5, 10, 0, 0), dst.data()), qel::kOk);
    const auto calls = file.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].pos, 0u);
    EXPECT_EQ(calls[0].len, 4096u);
    EXPECT_FALSE(dst.holds(calls[0].dst));
    EXPECT_EQ(dst.first_wrong(5, 0, 10), -1);
  }
  {  // 4096 + 8192 into an aligned buffer: one 8192-byte request straight into it
    MemoryFile file(kFileSize);
    Destination dst(8192, 0);
    ASSERT_EQ(qel::read_range(file.source(), qel::read_plan(4096, 8192, 0, 0), dst.data()),
              qel::kOk);
    const auto calls = file.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].pos, 4096u);
    EXPECT_EQ(calls[0].len, 8192u);
    EXPECT_EQ(calls[0].dst, reinterpret_cast<uintptr_t>(dst.data()));
  }
}

// One reader, so the order is known: pieces before the failing one are
// whole in the destination, nothing after it is read or written.
TEST(RangeReader, AFailureStopsTheReadersAndLeavesWholePiecesOnly) {
  const uint64_t piece = 16384;
  struct Case {
    const char* what;
    uint64_t misalign;
    uint64_t fail_at, throw_at, visible;
    int32_t status;
  };
  const Case cases[] = {
      {"read fails, direct", 0, 2 * piece, UINT64_MAX, kFileSize, qel::kIoFailure},
      {"read fails, bounce", 1, 2 * piece, UINT64_MAX, kFileSize, qel::kIoFailure},
      {"read fails on the second request of a piece", 0, 2 * piece + 4096, UINT64_MAX,
       kFileSize, qel::kIoFailure},
      {"data ends early, direct", 0, UINT64_MAX, UINT64_MAX, 2 * piece + 100,
       qel::kPastEndOfFile},
      {"data ends early, bounce", 1, UINT64_MAX, UINT64_MAX, 2 * piece + 100,
       qel::kPastEndOfFile},
      {"data ends on a piece boundary", 1, UINT64_MAX, UINT64_MAX, 2 * piece,
       qel::kPastEndOfFile},
      {"a read raises", 1, UINT64_MAX, 2 * piece, kFileSize, qel::kInternalFailure},
      {"data ends early before a failing read: the first error stays", 1, 3 * piece, UINT64_MAX,
       2 * piece + 100, qel::kPastEndOfFile},
  };
  const uint64_t len = 8 * piece;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFile file(kFileSize);
    file.per_read = 4096;  // several requests per piece
    file.fail_at = c.fail_at;
    file.throw_at = c.throw_at;
    file.shrink_to(c.visible);
    Destination dst(len, c.misalign);
    const qel::ReadPlan plan = qel::read_plan(0, len, piece, 1);
    EXPECT_EQ(qel::read_range(file.source(), plan, dst.data()), c.status);
    EXPECT_EQ(dst.first_wrong(0, 0, 2 * piece), -1) << "pieces 0 and 1 are whole";
    if (c.misalign != 0) EXPECT_TRUE(dst.untouched(2 * piece, len)) << "nothing of piece 2 on";
    EXPECT_EQ(dst.guard_damage(), -1);
    for (const ReadCall& r : file.calls()) EXPECT_LT(r.pos, 3 * piece) << "read after the error";
  }
}

TEST(RangeReader, TheFirstRecordedErrorIsKept) {
  MemoryFile file(kFileSize);
  Destination dst(4096, 0);
  qel::RangeRun run(file.source(), qel::read_plan(0, 4096, 0, 0), dst.data());
  EXPECT_EQ(run.status(), qel::kOk);
  run.record(qel::kIoFailure);
  run.record(qel::kPastEndOfFile);
  run.record(qel::kInternalFailure);
  EXPECT_EQ(run.status(), qel::kIoFailure);
  run.reader_loop();  // an error is recorded: no piece is taken
  EXPECT_TRUE(file.calls().empty());
}

// With two or more workers the readers are pool workers and at most
// workers - 1 of them read at once; the calling thread only waits.
TEST(RangeReader, ReadersRunOnAPoolOfOneWorkerFewer) {
  for (uint64_t threads : {2u, 3u, 4u}) {
    MemoryFile file(kFileSize);
    file.delay = std::chrono::microseconds(500);
    Destination dst(kFileSize, 1);
    const qel::ReadPlan plan = qel::read_plan(0, kFileSize, 4096, threads);
    ASSERT_EQ(plan.workers, threads);
    ASSERT_EQ(qel::read_range(file.source(), plan, dst.data()), qel::kOk);
    EXPECT_EQ(dst.first_wrong(0, 0, kFileSize), -1);
    std::set<std::thread::id> readers;
    for (const ReadCall& r : file.calls()) readers.insert(r.thread);
    EXPECT_EQ(readers.count(std::this_thread::get_id()), 0u) << threads << " readers";
    EXPECT_LE(readers.size(), threads - 1);
    EXPECT_LE(file.max_in_flight(), static_cast<int>(threads - 1));
  }
}

TEST(RangeReader, OneWorkerReadsOnTheCallingThread) {
  MemoryFile file(kFileSize);
  Destination dst(kFileSize, 0);
  ASSERT_EQ(qel::read_range(file.source(), qel::read_plan(0, kFileSize, 4096, 1), dst.data()),
            qel::kOk);
  EXPECT_EQ(dst.first_wrong(0, 0, kFileSize), -1);
  for (const ReadCall& r : file.calls()) ASSERT_EQ(r.thread, std::this_thread::get_id());
}

// The path taken when no dedicated pool can be had: the calling thread reads
// beside workers - 1 threads of its own.
TEST(RangeReader, FallbackThreadsReadBesideTheCaller) {
  struct Case {
    uint64_t threads, fail_at;
    int32_t status;
  };
  for (const Case& c : {Case{4, UINT64_MAX, qel::kOk}, Case{3, 5 * 4096, qel::kIoFailure}}) {
    MemoryFile file(kFileSize);
    file.fail_at = c.fail_at;
    Destination dst(kFileSize, 3);
    qel::RangeRun run(file.source(), qel::read_plan(0, kFileSize, 4096, c.threads), dst.data());
    EXPECT_EQ(qel::run_readers_on_threads(run), c.status);
    if (c.status == qel::kOk) EXPECT_EQ(dst.first_wrong(0, 0, kFileSize), -1);
    EXPECT_EQ(dst.guard_damage(), -1);
    std::set<std::thread::id> readers;
    for (const ReadCall& r : file.calls()) readers.insert(r.thread);
    EXPECT_LE(readers.size(), c.threads);
  }
}

TEST(RangeReader, BounceBufferOnlyGrows) {
  std::thread([] {
    MemoryFile file(kFileSize);
    EXPECT_EQ(qel::bounce_capacity(), 0u);
    Destination dst(kFileSize, 1);
    struct Step {
      uint64_t offset, len, chunk, capacity;
    };
    const Step steps[] = {
        {1, 100, 0, 4096},              // one sector
        {0, 3 * 4096 - 1, 0, 12288},    // the span of three sectors
        {0, 40000, 4096, 12288},        // pieces of one sector: no new block
        {0, kFileSize, 65536, 65536},   // one chunk
    };
    for (const Step& s : steps) {
      ASSERT_EQ(qel::read_range(file.source(), qel::read_plan(s.offset, s.len, s.chunk, 1),
                                dst.data()),
                qel::kOk);
      EXPECT_EQ(qel::bounce_capacity(), s.capacity) << s.offset << " + " << s.len;
    }
  }).join();
}

TEST(RangeReader, ThirtyTwoReadersShareOneRange) {
  MemoryFile file(kFileSize);
  Destination dst(kFileSize - 3, 5);
  const qel::ReadPlan plan = qel::read_plan(3, kFileSize - 3, 1, 1000);
  ASSERT_EQ(plan.workers, 32u);
  ASSERT_EQ(qel::read_range(file.source(), plan, dst.data()), qel::kOk);
  EXPECT_EQ(dst.first_wrong(3, 0, kFileSize - 3), -1);
  EXPECT_EQ(dst.guard_damage(), -1);
}

}  // namespace
