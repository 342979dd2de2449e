// The file exports under faults a careless or hostile host can cause: files
// that shrink or are replaced while they are read, closes racing reads,
// paths that are not regular files, empty and tiny files, ranges at and past
// the end, and many opens. Each case ends with its documented status; a read
// that returns 0 delivered exactly the file's bytes, and no read writes
// outside its destination range.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "direct_files.h"
#include "direct_reference.h"
#include "qel_native.h"

#ifdef __linux__
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

using namespace direct_files;
using ref::GuardedBuffer;

// Which export reads, and whether the range goes straight into the
// destination (offset, length and address multiples of 4096) or through the
// readers' bounce buffers.
struct Way {
  const char* name;
  bool by_handle;
  uint64_t misalign;
};
constexpr Way kWays[] = {{"qel_read_at, direct", true, 0},
                         {"qel_read_at, bounce", true, 1},
                         {"qel_read_direct, direct", false, 0},
                         {"qel_read_direct, bounce", false, 1}};

int32_t read_by(const Way& way, uint64_t id, const std::u16string& name, uint64_t offset,
                uint64_t len, void* dst, uint64_t chunk, uint64_t threads) {
  return way.by_handle ? qel_read_at(id, offset, len, dst, chunk, threads)
                       : qel_read_direct(u16(name), offset, len, dst, chunk);
}

class DirectFaults : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::optional<fs::path> base = base_of(GetParam());
    if (!base) GTEST_SKIP() << "no " << GetParam() << " here";
    dir_.emplace(*base);
  }
  const fs::path& dir() const { return dir_->path(); }

 private:
  std::optional<ScratchDir> dir_;
};

// A file cut short while a long read of it runs (4096-byte pieces): the
// read returns 0 with every byte when the cut came after it, or -9. Never
// another status, never wrong bytes on 0, never a byte outside the range.
// (Windows lets no writer in while qel_open holds a file.)
TEST_P(DirectFaults, AFileCutShortDuringAReadGivesPastEndOrAllItsBytes) {
  const uint64_t size = 4 * MiB;
  const fs::path path = dir() / "shrinking.bin";
  const std::u16string name = path.u16string();
  int past_end = 0, whole = 0;
  for (const Way& way : kWays) {
#ifdef _WIN32
    if (way.by_handle) continue;
#endif
    for (const uint64_t cut : {uint64_t{0}, uint64_t{12345}, size / 2}) {
      for (const uint64_t readers : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << way.name << ", cut to " << cut << ", " << readers
                                        << " readers");
        write_file(path, size, static_cast<uint32_t>(cut));
        const int64_t id = way.by_handle ? qel_open(u16(name)) : 0;
        if (way.by_handle) ASSERT_GT(id, 0);
        GuardedBuffer dst(size - 4096, way.misalign);
        std::atomic<bool> started{false};
        int32_t status = 1;
        std::thread reader([&] {
          started.store(true);
          status = read_by(way, static_cast<uint64_t>(id), name, 4096, size - 4096, dst.data(),
                           4096, readers);
        });
        while (!started.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        fs::resize_file(path, cut);
        reader.join();
        if (status == QEL_OK) {
          ++whole;
          EXPECT_EQ(dst.first_wrong(4096, 0, size - 4096, static_cast<uint32_t>(cut)), -1);
        } else {
          ++past_end;
          EXPECT_EQ(status, QEL_PAST_END_OF_FILE);
        }
        EXPECT_EQ(dst.guard_damage(), -1);
        if (way.by_handle) EXPECT_EQ(qel_close(static_cast<uint64_t>(id)), QEL_OK);
      }
    }
  }
  RecordProperty("cut_during_the_read", past_end);
  RecordProperty("cut_after_the_read", whole);
}

