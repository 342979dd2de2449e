// The multiply-adds of a group of vectors against a block of a tile's rows,
// shared by the bf16, MXFP4 and P12 kernels. A pass reads its weights through
// a source: the MXFP4 and P12 kernels decode a block once into an f32
// scratch and read it back (ScratchWeights); the bf16 kernel widens the
// weights on the fly (its own source), which is cheaper than a store and a
// load per 16 weights. Included by kernel units only: everything here lives
// in the namespace of the unit's instruction-set level.
#pragma once

#include <cstdint>

#include "isa/lanes.h"

namespace qel::QEL_ISA_NS {

// Columns per block: each row of a tile takes this many per pass.
inline constexpr uint64_t kBlockColumns = 512;

// A block decoded into f32: row r of the tile at block[r]. Past the block's
// length it holds defined values up to the next multiple of 16.
struct ScratchWeights {
  const float (*block)[kBlockColumns];

  Lanes16 at(int r, uint64_t k) const { return Lanes16::load(block[r] + k); }
  Lanes16 first(int r, uint64_t k, unsigned) const { return Lanes16::load(block[r] + k); }
};

// P vectors against the H rows of a block (`len` columns, of which the last
// t < 16 form the tail), accumulators loaded from and stored to `acc`.
// Column 0 of the block and x[v][0] sit at a multiple of 16 in the row, so
// column k lands in lane k mod 16.
template <int H, int P, class Weights>
void block_pass(const Weights& w, uint64_t len, const float* const* x, Lanes16 (*acc)[H]) {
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
      const Lanes16 wv = w.at(r, k);
#pragma GCC unroll 4
      for (int v = 0; v < P; ++v) a[v][r].fma(wv, xv[v]);
    }
  }
  if (const unsigned t = static_cast<unsigned>(len - full)) {
#pragma GCC unroll 4
    for (int v = 0; v < P; ++v) {
      const Lanes16 xv = Lanes16::load_first(x[v] + full, t);
#pragma GCC unroll 4
      for (int r = 0; r < H; ++r) a[v][r].fma_first(w.first(r, full, t), xv, t);
    }
  }
#pragma GCC unroll 4
  for (int v = 0; v < P; ++v)
#pragma GCC unroll 4
    for (int r = 0; r < H; ++r) acc[v][r] = a[v][r];
}

// All `count` vectors of a group (x[v] at the block's first column) against
// the block, Lanes16::kVectorsPerPass at a time.
template <int H, class Weights>
void block_passes(const Weights& w, uint64_t len, const float* const* x, int count,
                  Lanes16 (*acc)[H]) {
  constexpr int P = Lanes16::kVectorsPerPass;
  int v = 0;
  if constexpr (P >= 4) {
    for (; v + 4 <= count; v += 4) block_pass<H, 4>(w, len, x + v, acc + v);
  }
  if constexpr (P >= 2) {
    for (; v + 2 <= count; v += 2) block_pass<H, 2>(w, len, x + v, acc + v);
  }
  for (; v < count; ++v) block_pass<H, 1>(w, len, x + v, acc + v);
}

}  // namespace qel::QEL_ISA_NS
