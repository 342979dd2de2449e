/*
 * Hands out two kinds of heap memory on kScratchAlign boundaries: blocks that the caller gives
 * back through release, and one growing float buffer per thread. A block the heap cannot supply
 * ends the process, while a failed buffer request returns null and leaves the thread's earlier
 * buffer in place. The buffer hangs off g_floats_slot, whose callback deletes the ThreadFloats and
 * its data with it.
 */
#include "frame/memory.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "platform/platform.h"

namespace qel {

void out_of_memory(uint64_t bytes) noexcept {
  std::fprintf(stderr, "memory allocation of %" PRIu64 " bytes failed\n", bytes);
  std::fflush(stderr);
  std::abort();
}

uint64_t checked_bytes(uint64_t count, uint64_t size) {
  // In 64 bits, 2^62 elements of 4 bytes would wrap to 0 and pass the test; in 128 bits they
  // throw.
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
  FloatsKey key;  // what the last use put there
  ~ThreadFloats() { release(data); }
};

std::atomic<uint64_t> g_calls{0};

const platform::ThreadSlot g_floats_slot{
    [](void* buffer) { delete static_cast<ThreadFloats*>(buffer); }};

}  // namespace

// The counter starts at 0, so the first id is 1. Relaxed order is enough because the id publishes
// no other memory.
uint64_t unique_call_id() noexcept { return g_calls.fetch_add(1, std::memory_order_relaxed) + 1; }

float* thread_floats(uint64_t count) noexcept {
  bool kept = false;
  return thread_floats(count, FloatsKey{}, &kept);
}

float* thread_floats(uint64_t count, const FloatsKey& key, bool* kept) noexcept {
  *kept = false;
  auto* b = static_cast<ThreadFloats*>(platform::thread_value(g_floats_slot));
  if (b == nullptr) {
    b = new (std::nothrow) ThreadFloats;
    if (b == nullptr) return nullptr;
    // Without the slot nothing would delete the struct at thread end, so it is dropped here.
    if (!platform::set_thread_value(g_floats_slot, b)) {
      delete b;
      return nullptr;
    }
  }
  if (count > b->capacity) {
    void* grown = ::operator new(static_cast<size_t>(count * sizeof(float)),
                                 std::align_val_t{kScratchAlign}, std::nothrow);
    if (grown == nullptr) return nullptr;
    release(b->data);
    b->data = static_cast<float*>(grown);
    b->capacity = count;
    // The old floats are not copied, so the old key must not match the new block.
    b->key = FloatsKey{};
  }
  *kept = key.words[0] != 0 && key == b->key;
  // Unkeyed uses store their zero key too, which makes the next keyed use miss. The count is not
  // compared, so a key must itself tell apart contents of different lengths.
  b->key = key;
  return b->data;
}

}  // namespace qel
