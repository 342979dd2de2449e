// Linux side of the file services: O_DIRECT descriptors read with pread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/file.h"

namespace qel::platform {
namespace {

// UTF-16 to UTF-8. A lone high or low surrogate has no UTF-8 form: nothing.
std::optional<std::string> utf8_path(const uint16_t* path) {
  std::string out;
  for (size_t i = 0; path[i] != 0; ++i) {
    uint32_t c = path[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      const uint32_t low = path[i + 1];  // the terminator at worst
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

int open_retrying(const char* name, int flags) {
  for (;;) {
    const int fd = ::open(name, flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

std::optional<File> open_unbuffered(const uint16_t* path, Sharing) {
  const std::optional<std::string> name = utf8_path(path);
  if (!name) return std::nullopt;

  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it has no
  // effect on regular files and is dropped again below.
  const int base = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  int fd = open_retrying(name->c_str(), base | O_DIRECT);
  if (fd < 0 && errno == EINVAL) {
    fd = open_retrying(name->c_str(), base);  // no direct I/O on this file system
  }
  if (fd < 0) return std::nullopt;

  // Only regular files: a directory, device or FIFO is refused as an open
  // failure, as the Windows side refuses directories.
  struct stat st;
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint; its outcome does not matter
  return File{fd};
}

std::optional<int64_t> file_size(File file) noexcept {
  struct stat st;
  if (::fstat(static_cast<int>(file.os), &st) != 0 || st.st_size < 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

int64_t read_at(File file, uint64_t pos, void* dst, uint32_t len) noexcept {
  if (pos > static_cast<uint64_t>(INT64_MAX)) return 0;  // no file reaches that far
  for (;;) {
    const ssize_t got = ::pread(static_cast<int>(file.os), dst, len, static_cast<off_t>(pos));
    if (got >= 0) return got;
    if (errno != EINTR) return kReadFailed;
  }
}

void close_file(File file) noexcept {
  ::close(static_cast<int>(file.os));  // the descriptor is gone even when this reports EINTR
}

}  // namespace qel::platform
