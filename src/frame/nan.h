// The one NaN the library writes. Every NaN that a product, attention or the
// delta step stores into an output is this positive quiet NaN with no
// payload, 0x7FC00000, whatever sign and payload the arithmetic gave it: the
// processor keeps the payload of one operand, or makes 0xFFC00000 for an
// invalid operation, and which operand that is depends on the operation
// order, which differs between levels and row paths. So NaN outputs, too,
// are the same bits at every level and thread count.
//
// A constant, not a function: the kernel units of every level may use it
// without sharing any code.
#pragma once

#include <bit>
#include <cstdint>

namespace qel {

inline constexpr uint32_t kCanonicalNaNBits = 0x7FC00000u;
inline constexpr float kCanonicalNaN = std::bit_cast<float>(kCanonicalNaNBits);

}  // namespace qel
