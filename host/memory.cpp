/*
 * Maps, trims and releases the anonymous memory behind PageBuffer. data_ and mapped_ describe one
 * owned mapping, which moves hand over and the destructor unmaps.
 */
#include "memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "error.h"

namespace host {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

PageBuffer::PageBuffer(size_t bytes) : size_(bytes) {
  if (bytes == 0) return;
  // Map one huge page more and start on its boundary.
  mapped_ = (bytes + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
  void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    throw HostError("cannot map " + std::to_string(bytes) + " bytes: " + std::strerror(errno));
  }
  auto* base = static_cast<uint8_t*>(p);
  const size_t skip = (kHugePage - reinterpret_cast<uintptr_t>(base) % kHugePage) % kHugePage;
  if (skip > 0) ::munmap(base, skip);
  // Skip and tail together make one huge page. For 3 MiB the mapping is 6 MiB; a base 1 MiB past a
  // boundary gives a skip of 1 MiB, a tail of 1 MiB and 4 MiB kept. With an aligned base the tail
  // is the whole extra 2 MiB.
  const size_t tail = mapped_ - skip - (mapped_ - kHugePage);
  if (tail > 0) ::munmap(base + mapped_ - tail, tail);
  data_ = base + skip;
  mapped_ -= kHugePage;
  ::madvise(data_, mapped_, MADV_HUGEPAGE);
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, mapped_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

}  // namespace host
