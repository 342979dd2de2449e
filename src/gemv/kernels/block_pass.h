// The multiply-adds of a group of vectors against a block of f32 weights, as
// the bf16, MXFP4 and P12 kernels run them once a block of a tile is in the
// scratch (widened or decoded). Included by kernel units only: everything
// here lives in the namespace of the unit's instruction-set level.
#pragma once

#include <cstdint>

#include "isa/lanes.h"

namespace qel::QEL_ISA_NS {

// Columns per block of the scratch: each row of a tile takes this many.
inline constexpr uint64_t kBlockColumns = 512;

// P vectors against the block of H rows (`len` columns, of which the last
// t < 16 form the tail; the scratch holds defined values up to the next
// multiple of 16), accumulators loaded from and stored to `acc`. Column 0
// of the block and x[v][0] sit at a multiple of 16 in the row, so column k
// lands in lane k mod 16.
template <int H, int P>
void block_pass(const float (*block)[kBlockColumns], uint64_t len, const float* const* x,
                Lanes16 (*acc)[H]) {
  Lanes16 a[P][H];
#pragma GCC unroll 4
  for (int v = 0; v < P; ++v)
#pragma GCC unroll 4
    for (int r = 0; r < H; ++r) a[v][r] = acc[v][r];
  const uint64_t full = len & ~uint64_t{15};
  for (uint64_t k = 0; k < full; k += 16) {
    Lanes16 xv[P];
#pragma GCC unroll 4
    for (int v = 0; v < P; ++v) xv[v] = Lanes16::load(x[v] + k);
#pragma GCC unroll 4
    for (int r = 0; r < H; ++r) {
      const Lanes16 wv = Lanes16::load(block[r] + k);
#pragma GCC unroll 4
      for (int v = 0; v < P; ++v) a[v][r].fma(wv, xv[v]);
    }
  }
  if (const unsigned t = static_cast<unsigned>(len - full)) {
#pragma GCC unroll 4
    for (int v = 0; v < P; ++v) {
      const Lanes16 xv = Lanes16::load_first(x[v] + full, t);
#pragma GCC unroll 4
      for (int r = 0; r < H; ++r) a[v][r].fma_first(Lanes16::load(block[r] + full), xv, t);
    }
  }
#pragma GCC unroll 4
  for (int v = 0; v < P; ++v)
#pragma GCC unroll 4
    for (int r = 0; r < H; ++r) acc[v][r] = a[v][r];
}

// All `count` vectors of a group (x[v] at the block's first column) against
// the block, Lanes16::kVectorsPerPass at a time.
template <int H>
void block_passes(const float (*block)[kBlockColumns], uint64_t len, const float* const* x,
                  int count, Lanes16 (*acc)[H]) {
  constexpr int P = Lanes16::kVectorsPerPass;
  int v = 0;
  if constexpr (P >= 4) {
    for (; v + 4 <= count; v += 4) block_pass<H, 4>(block, len, x + v, acc + v);
  }
  if constexpr (P >= 2) {
    for (; v + 2 <= count; v += 2) block_pass<H, 2>(block, len, x + v, acc + v);
  }
  for (; v < count; ++v) block_pass<H, 1>(block, len, x + v, acc + v);
}

}  // namespace qel::QEL_ISA_NS
