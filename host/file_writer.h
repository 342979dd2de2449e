// Writing a file so that a half-written one never passes as complete: the
// bytes go to "<path>.partial", and only after every write, the flush to the
// disk and the close have succeeded is it renamed to <path>. Any failure
// (a full disk, a write error, an error reported at fsync or close) raises
// one message naming the file and the problem, and the partial file is
// removed.
//
// Writes are unbuffered (O_DIRECT) where the file system allows it: the data
// then goes from the caller's pages to the disk without filling the page
// cache, which on a machine slow to hand out fresh memory writes about three
// times faster. Offsets, lengths and addresses are then multiples of 4096.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <string>

#include "memory.h"

namespace host {

class PartialFile {
 public:
  explicit PartialFile(std::string path);
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Writes all of [data, data + len) at offset; with unbuffered writes all
  // three must be multiples of 4096.
  void write_at(uint64_t offset, const void* data, size_t len);
  // Flushes to the disk, closes, and gives the file its name.
  void commit();

  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void fail(const char* what, int error);

  std::string path_, partial_;
  int fd_ = -1;
  bool committed_ = false;
};

// Sequential writing through two page-aligned staging buffers: one fills
// while the other is written in the background, so producing the bytes and
// writing them overlap.
class Appender {
 public:
  Appender(PartialFile& file, uint64_t start);
  ~Appender();

  void append(const void* data, size_t len);
  // Zeros up to the next multiple of 4096.
  void pad_to_page();
  // Writes what is staged and waits; the position must be on a page.
  void finish();
  uint64_t position() const { return position_; }

 private:
  void flush_full_buffer();
  void wait();

  PartialFile& file_;
  PageBuffer buffers_[2];
  int current_ = 0;
  size_t fill_ = 0;
  uint64_t position_;       // file offset of the next appended byte
  uint64_t buffer_start_;   // file offset of the current buffer's first byte
  std::future<void> pending_;
};

}  // namespace host
