// The file exports on real files, in a directory on disk and on tmpfs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "direct_files.h"
#include "direct_reference.h"
#include "qel_native.h"

#ifdef __linux__
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace {

using namespace direct_files;
using ref::GuardedBuffer;

// Every successful open in this binary goes through here, so the test of
// the first handle number knows whether it really is the first.
std::atomic<bool> g_opened{false};
int64_t open_file(const std::u16string& name) {
  const int64_t id = qel_open(u16(name));
  // Only a positive result sets the flag, because a failed open takes no number. The flag is never
  // cleared, so one success anywhere in the process settles it for good.
  if (id > 0) g_opened.store(true);
  return id;
}

TEST(DirectHandles, NumbersCountUpFromOneAndFailedOpensTakeNone) {
  // This has to be read before the first open_file below, which sets the flag itself. With another
  // test order or a filter the flag may already be set, and then the exact value 1 can't be
  // expected.
  const bool first_in_process = !g_opened.load();
  ScratchDir dir(disk_base());
  write_file(dir.path() / "a.bin", 5000, 1);
  const std::u16string name = (dir.path() / "a.bin").u16string();
  const std::u16string missing = (dir.path() / "missing.bin").u16string();

  const int64_t first = open_file(name);
  ASSERT_GT(first, 0);
  if (first_in_process) EXPECT_EQ(first, 1);
  // Two failing opens sit between the successful ones, so second being first + 1 shows that
  // neither used up a number. The null path calls qel_open directly, since u16 can only give a
  // pointer into a real string.
  EXPECT_EQ(open_file(missing), QEL_IO_FAILURE);
  EXPECT_EQ(qel_open(nullptr), QEL_NULL_POINTER);
  const int64_t second = open_file(name);
  EXPECT_EQ(second, first + 1);

  EXPECT_EQ(qel_close(static_cast<uint64_t>(first)), QEL_OK);
  EXPECT_EQ(qel_close(static_cast<uint64_t>(first)), QEL_INVALID_ARGUMENT);
  uint8_t byte = 0;
  EXPECT_EQ(qel_read_at(static_cast<uint64_t>(first), 0, 1, &byte, 0, 0), QEL_INVALID_ARGUMENT);
  // A length of 0 succeeds even though this handle is closed and the buffer is null, while the
  // one-byte read just before it is refused.
  EXPECT_EQ(qel_read_at(static_cast<uint64_t>(first), 0, 0, nullptr, 0, 0), QEL_OK);
  // Both handles name the same file, so this shows that closing the first leaves the second
  // usable. Offset 4999 is the last byte of the 5000.
  EXPECT_EQ(qel_read_at(static_cast<uint64_t>(second), 4999, 1, &byte, 0, 0), QEL_OK);
  EXPECT_EQ(byte, ref::file_byte(4999, 1));
  EXPECT_EQ(qel_close(static_cast<uint64_t>(second)), QEL_OK);
  EXPECT_EQ(qel_close(0), QEL_INVALID_ARGUMENT);
  EXPECT_EQ(qel_close(UINT64_MAX), QEL_INVALID_ARGUMENT);
  // Both earlier numbers are closed by now, so an allocator that reused free ones would return
  // first or second here.
  EXPECT_EQ(open_file(name), second + 1) << "numbers are never reused";
  EXPECT_EQ(qel_close(static_cast<uint64_t>(second + 1)), QEL_OK);
}

TEST(DirectHandles, ConcurrentOpensGetDistinctNumbers) {
  ScratchDir dir(disk_base());
  write_file(dir.path() / "a.bin", 100, 2);
  const std::u16string name = (dir.path() / "a.bin").u16string();
  constexpr int kThreads = 4, kOpens = 25;
  // The outer vector gets its full size before any thread starts and each thread appends only to
  // its own inner vector, so no lock is needed. The results are read after the joins.
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOpens; ++i) ids[t].push_back(open_file(name));
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // The set drops duplicates, so 4 threads with 25 opens each must leave 100 entries. A number
  // given twice, or a failure status returned more than once, makes it smaller.
  ASSERT_EQ(all.size(), size_t{kThreads * kOpens});
  EXPECT_GT(*all.begin(), 0);
  // One hundred distinct numbers whose highest and lowest differ by 99 can only be an unbroken
  // run. This relies on nothing else in the process opening files meanwhile.
  EXPECT_EQ(*all.rbegin() - *all.begin(), kThreads * kOpens - 1) << "no number skipped";
  for (int64_t id : all) EXPECT_EQ(qel_close(static_cast<uint64_t>(id)), QEL_OK);
}

