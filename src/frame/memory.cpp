#include "frame/memory.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace qel {

void out_of_memory(uint64_t bytes) noexcept {
  std::fprintf(stderr, "memory allocation of %" PRIu64 " bytes failed\n", bytes);
  std::fflush(stderr);
  std::abort();
}

uint64_t checked_bytes(uint64_t count, uint64_t size) {
  const unsigned __int128 bytes = static_cast<unsigned __int128>(count) * size;
  if (bytes > static_cast<unsigned __int128>(INT64_MAX)) {
    throw std::length_error("allocation size is not representable");
  }
  return static_cast<uint64_t>(bytes);
}

void* allocate(uint64_t bytes) {
  if (bytes > static_cast<uint64_t>(INT64_MAX)) {
    throw std::length_error("allocation size is not representable");
  }
  const uint64_t request = bytes == 0 ? 1 : bytes;
  void* p = ::operator new(static_cast<size_t>(request), std::align_val_t{kScratchAlign}, std::nothrow);
  if (p == nullptr) out_of_memory(bytes);
  return p;
}

void release(void* p) noexcept {
  if (p != nullptr) ::operator delete(p, std::align_val_t{kScratchAlign});
}

namespace {

struct ThreadFloats {
  float* data = nullptr;
  uint64_t capacity = 0;
  ~ThreadFloats() { release(data); }
};

thread_local ThreadFloats t_floats;

}  // namespace

float* thread_floats(uint64_t count) {
  ThreadFloats& b = t_floats;
  if (count > b.capacity) {
    float* grown = static_cast<float*>(allocate(checked_bytes(count, sizeof(float))));
    release(b.data);
    b.data = grown;
    b.capacity = count;
  }
  return b.data;
}

}  // namespace qel
