/*
 * Puts bytes into a temporary file beside the target and renames it once they are on the disk. An
 * Appender copies what it is given into one of two staging buffers; when that one is full, a
 * background task writes it through PartialFile::write_at while the other fills. At most one such
 * write is in flight, and its exception surfaces at the next wait. The order of calls is append
 * and pad, then finish, then commit, because commit closes the descriptor the writes use.
 */
#include "file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "container.h"
#include "error.h"

namespace host {
namespace {

// 8 MiB is a multiple of 4096, so a full buffer has a valid length for unbuffered writes and
// leaves the next offset on a page if the start was on one.
constexpr size_t kStagingBytes = size_t{8} << 20;

}  // namespace

PartialFile::PartialFile(std::string path) : path_(std::move(path)), partial_(path_ + ".partial") {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  fd_ = ::open(partial_.c_str(), flags | O_DIRECT, 0644);
  // EINVAL is how a file system refuses O_DIRECT; the second open then goes through the page
  // cache.
  if (fd_ < 0 && errno == EINVAL) fd_ = ::open(partial_.c_str(), flags, 0644);
  if (fd_ < 0) fail("cannot create", errno);
}

PartialFile::~PartialFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(partial_.c_str());
}

void PartialFile::fail(const char* what, int error) {
  throw HostError(path_ + ": " + what + " " + partial_ + ": " + std::strerror(error));
}

void PartialFile::write_at(uint64_t offset, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    const ssize_t n = ::pwrite(fd_, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write", errno);
    // Without progress the loop would never end, so a write of zero bytes is reported as a full
    // disk.
    if (n == 0) fail("cannot write", ENOSPC);
    p += n;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
}

void PartialFile::commit() {
  if (::fsync(fd_) != 0) fail("cannot flush", errno);
  const int fd = fd_;
  // Cleared before the close, so that after a failing close the destructor does not close the same
  // number again.
  fd_ = -1;
  if (::close(fd) != 0) fail("cannot close", errno);
  // The rename replaces an existing file of that name in one step.
  if (::rename(partial_.c_str(), path_.c_str()) != 0) fail("cannot rename", errno);
  committed_ = true;
  // The new name reaches the disk with the directory.
  const std::filesystem::path dir = std::filesystem::absolute(path_).parent_path();
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

Appender::Appender(PartialFile& file, uint64_t start)
    : file_(file), position_(start), buffer_start_(start) {
  buffers_[0] = PageBuffer(kStagingBytes);
  buffers_[1] = PageBuffer(kStagingBytes);
}

Appender::~Appender() {
  // An error is reported by finish(); here only the thread is joined.
  if (pending_.valid()) pending_.wait();
}

void Appender::wait() {
  if (pending_.valid()) pending_.get();
}

void Appender::append(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    const size_t n = std::min(len, kStagingBytes - fill_);
    std::memcpy(buffers_[current_].data() + fill_, p, n);
    fill_ += n;
    position_ += n;
    p += n;
    len -= n;
    if (fill_ == kStagingBytes) flush_full_buffer();
  }
}

void Appender::pad_to_page() {
  // Position 5000 rounds up to 8192 and takes 3192 zeros; a position already on a page takes none.
  const uint64_t pad = round_up_page(position_) - position_;
  std::memset(buffers_[current_].data() + fill_, 0, pad);  // the buffer ends on a page
  fill_ += pad;
  position_ += pad;
  if (fill_ == kStagingBytes) flush_full_buffer();
}

void Appender::flush_full_buffer() {
  // The other buffer may still be on its way to the disk. Waiting before the switch frees it for
  // refilling and rethrows an error of its write.
  wait();
  const uint8_t* data = buffers_[current_].data();
  const uint64_t offset = buffer_start_;
  const size_t len = fill_;
  // The pointer, offset and length are captured by value, since the members they come from change
  // right below.
  pending_ = std::async(std::launch::async, [this, data, offset, len] {
    file_.write_at(offset, data, len);
  });
  current_ ^= 1;
  buffer_start_ += fill_;
  fill_ = 0;
}

void Appender::finish() {
  if (fill_ > 0) {
    wait();
    file_.write_at(buffer_start_, buffers_[current_].data(), fill_);
    buffer_start_ += fill_;
    fill_ = 0;
  }
  wait();
}

}  // namespace host
