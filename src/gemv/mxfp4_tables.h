// Every MXFP4 weight there is: each of the 16 E2M1 codes times each of the
// 256 E8M0 scales, as one f32 multiplication gives it. The kernels look
// weights up here instead of multiplying each block's values by its scale.
//
// Every such product has its low 16 bits zero (an E2M1 value has at most two
// significant bits, and no product reaches below 2^-128), so each is also a
// bf16 word: its top byte and the byte below are tabled apart for byte
// shuffles.
#pragma once

#include <cstdint>

namespace qel {

struct Mxfp4Weights {
  alignas(64) uint32_t bits[256][16];  // [scale byte][code]: the f32 pattern
  alignas(64) uint8_t top[256][16];    // bits 31..24 of it
  alignas(64) uint8_t next[256][16];   // bits 23..16 of it
};

extern const Mxfp4Weights kMxfp4Weights;

}  // namespace qel