#ifdef __linux__
// A file replaced (renamed over) while it is read. A handle reads the file
// it opened, whatever the path names later; qel_read_direct reads one file
// or the other, never a mixture.
TEST_P(DirectFaults, AFileReplacedDuringAReadIsReadWhole) {
  const uint64_t size = 2 * MiB + 100;
  const fs::path path = dir() / "replaced.bin", next = dir() / "next.bin";
  const std::u16string name = path.u16string();
  for (const Way& way : kWays) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << way.name << ", round " << round);
      write_file(path, size, 21);
      write_file(next, size, 22);
      const int64_t id = way.by_handle ? qel_open(u16(name)) : 0;
      if (way.by_handle) ASSERT_GT(id, 0);
      GuardedBuffer dst(size - 4096 * way.misalign, way.misalign);
      const uint64_t offset = 4096 * way.misalign;
      int32_t status = 1;
      std::thread reader([&] {
        status = read_by(way, static_cast<uint64_t>(id), name, offset, size - offset,
                         dst.data(), 4096, 2);
      });
      std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      fs::rename(next, path);
      reader.join();
      ASSERT_EQ(status, QEL_OK);
      const bool old_file = dst.first_wrong(offset, 0, size - offset, 21) == -1;
      const bool new_file = dst.first_wrong(offset, 0, size - offset, 22) == -1;
      EXPECT_TRUE(old_file || (new_file && !way.by_handle)) << "a mixture, or the wrong file";
      EXPECT_EQ(dst.guard_damage(), -1);
      if (way.by_handle) EXPECT_EQ(qel_close(static_cast<uint64_t>(id)), QEL_OK);
    }
  }
}
#endif