// Parameterised on where the files live: "disk" or "tmpfs".
class DirectRead : public testing::TestWithParam<std::string> {
 protected:
  // A skip raised here keeps the test body from running, so the bodies can use dir() without
  // checking that dir_ holds a value.
  void SetUp() override {
    const std::optional<fs::path> base = base_of(GetParam());
    if (!base) GTEST_SKIP() << "no " << GetParam() << " here";
    dir_.emplace(*base);
  }
  const fs::path& dir() const { return dir_->path(); }

 private:
  // Optional because the base is known only in SetUp, and ScratchDir can be neither copied nor
  // moved, so emplace builds it in place. It goes away with the fixture, after the test body, and
  // takes the files with it.
  std::optional<ScratchDir> dir_;
};

TEST_P(DirectRead, RangesArriveWholeThroughBothExports) {
  const uint64_t size = 3 * MiB + 1234;  // ends inside a sector
  const fs::path path = dir() / "weights.bin";
  write_file(path, size, 3);
  const std::u16string name = path.u16string();
  const int64_t id = open_file(name);
  ASSERT_GT(id, 0);

  struct Case {
    uint64_t offset, len, misalign, chunk, threads;
  };
  // Each row runs through both exports, and the rows vary offset, length, buffer address, piece
  // size and reader count separately. The size is 3146962: masking with ~4095 leaves 3145728,
  // dropping the 1234-byte tail. The row at size - 5000 starts at 3141962, which is 330 bytes into
  // a 4096-byte block, so it takes 3766 bytes from that block and the 1234 bytes of the tail.
  const Case cases[] = {
      {0, size, 0, 0, 0},                     // the whole file, to its last byte
      {0, size & ~uint64_t{4095}, 0, 0, 0},   // aligned: straight into the buffer
      {4096, 8192, 0, 0, 0},
      {5, 10, 0, 0, 0},
      {5, 10, 3, 0, 0},
      {4095, 2, 0, 0, 0},                     // across a sector boundary
      {size - 1, 1, 1, 0, 0},
      {size - 5000, 5000, 0, 4096, 2},        // ends exactly at the end of the file
      {1, size - 1, 1, 1, 2},                 // chunk 1: 4096-byte pieces
      {8192, MiB, 0, 4096, 0},                // aligned, 256 pieces, 4 readers
      {12288, MiB, 1, 0, 0},                  // aligned range, misaligned buffer
      {12345, 2 * MiB, 7, 65536, 3},
      {0, size, 16, 4096, 100},               // threads 100: 32 readers
      {100, size - 100, 0, 300 * MiB, 0},     // chunk 300 MiB: one piece
      {0, size, 0, 1 * MiB, 1},               // one reader, on the calling thread
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " len " << c.len << " misalign "
                                    << c.misalign << " chunk " << c.chunk << " threads "
                                    << c.threads);
    {
      // Each export gets a fresh buffer in its own scope. With a shared one, the second export
      // could pass on bytes the first had delivered.
      GuardedBuffer dst(c.len, c.misalign);
      ASSERT_EQ(qel_read_at(static_cast<uint64_t>(id), c.offset, c.len, dst.data(), c.chunk,
                            c.threads),
                QEL_OK);
      EXPECT_EQ(dst.first_wrong(c.offset, 0, c.len, 3), -1);
      EXPECT_EQ(dst.guard_damage(), -1);
    }
    {
      GuardedBuffer dst(c.len, c.misalign);
      // This export takes no reader count, so the threads column affects only the call above.
      ASSERT_EQ(qel_read_direct(u16(name), c.offset, c.len, dst.data(), c.chunk), QEL_OK);
      EXPECT_EQ(dst.first_wrong(c.offset, 0, c.len, 3), -1);
      EXPECT_EQ(dst.guard_damage(), -1);
    }
  }
  EXPECT_EQ(qel_close(static_cast<uint64_t>(id)), QEL_OK);
}

