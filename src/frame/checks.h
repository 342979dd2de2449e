// Argument tests shared by the exports. Each is a pure test of its inputs;
// the exports call them in their own fixed order and return the first failure.
#pragma once

#include <cstdint>
#include <cstring>

namespace qel {

// Element counts of one array must stay below 2^61, so that 2^61 elements of
// four bytes still fit in 2^63 bytes. The product is taken in 128 bits.
inline constexpr unsigned __int128 kElementLimit = static_cast<unsigned __int128>(1) << 61;

inline bool product_too_large(uint64_t a, uint64_t b,
                              unsigned __int128 limit = kElementLimit) {
  return static_cast<unsigned __int128>(a) * b >= limit;
}

inline bool product_overflows(uint64_t a, uint64_t b) {
  return static_cast<unsigned __int128>(a) * b > UINT64_MAX;
}

// bf16 data needs address bit 0 clear; f32 and 32-bit integers bits 0 and 1.
inline bool misaligned2(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 1u) != 0; }
inline bool misaligned4(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3u) != 0; }

// Infinities and NaNs fail: the magnitude bits must be below the exponent mask.
inline bool not_finite(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0x7FFFFFFFu) >= 0x7F800000u;
}

// The threads argument accepts 0 (the default pool) and 1 to 1024.
inline constexpr uint64_t kMaxThreads = 1024;

}  // namespace qel
