// The bf16 row-slice kernel, written once against Lanes16 and compiled once
// per instruction-set level (see isa/lanes.h).
//
// Rows go in 4-row tiles (the last 0-3 rows one at a time), vectors in groups
// of up to 8, columns in blocks of 512. Weights are widened on the fly. A
// group of several vectors runs each block against its vectors
// kVectorsPerPass at a time, with their accumulators in registers; the block
// stays in the first-level cache between passes, so the weights are read
// from memory once per group.
#include "gemv/kernels/bf16.h"

#include "gemv/kernels/block_pass.h"
#include "isa/lanes.h"

namespace qel::QEL_ISA_NS {
namespace {

constexpr uint64_t kBlock = kBlockColumns;
constexpr int kGroup = 8;

#ifndef QEL_BF16_PREFETCH
#define QEL_BF16_PREFETCH 512
#endif
// Each of a tile's four rows is its own stream; the hardware prefetcher alone
// leaves the memory bus idle between tiles. Weights are asked for this many
// columns ahead of their use.
constexpr uint64_t kPrefetchCols = QEL_BF16_PREFETCH;

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 0); }

inline uint64_t smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

// One vector against H rows starting at `row`.
template <int H>
void tile_one_vector(const Bf16Product& p, uint64_t row, uint64_t b) {
  const uint64_t K = p.cols;
  const uint16_t* w = p.weights + row * K;
  const float* x = p.x + b * K;
  Lanes16 acc[H];
#pragma GCC unroll 4
  for (int r = 0; r < H; ++r) acc[r] = Lanes16::zero();
  // Every block starts at a multiple of 512, so only the last one can end in
  // a tail of fewer than 16 columns.
  const uint64_t full = K & ~uint64_t{15};
  for (uint64_t k = 0; k < full; k += 16) {
    const Lanes16 xv = Lanes16::load(x + k);
#pragma GCC unroll 4
    for (int r = 0; r < H; ++r) {
      prefetch(w + r * K + k + kPrefetchCols);
      acc[r].fma(Lanes16::widen_bf16(w + r * K + k), xv);
    }
  }
  if (const unsigned t = static_cast<unsigned>(K - full)) {
    const Lanes16 xv = Lanes16::load_first(x + full, t);
#pragma GCC unroll 4
    for (int r = 0; r < H; ++r) {
      acc[r].fma_first(Lanes16::widen_bf16_first(w + r * K + full, t), xv, t);
    }
  }
  float out[H];
  for (int r = 0; r < H; ++r) out[r] = acc[r].reduce();
  for (int r = 0; r < H; ++r) p.y[b * p.rows + row + r] = out[r];
}

// The H rows of a tile from column k0, widened as the passes read them. A
// block of four rows is 4 KiB of bf16, so the second and later passes over
// it find the weights in the first-level cache; widening again costs less
// than storing an f32 copy and loading it back.
struct Bf16Weights {
  const uint16_t* w;  // row 0 of the tile at the block's first column
  uint64_t stride;    // columns per row

  Lanes16 at(int r, uint64_t k) const {
    const uint16_t* at = w + r * stride + k;
    // The same row's next block, asked for by every pass: with the
    // multiply-adds of several vectors between loads, the hardware
    // prefetcher alone leaves the weights' latency exposed. Measured on
    // 4096 x 14336 with 8 vectors: 1.12-1.18x on two threads, 1.15x on one;
    // a locality of 3 did a little better than 0, 768 to 1024 bytes ahead
    // better than 512 or 1536. The address is formed as an integer, as it
    // may lie past the matrix.
    __builtin_prefetch(
        reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(at) + 2 * kBlock), 0, 3);
    return Lanes16::widen_bf16(at);
  }
  Lanes16 first(int r, uint64_t k, unsigned t) const {
    return Lanes16::widen_bf16_first(w + r * stride + k, t);
  }
};

// A group of 2 to 8 vectors starting at vector b0 against H rows.
template <int H>
void tile_group(const Bf16Product& p, uint64_t row, uint64_t b0, int count) {
  const uint64_t K = p.cols;
  const uint16_t* w = p.weights + row * K;
  Lanes16 acc[kGroup][H];
  for (int v = 0; v < count; ++v)
    for (int r = 0; r < H; ++r) acc[v][r] = Lanes16::zero();

  for (uint64_t k0 = 0; k0 < K; k0 += kBlock) {
    const uint64_t len = smaller(kBlock, K - k0);
    const float* x[kGroup];
    for (int v = 0; v < count; ++v) x[v] = p.x + (b0 + v) * K + k0;
    block_passes<H>(Bf16Weights{w + k0, K}, len, x, count, acc);
  }

  for (int v = 0; v < count; ++v) {
    float out[H];
    for (int r = 0; r < H; ++r) out[r] = acc[v][r].reduce();
    for (int r = 0; r < H; ++r) p.y[(b0 + v) * p.rows + row + r] = out[r];
  }
}

template <int H>
void tile(const Bf16Product& p, uint64_t row) {
  for (uint64_t b0 = 0; b0 < p.batch; b0 += kGroup) {
    const int count = static_cast<int>(smaller(kGroup, p.batch - b0));
    if (count == 1) {
      tile_one_vector<H>(p, row, b0);
    } else {
      tile_group<H>(p, row, b0, count);
    }
  }
}

}  // namespace

void bf16_rows(const Bf16Product& p, uint64_t first, uint64_t end) {
  uint64_t row = first;
  for (; end - row >= 4; row += 4) tile<4>(p, row);
  for (; row < end; ++row) tile<1>(p, row);
}

}  // namespace qel::QEL_ISA_NS