TEST_P(DirectRead, ChecksComeInOrderAndFailuresWriteNothing) {
  const uint64_t size = 10000;
  const fs::path path = dir() / "small.bin";
  write_file(path, size, 4);
  const std::u16string name = path.u16string();
  const std::u16string missing = (dir() / "missing.bin").u16string();
  const std::u16string folder = dir().u16string();
  const int64_t open_id = open_file(name);
  ASSERT_GT(open_id, 0);
  const auto id = static_cast<uint64_t>(open_id);
  // One buffer serves both tables, because every row either fails or asks for nothing and so must
  // leave it unwritten. A row that delivers data would break the untouched checks of all the rows
  // after it, which is why the one successful read comes last.
  GuardedBuffer buffer(16, 0);
  uint8_t* const dst = buffer.data();

  struct AtCase {
    const char* what;
    uint64_t id, offset, len;
    uint8_t* dst;
    int32_t status;
  };
  // Several rows break two rules at once, and the status tells which check comes first: null
  // buffer, then range, then handle, then file size. At the top of the range, kTop - 15 + 16 is
  // kTop + 1 and is refused as an argument, while kTop - 16 + 16 is exactly kTop, a valid range
  // that only fails against the 10000-byte file. In the same way size - 15 + 16 is 10001, one byte
  // too many.
  const AtCase at_cases[] = {
      {"len 0 on a never-issued handle with no buffer", 0, UINT64_MAX, 0, nullptr, QEL_OK},
      {"len 0 on an open handle", id, 0, 0, dst, QEL_OK},
      {"null buffer before the handle", 0, 0, 1, nullptr, QEL_NULL_POINTER},
      {"null buffer before the range", id, UINT64_MAX, 1, nullptr, QEL_NULL_POINTER},
      {"range end wraps, before the handle", 0, UINT64_MAX, 2, dst, QEL_INVALID_ARGUMENT},
      {"range end above 2^64 - 4096", id, kTop - 15, 16, dst, QEL_INVALID_ARGUMENT},
      {"range end at 2^64 - 4096 is past the end", id, kTop - 16, 16, dst,
       QEL_PAST_END_OF_FILE},
      {"handle 0", 0, 0, 16, dst, QEL_INVALID_ARGUMENT},
      {"never-issued handle", UINT64_MAX, 0, 16, dst, QEL_INVALID_ARGUMENT},
      {"one byte past the end", id, size - 15, 16, dst, QEL_PAST_END_OF_FILE},
      {"starting at the end", id, size, 1, dst, QEL_PAST_END_OF_FILE},
  };
  for (const AtCase& c : at_cases) {
    EXPECT_EQ(qel_read_at(c.id, c.offset, c.len, c.dst, 0, 0), c.status) << c.what;
    EXPECT_TRUE(buffer.untouched(0, 16)) << c.what;
    EXPECT_EQ(buffer.guard_damage(), -1) << c.what;
  }

  struct DirectCase {
    const char* what;
    const uint16_t* path;
    uint64_t offset, len;
    uint8_t* dst;
    int32_t status;
  };
  // The same order without a handle: null pointers, then the range, then the file itself. The row
  // with the missing file at kTop ends at kTop + 1 and gives the argument status, not the I/O one,
  // so the range is judged before the open can fail. With length 0 even a null or missing path
  // succeeds.
  const DirectCase direct_cases[] = {
      {"len 0 with no path and no buffer", nullptr, UINT64_MAX, 0, nullptr, QEL_OK},
      {"len 0 on a missing file", u16(missing), 0, 0, dst, QEL_OK},
      {"null path", nullptr, 0, 16, dst, QEL_NULL_POINTER},
      {"null buffer", u16(name), 0, 16, nullptr, QEL_NULL_POINTER},
      {"null buffer before the range", u16(name), UINT64_MAX, 16, nullptr, QEL_NULL_POINTER},
      {"range end wraps", u16(name), 1, UINT64_MAX, dst, QEL_INVALID_ARGUMENT},
      {"range end above 2^64 - 4096, before the file", u16(missing), kTop, 1, dst,
       QEL_INVALID_ARGUMENT},
      {"missing file", u16(missing), 0, 16, dst, QEL_IO_FAILURE},
      {"a directory", u16(folder), 0, 16, dst, QEL_IO_FAILURE},
      {"one byte past the end", u16(name), size - 15, 16, dst, QEL_PAST_END_OF_FILE},
  };
  for (const DirectCase& c : direct_cases) {
    EXPECT_EQ(qel_read_direct(c.path, c.offset, c.len, c.dst, 0), c.status) << c.what;
    EXPECT_TRUE(buffer.untouched(0, 16)) << c.what;
    EXPECT_EQ(buffer.guard_damage(), -1) << c.what;
  }

  // Offset 9984 plus 16 ends exactly at 10000. The read fills the buffer that all the failing
  // calls left alone.
  EXPECT_EQ(qel_read_at(id, size - 16, 16, dst, 0, 0), QEL_OK) << "up to the last byte";
  EXPECT_EQ(buffer.first_wrong(size - 16, 0, 16, 4), -1);
  EXPECT_EQ(qel_close(id), QEL_OK);
}

