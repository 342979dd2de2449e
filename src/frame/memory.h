// Per-call heap scratch. A request the heap cannot serve ends the process with
// one line on standard error; a request whose byte size does not fit in a
// signed 64-bit value is raised instead (and becomes kInternalFailure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace qel {

[[noreturn]] void out_of_memory(uint64_t bytes) noexcept;

// Byte size of `count` elements of `size` bytes; throws when it is above
// 2^63 - 1.
uint64_t checked_bytes(uint64_t count, uint64_t size);

// Allocates `bytes` (at least 1) aligned to a cache line; never returns null.
inline constexpr size_t kScratchAlign = 64;
void* allocate(uint64_t bytes);
void release(void* p) noexcept;

// A buffer of at least `count` floats on a cache line, owned by the calling
// thread and kept for its life: the kernels put an input in the lane order
// of their decoder here once per call, rather than once per tile, and
// attention keeps there the scores that idle workers compute for the
// records of its call. It only grows (the largest request so far: cols
// floats for the products, up to 2^23 for attention) and is released when
// the thread ends. Its contents are not kept between uses.
// Null when it cannot be had; the caller then does without it. It lives in
// a platform thread slot, not a C++ thread_local (see platform.h).
float* thread_floats(uint64_t count) noexcept;

// What a user of the thread's buffer put in it, in the user's own words. A
// key whose first word is 0 describes nothing and matches no key.
struct FloatsKey {
  uint64_t words[5] = {};
  bool operator==(const FloatsKey&) const = default;
};

// thread_floats, for a user that describes what it puts there: *kept says
// whether the buffer still holds what the thread's last use with an equal
// key left in it (no other use came between and the buffer did not move).
// The row chunks of one product that a worker runs in turn arrange their
// inputs once that way instead of once per chunk.
float* thread_floats(uint64_t count, const FloatsKey& key, bool* kept) noexcept;

// A number no other call of this process gets (never 0), for keys that must
// not outlive the call that made them.
uint64_t unique_call_id() noexcept;

// An uninitialised array of trivially constructible T that lives for one call.
template <class T>
class Scratch {
  static_assert(std::is_trivially_default_constructible_v<T> &&
                std::is_trivially_destructible_v<T> && alignof(T) <= kScratchAlign);

 public:
  Scratch() = default;
  explicit Scratch(uint64_t count)
      : data_(static_cast<T*>(allocate(checked_bytes(count, sizeof(T))))), size_(count) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  Scratch(Scratch&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  Scratch& operator=(Scratch&& o) noexcept {
    if (this != &o) {
      release(data_);
      data_ = o.data_;
      size_ = o.size_;
      o.data_ = nullptr;
      o.size_ = 0;
    }
    return *this;
  }
  ~Scratch() { release(data_); }

  T* data() const { return data_; }
  uint64_t size() const { return size_; }
  T& operator[](uint64_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace qel