// Host threads read one handle while another closes it: each read returns
// 0 with every byte, or -6 when the close came first; the file is closed
// once the last read has ended.
TEST_P(DirectFaults, ClosesRaceReads) {
  const uint64_t size = MiB + 4096;
  const fs::path path = dir() / "raced.bin";
  write_file(path, size, 23);
  const std::u16string name = path.u16string();
  const size_t handles = open_os_handles();
  for (int round = 0; round < 4; ++round) {
    const int64_t id = qel_open(u16(name));
    ASSERT_GT(id, 0);
    std::atomic<int> wrong{0}, finished{0}, refused{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([&, t] {
        for (int i = 0; i < 6; ++i) {
          const uint64_t misalign = static_cast<uint64_t>((t + i) % 2);
          const uint64_t offset = 4096 * static_cast<uint64_t>(t + misalign);
          GuardedBuffer dst(size - offset, misalign);
          const int32_t status = qel_read_at(static_cast<uint64_t>(id), offset, size - offset,
                                             dst.data(), 16384, static_cast<uint64_t>(1 + i % 4));
          if (status == QEL_INVALID_ARGUMENT) {
            ++refused;
          } else if (status != QEL_OK || dst.first_wrong(offset, 0, size - offset, 23) != -1 ||
                     dst.guard_damage() != -1) {
            ++wrong;
          } else {
            ++finished;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    EXPECT_EQ(qel_close(static_cast<uint64_t>(id)), QEL_OK);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
    EXPECT_EQ(finished.load() + refused.load(), 18);
  }
  EXPECT_EQ(open_os_handles(), handles) << "a file stayed open after its last read";
}

// A file of 0 to 8191 bytes: read whole through both exports and both ways,
// read one byte past its end (-9), and read nothing (0).
TEST_P(DirectFaults, EmptyAndTinyFiles) {
  for (const uint64_t size : {0u, 1u, 7u, 4095u, 4096u, 4097u, 8191u}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    const fs::path path = dir() / ("tiny-" + std::to_string(size) + ".bin");
    write_file(path, size, 24);
    const std::u16string name = path.u16string();
    const int64_t id = qel_open(u16(name));
    ASSERT_GT(id, 0) << "an empty file opens too";
    for (const Way& way : kWays) {
      SCOPED_TRACE(way.name);
      if (size > 0) {
        GuardedBuffer dst(size, way.misalign);
        EXPECT_EQ(read_by(way, static_cast<uint64_t>(id), name, 0, size, dst.data(), 0, 0),
                  QEL_OK);
        EXPECT_EQ(dst.first_wrong(0, 0, size, 24), -1);
        EXPECT_EQ(dst.guard_damage(), -1);
      }
      GuardedBuffer past(size + 1, way.misalign);
      EXPECT_EQ(read_by(way, static_cast<uint64_t>(id), name, 0, size + 1, past.data(), 0, 0),
                QEL_PAST_END_OF_FILE);
      EXPECT_EQ(read_by(way, static_cast<uint64_t>(id), name, size, 1, past.data(), 0, 0),
                QEL_PAST_END_OF_FILE);
      EXPECT_TRUE(past.untouched(0, size + 1)) << "-9 before any read";
      EXPECT_EQ(past.guard_damage(), -1);
      EXPECT_EQ(read_by(way, static_cast<uint64_t>(id), name, size, 0, past.data(), 0, 0), QEL_OK);
    }
    EXPECT_EQ(qel_close(static_cast<uint64_t>(id)), QEL_OK);
  }
}

// Ranges around the end of a file and around the top of the 64-bit range,
// through both exports.
TEST_P(DirectFaults, RangesAtAndPastTheEnd) {
  const uint64_t size = 3 * 4096 + 5;
  const fs::path path = dir() / "ends.bin";
  write_file(path, size, 25);
  const std::u16string name = path.u16string();
  const int64_t id = qel_open(u16(name));
  ASSERT_GT(id, 0);
  struct Case {
    uint64_t offset, len;
    int32_t status;
  };
  const Case cases[] = {
      {0, size, QEL_OK},
      {size - 1, 1, QEL_OK},
      {size - 5, 5, QEL_OK},            // the part past the last whole sector
      {3 * 4096, 5, QEL_OK},
      {3 * 4096 - 1, 6, QEL_OK},
      {0, size + 1, QEL_PAST_END_OF_FILE},
      {size, 1, QEL_PAST_END_OF_FILE},
      {size - 1, 2, QEL_PAST_END_OF_FILE},
      {4 * 4096, 4096, QEL_PAST_END_OF_FILE},  // a whole sector past the end
      {size + 1, 0, QEL_OK},                   // nothing asked: nothing checked
      {kTop - 1, 1, QEL_PAST_END_OF_FILE},     // ends at 2^64 - 4096: a valid range
      {kTop, 1, QEL_INVALID_ARGUMENT},
      {1, kTop, QEL_INVALID_ARGUMENT},
      {UINT64_MAX, 1, QEL_INVALID_ARGUMENT},
      {1, UINT64_MAX, QEL_INVALID_ARGUMENT},   // the end wraps to 0
      {4096, UINT64_MAX - 4095, QEL_INVALID_ARGUMENT},
      {UINT64_MAX, UINT64_MAX, QEL_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    for (const Way& way : kWays) {
      SCOPED_TRACE(testing::Message() << way.name << ": offset " << c.offset << " len " << c.len);
      const uint64_t len = c.len < 2 * size ? c.len : 16;  // the buffer of a refused range is small
      GuardedBuffer dst(len, way.misalign);
      EXPECT_EQ(read_by(way, static_cast<uint64_t>(id), name, c.offset, c.len, dst.data(), 0, 0),
                c.status);
      if (c.status == QEL_OK) {
        EXPECT_EQ(dst.first_wrong(c.offset, 0, c.len, 25), -1);
      } else {
        EXPECT_TRUE(dst.untouched(0, len));
      }
      EXPECT_EQ(dst.guard_damage(), -1);
    }
  }
  EXPECT_EQ(qel_close(static_cast<uint64_t>(id)), QEL_OK);
}

// Opens and closes by the ten thousand, failed opens and whole-call reads
// by the thousand: afterwards the process holds no more descriptors (or
// handles) than before.
TEST_P(DirectFaults, TenThousandOpensLeaveNothingOpen) {
  const fs::path path = dir() / "cycled.bin";
  write_file(path, 10000, 26);
  const std::u16string name = path.u16string(), folder = dir().u16string(),
                       missing = (dir() / "missing.bin").u16string();
  const size_t handles = open_os_handles();
  for (int i = 0; i < 10000; ++i) {
    const int64_t id = qel_open(u16(name));
    ASSERT_GT(id, 0) << "open " << i;
    if (i % 1000 == 0) {
      uint8_t byte = 0;
      ASSERT_EQ(qel_read_at(static_cast<uint64_t>(id), 9999, 1, &byte, 0, 0), QEL_OK);
      ASSERT_EQ(byte, ref::file_byte(9999, 26));
    }
    ASSERT_EQ(qel_close(static_cast<uint64_t>(id)), QEL_OK) << "close " << i;
  }
  uint8_t bytes[16];
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(qel_open(u16(folder)), QEL_IO_FAILURE);
    ASSERT_EQ(qel_open(u16(missing)), QEL_IO_FAILURE);
    ASSERT_EQ(qel_read_direct(u16(name), 100, 16, bytes, 0), QEL_OK);
    ASSERT_EQ(qel_read_direct(u16(name), 9990, 16, bytes, 0), QEL_PAST_END_OF_FILE);
  }
  EXPECT_EQ(open_os_handles(), handles);
}

INSTANTIATE_TEST_SUITE_P(Places, DirectFaults, testing::Values("disk", "tmpfs"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

#ifdef __linux__
// Only regular files open: a FIFO (with no writer: the open must not wait
// for one), a socket, character devices and a directory are refused, by
// both exports, and leave nothing open.
TEST(DirectFaultsLinux, OnlyRegularFilesOpen) {
  ScratchDir dir(disk_base());
  const fs::path fifo = dir.path() / "fifo", socket_path = dir.path() / "socket";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero-link");
  const size_t handles = open_os_handles();
  const fs::path paths[] = {fifo, socket_path, "/dev/null", "/dev/zero", "/dev/urandom",
                            dir.path() / "zero-link", dir.path(), "/"};
  for (const fs::path& p : paths) {
    const std::u16string name = p.u16string();
    EXPECT_EQ(qel_open(u16(name)), QEL_IO_FAILURE) << p;
    uint8_t byte = 0x5A;
    EXPECT_EQ(qel_read_direct(u16(name), 0, 1, &byte, 0), QEL_IO_FAILURE) << p;
    EXPECT_EQ(byte, 0x5A) << p;
  }
  EXPECT_EQ(open_os_handles(), handles);
  ::close(sock);
}

// A file whose size is 0 at open, as most /proc files report, reads as
// empty: every read of it is past its end.
TEST(DirectFaultsLinux, AFileOfSizeZeroAtOpenReadsAsEmpty) {
  const std::u16string name = u"/proc/self/status";
  const int64_t id = qel_open(u16(name));
  ASSERT_GT(id, 0);
  uint8_t byte = 0x5A;
  EXPECT_EQ(qel_read_at(static_cast<uint64_t>(id), 0, 1, &byte, 0, 0), QEL_PAST_END_OF_FILE);
  EXPECT_EQ(qel_read_at(static_cast<uint64_t>(id), 0, 0, &byte, 0, 0), QEL_OK);
  EXPECT_EQ(qel_read_direct(u16(name), 0, 1, &byte, 0), QEL_PAST_END_OF_FILE);
  EXPECT_EQ(byte, 0x5A);
  EXPECT_EQ(qel_close(static_cast<uint64_t>(id)), QEL_OK);
}
#endif

#ifdef _WIN32
// Devices and directories are refused, by both exports.
TEST(DirectFaultsWindows, OnlyFilesOpen) {
  ScratchDir dir(disk_base());
  const std::u16string names[] = {u"NUL", u"\\\\.\\NUL", u"CONIN$", dir.path().u16string()};
  for (const std::u16string& name : names) {
    EXPECT_EQ(qel_open(u16(name)), QEL_IO_FAILURE);
    uint8_t byte = 0x5A;
    EXPECT_EQ(qel_read_direct(u16(name), 0, 1, &byte, 0), QEL_IO_FAILURE);
    EXPECT_EQ(byte, 0x5A);
  }
}
#endif

}  // namespace