TEST_P(DirectRead, OpensFailOnMissingFilesDirectoriesAndBadNames) {
  const std::u16string base = dir().u16string();
  // Besides a missing file, a directory and an empty name, these hold UTF-16 surrogates that form
  // no pair: a high one alone, a low one alone, the two in the wrong order, a high one as the last
  // unit, and one inside a directory name. They are built as UTF-16 strings because fs::path may
  // have to convert them, and they have no UTF-8 form. None of the files exists, so the same
  // status holds where a platform accepts such names.
  const std::u16string names[] = {
      (dir() / "missing.bin").u16string(),
      base,
      u"",
      base + u"/lone-high-" + char16_t(0xD800) + u".bin",
      base + u"/lone-low-" + char16_t(0xDC00) + u".bin",
      base + u"/reversed-" + char16_t(0xDC00) + char16_t(0xD800) + u".bin",
      base + u"/ends-high-" + char16_t(0xDBFF),
      base + u"/" + char16_t(0xD83D) + u"/in-a-directory.bin",
  };
  for (const std::u16string& name : names) {
    EXPECT_EQ(open_file(name), QEL_IO_FAILURE);
    uint8_t byte;
    EXPECT_EQ(qel_read_direct(u16(name), 0, 1, &byte, 0), QEL_IO_FAILURE);
  }
}

TEST_P(DirectRead, NamesBeyondAsciiOpen) {
  // The u8 literals make fs::path read the names as UTF-8 on each platform. The directory name is
  // beyond ASCII as well, so conversion is needed in the middle of a path and not just in its last
  // part.
  const fs::path sub = dir() / fs::path(u8"Ωmega κατάλογος");
  fs::create_directories(sub);
  // The llama lies outside the basic plane and takes two UTF-16 units, the valid counterpart of
  // the unpaired surrogates in the test above.
  const fs::path paths[] = {dir() / fs::path(u8"wéights-名前-🦙.bin"),
                            sub / fs::path(u8"ファイル.bin")};
  for (const fs::path& path : paths) {
    write_file(path, 9000, 5);
    const std::u16string name = path.u16string();
    const int64_t id = open_file(name);
    ASSERT_GT(id, 0);
    // Offset 10 plus 8990 ends at 9000, the last byte of the file.
    GuardedBuffer dst(8990, 0);
    EXPECT_EQ(qel_read_at(static_cast<uint64_t>(id), 10, 8990, dst.data(), 0, 0), QEL_OK);
    EXPECT_EQ(dst.first_wrong(10, 0, 8990, 5), -1);
    EXPECT_EQ(qel_close(static_cast<uint64_t>(id)), QEL_OK);
    GuardedBuffer again(8990, 0);
    EXPECT_EQ(qel_read_direct(u16(name), 10, 8990, again.data(), 0), QEL_OK);
    EXPECT_EQ(again.first_wrong(10, 0, 8990, 5), -1);
  }
}

