// The lanes of an AVX-512 compare as an integer, for kernel units compiled
// for AVX-512 (inside their level's namespace, see isa/lanes.h).
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace qel::QEL_ISA_NS {

// Bit l is lane l, made by kmovw in a general register and held there by an
// empty asm. GCC 12 can otherwise keep the converted value in the mask
// register, spill it with a 16-bit store and reload it with a 32-bit load,
// the upper half stale: a loop over the set bits then visits "lanes" 16-31
// (seen in the thread-sanitizer build, where the sampler drew past the row).
inline uint32_t mask_bits(__mmask16 m) {
  uint32_t b = _cvtmask16_u32(m);
  asm("" : "+r"(b));
  return b;
}

}  // namespace qel::QEL_ISA_NS
