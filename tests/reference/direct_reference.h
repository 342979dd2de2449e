// Test data and destinations for the file reads: a byte pattern that differs
// at every position (so a misplaced piece shows), and a destination buffer
// at a chosen distance from a 4096 boundary, with guard bytes on both sides.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace ref {

inline uint8_t file_byte(uint64_t pos, uint32_t seed = 0) {
  const uint64_t x = (pos + 1) * 0x9E3779B97F4A7C15ull + seed * 0xBF58476D1CE4E5B9ull;
  return static_cast<uint8_t>((x ^ (x >> 29)) >> 48);
}

class GuardedBuffer {
 public:
  static constexpr uint64_t kGuard = 8192;
  static constexpr uint8_t kFill = 0xA5;

  // `len` bytes starting `misalign` bytes past a multiple of 4096.
  GuardedBuffer(uint64_t len, uint64_t misalign)
      : len_(len),
        total_(len + misalign + 2 * kGuard),
        base_(static_cast<uint8_t*>(::operator new(total_, std::align_val_t{4096}))),
        data_(base_ + kGuard + misalign) {
    std::memset(base_, kFill, total_);
  }
  ~GuardedBuffer() { ::operator delete(base_, std::align_val_t{4096}); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() const { return data_; }
  uint64_t size() const { return len_; }

  bool holds(uintptr_t p) const {
    const auto first = reinterpret_cast<uintptr_t>(data_);
    return p >= first && p < first + len_;
  }
  // Offset (from the block's start) of the first changed byte outside the
  // buffer, or -1.
  int64_t guard_damage() const {
    for (uint8_t* p = base_; p < base_ + total_; ++p) {
      if ((p < data_ || p >= data_ + len_) && *p != kFill) return p - base_;
    }
    return -1;
  }
  // Index of the first byte of [from, to) that is not file byte offset + i.
  int64_t first_wrong(uint64_t offset, uint64_t from, uint64_t to, uint32_t seed = 0) const {
    for (uint64_t i = from; i < to; ++i) {
      if (data_[i] != file_byte(offset + i, seed)) return static_cast<int64_t>(i);
    }
    return -1;
  }
  bool untouched(uint64_t from, uint64_t to) const {
    return std::all_of(data_ + from, data_ + to, [](uint8_t b) { return b == kFill; });
  }

 private:
  uint64_t len_, total_;
  uint8_t* base_;
  uint8_t* data_;
};

}  // namespace ref