#ifndef _WIN32  // Windows refuses to change a file opened with qel_open
// The size seen at open bounds every read on the handle: a file that shrank
// gives -9 where its data ran out, one that grew is not read past that size.
TEST_P(DirectRead, TheSizeSeenAtOpenBoundsReads) {
  const fs::path path = dir() / "changing.bin";
  write_file(path, 64 * 1024, 6);
  const std::u16string name = path.u16string();
  const int64_t id = open_file(name);
  ASSERT_GT(id, 0);
  const auto handle = static_cast<uint64_t>(id);

  // The cut must follow the open: the handle has seen 65536 bytes, but only 40000 are left to
  // read.
  fs::resize_file(path, 40000);
  struct Case {
    uint64_t offset, len, misalign;
    int32_t status;
  };
  // Every range ends within the 65536 bytes seen at open, so a refusal comes from the data running
  // out and not from the range. The row at 36864 starts on block 9 and ends exactly at 65536, with
  // just 3136 bytes still there; the one at 50000 lies wholly in the lost part.
  for (const Case& c : {Case{0, 40000, 0, QEL_OK}, Case{0, 40001, 0, QEL_PAST_END_OF_FILE},
                        Case{0, 65536, 0, QEL_PAST_END_OF_FILE},
                        Case{36864, 28672, 0, QEL_PAST_END_OF_FILE},
                        Case{50000, 100, 1, QEL_PAST_END_OF_FILE}}) {
    GuardedBuffer dst(c.len, c.misalign);
    EXPECT_EQ(qel_read_at(handle, c.offset, c.len, dst.data(), 4096, 2), c.status)
        << c.offset << " + " << c.len;
    // Data is checked only on success. A failed read may already have delivered some pieces, so
    // the buffer isn't expected to be untouched, but its guards must still hold.
    if (c.status == QEL_OK) EXPECT_EQ(dst.first_wrong(c.offset, 0, c.len, 6), -1);
    EXPECT_EQ(dst.guard_damage(), -1);
  }

  // write_file truncates and rewrites the existing file instead of replacing it, so the open
  // handle sees the new contents. The seed stays 6, which keeps the expected bytes the same.
  // Offset 65536 now exists in the file but is still past the size seen at open.
  write_file(path, 128 * 1024, 6);  // now larger than at open
  uint8_t byte;
  EXPECT_EQ(qel_read_at(handle, 65536, 1, &byte, 0, 0), QEL_PAST_END_OF_FILE);
  EXPECT_EQ(qel_read_at(handle, 65535, 1, &byte, 0, 0), QEL_OK);
  EXPECT_EQ(byte, ref::file_byte(65535, 6));
  EXPECT_EQ(qel_close(handle), QEL_OK);
}
#endif

TEST_P(DirectRead, ManyHostThreadsReadOneHandleAtOnce) {
  const uint64_t size = 2 * MiB + 777;
  const fs::path path = dir() / "shared.bin";
  write_file(path, size, 7);
  const int64_t id = open_file(path.u16string());
  ASSERT_GT(id, 0);
  constexpr int kThreads = 6;
  // Each host thread counts in its own element, which needs no lock, and the counts are read after
  // the joins so that a failure names its thread.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        // The offsets and lengths differ by thread and round, so overlapping reads of one handle
        // want different bytes. The largest offset, at t 5 and round 3, is 757760 + 37035 =
        // 794795, which leaves 1303119 of the 2097929 bytes, so the unsigned subtraction can't
        // wrap. Raising the thread or round count needs this checked again.
        const uint64_t offset = static_cast<uint64_t>(t * 4096 * 37 + round * 12345);
        const uint64_t len = size - offset - static_cast<uint64_t>(t * round);
        // Even threads get a page-aligned buffer and odd ones a buffer one byte off, so both kinds
        // of destination are in use at once. The pieces run from 16 KiB to 128 KiB and the reader
        // argument from 0 to 3.
        GuardedBuffer dst(len, static_cast<uint64_t>((t + round) % 3) * 4096 + (t % 2));
        const int32_t status = qel_read_at(static_cast<uint64_t>(id), offset, len, dst.data(),
                                           uint64_t{1} << (14 + t % 4), static_cast<uint64_t>(round));
        if (status != QEL_OK || dst.first_wrong(offset, 0, len, 7) != -1 ||
            dst.guard_damage() != -1) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "host thread " << t;
  EXPECT_EQ(qel_close(static_cast<uint64_t>(id)), QEL_OK);
}

