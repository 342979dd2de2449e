// qel_open, qel_read_at, qel_close and qel_read_direct against small files on
// tmpfs (buffered reads) and on disk (direct reads), with fuzzed offsets,
// lengths, piece sizes, reader counts, destination placements (direct mode
// when everything is 4096-aligned), handles that are not open and paths that
// cannot be opened. A read that succeeds must deliver exactly the file's
// bytes; every other outcome must leave the destination untouched.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "direct_reference.h"
#include "harness.h"
#include "qel_native.h"

namespace {

using fuzz::Input;
using fuzz::Place;

// Most sizes sit on or beside a multiple of 4096 (4095, 4096, 4097, 8192), where a read's last
// block is short, full or just begun. Size 0 makes a non-empty read run past the end, whatever its
// offset.
constexpr uint64_t kSizes[] = {10000, 0, 1, 100, 4095, 4096, 4097, 8192, 65553, 200003};
// Itself a multiple of 4096, so a range that ends at or below it can be rounded up to a 4096
// boundary without wrapping past 2^64.
constexpr uint64_t kRangeEndLimit = 0xFFFFFFFFFFFFF000ull;  // 2^64 - 4096

struct TestFile {
  std::u16string path;
  uint64_t size;
  // Together with the offset this determines a byte through ref::file_byte, so expected contents
  // are recomputed on demand and no copy of the file is kept.
  uint32_t seed;
  uint64_t handle;  // open for the whole process
};

// Widens one char to one code unit, which is right for ASCII only. remove_all narrows the stored
// paths back the same way, so a base directory with other characters would need a real conversion
// in both places.
std::u16string utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The pointer refers to the string's own terminated buffer: the string must outlive the call it is
// passed to and must not change meanwhile.
const uint16_t* raw(const std::u16string& s) {
  return reinterpret_cast<const uint16_t*>(s.c_str());
}

// Built once, on the first files() call, and shared by later runs in the process. Only last_handle
// changes afterwards.
struct Files {
  std::vector<std::string> dirs;
  std::vector<TestFile> files;
  std::u16string missing, directory, lone_surrogate;
  // Highest handle number issued so far. open_read_close expects a new handle above it, and
  // refused takes larger numbers as never issued, so it must be updated after every successful
  // qel_open.
  uint64_t last_handle = 0;

  Files() {
    // tmpfs refuses direct I/O, so its files are read through the page cache;
    // the working directory is on disk in every build tree we run from.
    std::vector<std::string> bases;
    struct statfs fs;
    // Without a usable /dev/shm the list holds just the working directory, and dirs[0], used for
    // the unusable paths below, is then on disk.
    if (::statfs("/dev/shm", &fs) == 0) bases.push_back("/dev/shm");
    bases.push_back(".");
    // Runs on across both directories, so two files of equal size have different seeds: with ten
    // sizes, 1 to 10 in the first directory and 11 to 20 in the second.
    uint32_t seed = 1;
    for (const std::string& base : bases) {
      std::string dir = base + "/qel-fuzz-files-XXXXXX";
      // mkdtemp replaces the X characters in place, so dir holds the real name only after this
      // call and is recorded after it.
      if (::mkdtemp(dir.data()) == nullptr) fuzz::fail("mkdtemp in %s failed", base.c_str());
      dirs.push_back(dir);
      for (uint64_t size : kSizes) {
        const std::string name = dir + "/f" + std::to_string(size);
        std::vector<uint8_t> bytes(size);
        for (uint64_t i = 0; i < size; ++i) bytes[i] = ref::file_byte(i, seed);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The whole file has to go out in one write; a short count is treated as a failure. For
        // size 0 the expected result is 0.
        if (fd < 0 || ::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) {
          fuzz::fail("cannot write %s", name.c_str());
        }
        ::close(fd);
        // The seed advances here, after the bytes were generated from it, so the record keeps the
        // value that matches the contents.
        TestFile f{utf16(name), size, seed++, 0};
        const int64_t h = qel_open(raw(f.path));
        // Valid handles start at 1. refused relies on this when it uses 0 as a handle that was
        // never issued.
        if (h < 1) fuzz::fail("qel_open(%s) gave %ld", name.c_str(), static_cast<long>(h));
        f.handle = static_cast<uint64_t>(h);
        last_handle = f.handle;
        files.push_back(f);
      }
    }
    missing = utf16(dirs[0] + "/missing");
    // open(2) can succeed on a directory opened for reading, yet refused expects QEL_IO_FAILURE
    // for this path as well.
    directory = utf16(dirs[0]);
    lone_surrogate = utf16(dirs[0] + "/f100");
    // The last four units are "f100", so the unpaired high surrogate lands right after the slash.
    // A UTF-16 path holding it has no valid UTF-8 form.
    lone_surrogate.insert(lone_surrogate.size() - 4, 1, char16_t{0xD800});
    std::atexit([] { remove_all(); });
  }

