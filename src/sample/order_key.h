// The order key of a scaled logit and unaligned access to the host's arrays.
#pragma once

#include <cstdint>
#include <cstring>

namespace qel::sample {

// Unsigned comparison of keys follows the numeric order of the values, with
// -0 below +0; a NaN with its sign bit clear sorts above +inf, one with its
// sign bit set below -inf.
inline uint32_t order_key(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return (b & 0x80000000u) == 0 ? (b | 0x80000000u) : ~b;
}

// The host's arrays need no alignment, so every element is read and written
// through memcpy (plain moves on x86).
class Logits {
 public:
  Logits(const float* row, uint64_t size)
      : bytes_(reinterpret_cast<const unsigned char*>(row)), size_(size) {}
  float operator[](uint64_t i) const {
    float f;
    std::memcpy(&f, bytes_ + i * sizeof(float), sizeof f);
    return f;
  }
  const float* data() const { return reinterpret_cast<const float*>(bytes_); }
  uint64_t size() const { return size_; }

 private:
  const unsigned char* bytes_;
  uint64_t size_;
};

}  // namespace qel::sample