// Runs each DirectRead test once per place and uses the place as the suffix of the test name,
// which therefore must stay a valid test name part.
INSTANTIATE_TEST_SUITE_P(Places, DirectRead, testing::Values("disk", "tmpfs"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// A close while a long read runs on the same handle returns at once; the
// read completes with its bytes and the file is closed when it ends.
TEST(DirectHandles, CloseDuringAReadLetsTheReadFinish) {
  ScratchDir dir(disk_base());
  const uint64_t size = 8 * MiB;
  write_file(dir.path() / "long.bin", size, 8);
  const std::u16string name = (dir.path() / "long.bin").u16string();
#ifdef __linux__
  // Taken after write_file has closed its stream and before the first open. The count includes the
  // descriptor used to list the directory, but the later count does too, so they compare fairly.
  const size_t descriptors = open_os_handles();
#endif
  GuardedBuffer dst(size, 0);
  bool overlapped = false;
  // Whether the close lands inside the read depends on timing, so up to 8 attempts wait 1, 2, 4
  // and so on up to 128 ms, and the loop stops at the first overlap.
  for (int attempt = 0; attempt < 8 && !overlapped; ++attempt) {
    const int64_t id = open_file(name);
    ASSERT_GT(id, 0);
    std::atomic<bool> started{false}, finished{false};
    // The starting value 1 is neither of the statuses accepted below. The variable is not atomic,
    // so it may be read only after the join.
    int32_t status = 1;
    std::thread reader([&] {
      // Set before the read call, so the close can still win the race. That case shows up as an
      // invalid argument and is retried below.
      started.store(true);
      // 2048 pieces of one sector on one reader: a read that takes a while.
      status = qel_read_at(static_cast<uint64_t>(id), 0, size, dst.data(), 1, 1);
      finished.store(true);
    });
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1 << attempt));
    const int32_t closed = qel_close(static_cast<uint64_t>(id));
    // Sampled after the close has returned but before the join. A close that waited for the read
    // would tend to find it finished; false means the reader had not yet reported its end.
    const bool finished_at_close = finished.load();
    reader.join();
    EXPECT_EQ(closed, QEL_OK);
    if (status == QEL_INVALID_ARGUMENT) continue;  // the close came first: try again, later
    ASSERT_EQ(status, QEL_OK);
    ASSERT_EQ(dst.first_wrong(0, 0, size, 8), -1);
    overlapped = !finished_at_close;
    uint8_t byte;
    // The number is refused as soon as it is closed, even though a read begun earlier was allowed
    // to complete.
    EXPECT_EQ(qel_read_at(static_cast<uint64_t>(id), 0, 1, &byte, 0, 0), QEL_INVALID_ARGUMENT);
  }
  EXPECT_TRUE(overlapped) << "no attempt closed the handle while its read ran";
#ifdef __linux__
  EXPECT_EQ(open_os_handles(), descriptors) << "the file stayed open after its last read";
#endif
}

#ifdef __linux__
// procfs and sysfs refuse O_DIRECT; their files still open and read.
TEST(DirectHandles, FileSystemsWithoutDirectIoStillServeTheData) {
  const fs::path path = "/sys/devices/system/cpu/online";
  // The probe checks that this file really refuses direct I/O, since otherwise the test would say
  // nothing about the fallback. EINVAL is that refusal; other errors mean the file can't be used
  // here, and errno must be looked at before another call changes it.
  const int probe = ::open(path.c_str(), O_RDONLY | O_DIRECT);
  if (probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << path << " accepts direct I/O here";
  }
  if (errno != EINVAL) GTEST_SKIP() << path << " is not readable here";
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second read below starts at offset 1 and takes size - 1 bytes, so at least 2 are needed
  // for it to ask for anything.
  ASSERT_GE(text.size(), 2u);

  const std::u16string name = path.u16string();
  const int64_t id = open_file(name);
  ASSERT_GT(id, 0) << "the open falls back to ordinary reads";
  std::string got(text.size(), '\0');
  EXPECT_EQ(qel_read_at(static_cast<uint64_t>(id), 0, got.size(), got.data(), 0, 0), QEL_OK);
  EXPECT_EQ(got, text);
  EXPECT_EQ(qel_close(static_cast<uint64_t>(id)), QEL_OK);
  // An offset of 1 checks that the fallback honours the offset too, not just reads from the start.
  std::string again(text.size() - 1, '\0');
  EXPECT_EQ(qel_read_direct(u16(name), 1, again.size(), again.data(), 0), QEL_OK);
  EXPECT_EQ(again, text.substr(1));
}