  static void remove_all();
};

Files& files() {
  // Allocated with new and not destroyed on purpose. The constructor registers remove_all with
  // atexit before a static object's own destructor would be registered, and exit runs these in
  // reverse order, so a plain static would already be destroyed when remove_all walks its lists.
  static Files* f = new Files;
  return *f;
}

// Files go first because rmdir removes only empty directories. The leading :: is needed since
// plain files names the vector member inside this class.
void Files::remove_all() {
  for (const TestFile& f : ::files().files) {
    qel_close(f.handle);
    ::unlink(std::string(f.path.begin(), f.path.end()).c_str());
  }
  for (const std::string& d : ::files().dirs) ::rmdir(d.c_str());
}

// One read request, passed to the library as drawn, out-of-range values included. qel_read_direct
// takes no reader count, so threads is unused there.
struct Range {
  uint64_t offset, len, chunk, threads;
};

// Offsets and lengths around the file's end and 4096 boundaries, or past
// the last allowed range end; piece sizes and reader counts at their caps.
Range pick_range(Input& in, uint64_t size) {
  Range r;
  switch (in.range(0, 3)) {
    // Reaches up to 8200 bytes past the end, which is two 4096-byte blocks and 8 bytes.
    case 0: r.offset = in.range(0, size + 8200); break;
    case 1: r.offset = 4096 * in.range(0, size / 4096 + 2); break;
    // Starts within the last 5000 bytes. The min stops the subtraction from wrapping: for a
    // 100-byte file a draw of 3000 gives offset 0.
    case 2: r.offset = size - std::min<uint64_t>(size, in.range(0, 5000)); break;
    // At kRangeEndLimit just a zero length still fits; one below it, a single byte does, and that
    // read then fails as past the end of the file.
    default: r.offset = in.pick<uint64_t>({kRangeEndLimit, kRangeEndLimit - 1, UINT64_MAX,
                                           UINT64_MAX - 4095, uint64_t{1} << 63});
  }
  switch (in.range(0, 3)) {
    case 0: r.len = in.range(0, std::min<uint64_t>(size + 8200, fuzz::kSlotBytes)); break;
    case 1: r.len = 4096 * in.range(0, std::min<uint64_t>(size / 4096 + 2, 64)); break;
    // Depends on the offset chosen above: it reads exactly to the end of the file, or takes 0 to
    // 10 bytes when the offset is already at or past the end.
    case 2: r.len = size > r.offset ? size - r.offset : in.range(0, 10); break;
    // Huge lengths are not all refused as invalid: offset 0 with length kRangeEndLimit ends
    // exactly at the limit, so the expected result is QEL_PAST_END_OF_FILE.
    default: r.len = in.pick<uint64_t>({0, 1, kRangeEndLimit, UINT64_MAX, uint64_t{1} << 63});
  }
  // read_status ignores chunk and threads, so 0 and UINT64_MAX have to give the same status and
  // bytes as moderate values.
  r.chunk = in.flag() ? in.pick<uint64_t>({0, 1, 4095, 4096, 4097, 8192, 12288, 65536,
                                           uint64_t{1} << 24, uint64_t{1} << 28,
                                           (uint64_t{1} << 28) + 1, UINT64_MAX})
                      : in.range(0, 300000);
  r.threads = in.flag() ? in.range(0, 40) : in.pick<uint64_t>({33, 100, UINT64_MAX});
  return r;
}

bool range_refused(const Range& r) {
  // Subtracts instead of adding because offset + len could wrap. The first test keeps the
  // subtraction from going below zero. With offset kRangeEndLimit - 1, length 1 is accepted and
  // length 2 refused.
  return r.offset > kRangeEndLimit || r.len > kRangeEndLimit - r.offset;
}

// A destination of `len` bytes (at most a slot; longer ranges are refused
// before any byte is written), against either guard page.
uint8_t* take_dst(Input& in, uint64_t len) {
  const uint64_t bytes = std::min<uint64_t>(len, fuzz::kSlotBytes);
  const Place where = in.place();
  uint64_t shift = 0;
  if (where == Place::kStart) {
    // The shift is capped by the room left in the slot, so a full-slot destination stays at shift
    // 0. Zero is listed twice to keep more destinations unshifted, which direct mode needs.
    shift = std::min<uint64_t>(fuzz::kSlotBytes - bytes, in.pick<uint64_t>({0, 0, 1, 512, 4095}));
  }
  uint8_t* dst = fuzz::take_bytes(bytes, where, shift);
  // check_read looks for this pattern after a failed read, so it has to be in place before the
  // call.
  std::memset(dst, fuzz::kCanaryByte, bytes);
  return dst;
}

// Compares the status first, then the destination. A null f means there is no file whose bytes
// could be expected, so a success is not checked further.
void check_read(int32_t status, int32_t want, const uint8_t* dst, const Range& r,
                const TestFile* f, const char* what) {
  fuzz::expect_status(status, want, what);
  // Same cap as in take_dst; the two must agree, or the scan would run beyond the filled bytes.
  const uint64_t bytes = std::min<uint64_t>(r.len, fuzz::kSlotBytes);
  if (status != QEL_OK) {
    for (uint64_t i = 0; i < bytes; ++i) {
      if (dst[i] != fuzz::kCanaryByte) fuzz::fail("%s: byte %lu written on failure", what,
                                                  static_cast<unsigned long>(i));
    }
    return;
  }
  if (f == nullptr) return;
  for (uint64_t i = 0; i < r.len; ++i) {
    if (dst[i] != ref::file_byte(r.offset + i, f->seed)) {
      fuzz::fail("%s: byte %lu of [%lu, +%lu) of a %lu-byte file is %02x, not %02x", what,
                 static_cast<unsigned long>(i), static_cast<unsigned long>(r.offset),
                 static_cast<unsigned long>(r.len), static_cast<unsigned long>(f->size), dst[i],
                 ref::file_byte(r.offset + i, f->seed));
    }
  }
}

// What a read of an open file of `size` bytes must return.
int32_t read_status(const Range& r, bool null_dst, uint64_t size) {
  // The order of these tests is the expected precedence: a zero length succeeds even with a null
  // destination or an offset past the limit, and a null destination is reported before a bad
  // range.
  if (r.len == 0) return QEL_OK;
  if (null_dst) return QEL_NULL_POINTER;
  if (range_refused(r)) return QEL_INVALID_ARGUMENT;
  // The sum cannot wrap, since range_refused has already bounded it. In a 4096-byte file, offset
  // 4090 with length 6 ends at 4096 and succeeds, while length 10 ends at 4100 and fails.
  return r.offset + r.len > size ? QEL_PAST_END_OF_FILE : QEL_OK;
}

// The handle is a separate argument because open_read_close passes a second handle to a file whose
// own f.handle stays open.
void read_open_file(Input& in, const TestFile& f, uint64_t handle) {
  const Range r = pick_range(in, f.size);
  uint8_t* dst = take_dst(in, r.len);
  // dst is taken and filled even when null is passed, so check_read still has a buffer to scan.
  const bool null_dst = in.one_in(16);
  const int32_t status =
      qel_read_at(handle, r.offset, r.len, null_dst ? nullptr : dst, r.chunk, r.threads);
  check_read(status, read_status(r, null_dst, f.size), dst, r, &f, "qel_read_at");
}

void read_by_path(Input& in, const TestFile& f) {
  const Range r = pick_range(in, f.size);
  uint8_t* dst = take_dst(in, r.len);
  const bool null_dst = in.one_in(16);
  const int32_t status =
      qel_read_direct(raw(f.path), r.offset, r.len, null_dst ? nullptr : dst, r.chunk);
  check_read(status, read_status(r, null_dst, f.size), dst, r, &f, "qel_read_direct");
}

// A fresh handle: the next number, readable, closed once, then gone.
void open_read_close(Input& in, const TestFile& f) {
  Files& all = files();
  const int64_t h = qel_open(raw(f.path));
  // This also catches an error status and a reused number. Any larger number passes, so gaps
  // between handles are allowed.
  if (h <= static_cast<int64_t>(all.last_handle)) {
    fuzz::fail("qel_open gave %ld after handle %lu", static_cast<long>(h),
               static_cast<unsigned long>(all.last_handle));
  }
  // Recorded before the handle is closed, so refused does not later pick this number as one never
  // issued.
  all.last_handle = static_cast<uint64_t>(h);
  read_open_file(in, f, all.last_handle);
  fuzz::expect_status(qel_close(all.last_handle), QEL_OK, "qel_close");
  fuzz::expect_status(qel_close(all.last_handle), QEL_INVALID_ARGUMENT, "second qel_close");
  const Range r = pick_range(in, f.size);
  uint8_t* dst = take_dst(in, r.len);
  const int32_t status = qel_read_at(all.last_handle, r.offset, r.len, dst, r.chunk, r.threads);
  // A zero length succeeds even on a closed handle; any other length must be refused, whatever the
  // range.
  check_read(status, r.len == 0 ? QEL_OK : QEL_INVALID_ARGUMENT, dst, r, nullptr,
             "qel_read_at on a closed handle");
}

// Paths that cannot be opened, and handles that were never issued.
void refused(Input& in) {
  Files& all = files();
  const std::u16string* paths[] = {nullptr, &all.missing, &all.directory, &all.lone_surrogate};
  const std::u16string* path = paths[in.range(0, 3)];
  // The error status comes back through the handle's return value. The missing file, the directory
  // and the malformed name all share one status.
  const int32_t open_status = path == nullptr ? QEL_NULL_POINTER : QEL_IO_FAILURE;
  const int64_t h = qel_open(path == nullptr ? nullptr : raw(*path));
  if (h != open_status) fuzz::fail("qel_open of an unusable path gave %ld", static_cast<long>(h));

  const Range r = pick_range(in, 0);
  uint8_t* dst = take_dst(in, r.len);
  // Precedence for a read by path: zero length, then null path, then bad range, then the failed
  // open. A bad range on a missing file is thus an invalid argument, not an I/O failure.
  int32_t want = r.len == 0                      ? QEL_OK
                 : path == nullptr               ? QEL_NULL_POINTER
                 : range_refused(r)              ? QEL_INVALID_ARGUMENT
                                                 : QEL_IO_FAILURE;
  check_read(qel_read_direct(path == nullptr ? nullptr : raw(*path), r.offset, r.len, dst, r.chunk),
             want, dst, r, nullptr, "qel_read_direct of an unusable path");

  // Handles start at 1 and grow, so 0 and numbers above last_handle name nothing that was opened.
  const uint64_t never = in.pick<uint64_t>({0, all.last_handle + 1 + in.range(0, 1000),
                                            UINT64_MAX, uint64_t{1} << 63});
  fuzz::expect_status(qel_close(never), QEL_INVALID_ARGUMENT, "qel_close of a never-issued handle");
  const Range r2 = pick_range(in, 0);
  uint8_t* dst2 = take_dst(in, r2.len);
  want = r2.len == 0 ? QEL_OK : QEL_INVALID_ARGUMENT;
  check_read(qel_read_at(never, r2.offset, r2.len, dst2, r2.chunk, r2.threads), want, dst2, r2,
             nullptr, "qel_read_at of a never-issued handle");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::begin_run();
  Files& all = files();
  Input in(data, size);
  const TestFile& f = all.files[in.range(0, all.files.size() - 1)];
  switch (in.range(0, 5)) {
    // Reads through the long-lived handles and the refusals each take two of the six choices.
    case 0:
    case 1: read_open_file(in, f, f.handle); break;
    case 2: read_by_path(in, f); break;
    case 3: open_read_close(in, f); break;
    default: refused(in); break;
  }
  return 0;
}
