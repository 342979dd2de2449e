// Files opened for unbuffered reads at explicit positions. file_posix.cpp and
// file_win32.cpp implement this header.
//
// Unbuffered reads bypass the operating system's file cache; they must start
// at a sector-aligned position, ask for whole sectors and land at a
// sector-aligned address. Callers keep all three at multiples of 4096, which
// every sector size we handle divides. Where a file system refuses unbuffered
// access (Linux procfs and sysfs, tmpfs before 6.6, some FUSE file systems),
// the POSIX side falls back to ordinary reads so the data still arrives.
#pragma once

#include <cstdint>
#include <optional>

namespace qel::platform {

// An open file: a descriptor on POSIX, a HANDLE on Windows. Plain value; it
// is closed only by close_file.
struct File {
  intptr_t os = -1;
};

// Whom the file is shared with while it is open. Windows enforces this;
// POSIX has no mandatory equivalent, so there both values behave alike.
enum class Sharing {
  kReaders,            // others may read it but not write it
  kReadersAndWriters,  // others may read and write it meanwhile
};

// Opens an existing regular file for unbuffered sequential reading. `path`
// is a null-terminated UTF-16 name (on POSIX converted to UTF-8; a name with
// an unpaired surrogate cannot be opened). Nothing on any failure.
std::optional<File> open_unbuffered(const uint16_t* path, Sharing sharing);

// The file's size in bytes, or nothing when the system cannot tell (or
// reports a negative size).
std::optional<int64_t> file_size(File file) noexcept;

// What one positioned read gave: bytes read (> 0), 0 at the end of data, or
// kReadFailed.
inline constexpr int64_t kReadFailed = -1;

// Reads up to `len` bytes at file position `pos` into `dst`, without moving
// any shared file position, so several threads may read one file at once.
// Interrupted system calls are repeated.
int64_t read_at(File file, uint64_t pos, void* dst, uint32_t len) noexcept;

// Closes the file; the outcome is ignored.
void close_file(File file) noexcept;

}  // namespace qel::platform