// A file its reader may not read. Root reads everything, so as root the
// check runs in a child process that has given up root first.
TEST(DirectHandles, AnUnreadableFileFailsToOpen) {
  ScratchDir dir(disk_base());
  const fs::path path = dir.path() / "secret.bin";
  write_file(path, 5000, 9);
  fs::permissions(dir.path(), fs::perms::all);  // the child must reach the file
  // Takes the owner's own access away as well, which is enough to make the open fail when the test
  // doesn't run as root.
  fs::permissions(path, fs::perms::none);
  const std::u16string name = path.u16string();
  auto statuses_are_io_failure = [&] {
    uint8_t byte;
    return qel_open(u16(name)) == QEL_IO_FAILURE &&
           qel_read_direct(u16(name), 0, 1, &byte, 0) == QEL_IO_FAILURE;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(statuses_are_io_failure());
    return;
  }
  // The child reports through its exit code, because a failed expectation there would be recorded
  // only in its own copy of the test state. It leaves with _exit so that it runs no destructors or
  // exit handlers, and the scratch directory stays for the parent to remove.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group must change first: once the user id is no longer root, the process may not change
    // its group. Exit code 2 keeps a failure to drop root apart from 1, an unreadable file that
    // opened.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(statuses_are_io_failure() ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  // The exit code means something only if the child ended normally, so a child killed by a signal
  // stops the test here.
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_NE(WEXITSTATUS(wstatus), 2) << "the child could not give up root";
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "an unreadable file opened";
}
#endif

#ifdef _WIN32
// qel_open shares the file with readers only; qel_read_direct also with
// writers.
TEST(DirectHandles, SharingModes) {
  ScratchDir dir(disk_base());
  const fs::path path = dir.path() / "shared.bin";
  write_file(path, 8192, 10);
  const std::u16string name = path.u16string();
  const auto* wide = reinterpret_cast<const wchar_t*>(name.c_str());
  // The writer itself shares reading and writing, so when an open is refused the cause is the
  // share mode of qel_open and not that of the writer.
  auto open_for_writing = [&] {
    return CreateFileW(wide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  };

  const int64_t id = open_file(name);
  ASSERT_GT(id, 0);
  HANDLE writer = open_for_writing();
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "a writer got in while qel_open held the file";
  // If a writer did get in, it is closed so that it can't disturb the opens that follow.
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_EQ(qel_close(static_cast<uint64_t>(id)), QEL_OK);

  // The reverse order: the writer is there first, and qel_open fails because it doesn't allow for
  // existing write access. qel_read_direct then reads all 8192 bytes with the same writer still
  // open.
  writer = open_for_writing();
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open_file(name), QEL_IO_FAILURE) << "qel_open shares with readers only";
  GuardedBuffer dst(8192, 0);
  EXPECT_EQ(qel_read_direct(u16(name), 0, 8192, dst.data(), 0), QEL_OK);
  EXPECT_EQ(dst.first_wrong(0, 0, 8192, 10), -1);
  CloseHandle(writer);
}
#endif

TEST(EmulatedSmoke, DirectFileReads) {
  ScratchDir dir(disk_base());
  write_file(dir.path() / "tiny.bin", 10000, 11);
  const std::u16string name = (dir.path() / "tiny.bin").u16string();
  const int64_t id = open_file(name);
  ASSERT_GT(id, 0);
  GuardedBuffer a(10, 0);
  EXPECT_EQ(qel_read_at(static_cast<uint64_t>(id), 5, 10, a.data(), 0, 0), QEL_OK);
  EXPECT_EQ(a.first_wrong(5, 0, 10, 11), -1);
  EXPECT_EQ(qel_close(static_cast<uint64_t>(id)), QEL_OK);
  GuardedBuffer b(8192, 0);
  EXPECT_EQ(qel_read_direct(u16(name), 0, 8192, b.data(), 0), QEL_OK);
  EXPECT_EQ(b.first_wrong(0, 0, 8192, 11), -1);
  // The reads at 0 and 8192 together cover the file, 8192 + 1808 = 10000. The first is a whole
  // number of 4096-byte blocks into an aligned buffer; this one is the partial tail into a buffer
  // one byte off.
  GuardedBuffer c(1808, 1);
  EXPECT_EQ(qel_read_direct(u16(name), 8192, 1808, c.data(), 0), QEL_OK);
  EXPECT_EQ(c.first_wrong(8192, 0, 1808, 11), -1);
}

}  // namespace
