// The MXFP4 row-slice kernel, written once against Lanes16 and compiled once
// per instruction-set level (see isa/lanes.h), for both block layouts.
//
// Rows go in 4-row tiles (the last 0-3 rows one at a time), vectors in groups
// of up to 8, columns in panels of 512 (16 blocks; cols is a multiple of 32,
// so a panel never ends inside a block). Every lane takes its columns in
// increasing order and the 16 lanes are summed by the fixed tree, so how the
// work below is arranged never changes a bit of the result.
//
// Two ways to feed the multiply-adds, chosen per level:
//   - decoding into registers: each block is decoded and used at once by up
//     to kFusedVectors vectors, with no trip through memory. At AVX-512 this
//     is the faster way even for 8 vectors, where each block is decoded
//     twice: storing the decoded weights (4 bytes of f32 each, against about
//     half a byte read) limits a pass more than decoding them again does
//     (measured: a group of 8 vectors takes about 25% longer through a
//     scratch tile);
//   - decoding into a scratch tile: the tile's panel is decoded once per
//     group into f32, then each vector of the group runs against it. The
//     AVX2 and portable kernels keep one vector's accumulators in registers
//     at a time, so they decode once and reread.
// A single vector at AVX-512 takes 8 rows at once: 8 independent chains of
// multiply-adds keep the pipeline full where 4 wait on each other.
#include "gemv/kernels/mxfp4.h"
#include "gemv/kernels/block_pass.h"
#include "gemv/kernels/mxfp4_decode.h"

namespace qel::QEL_ISA_NS {
namespace {

constexpr uint64_t kPanel = kBlockColumns;
constexpr int kGroup = 8;
constexpr uint64_t kPrefetchBlocks = 64;
#if QEL_ISA_LEVEL == 0
constexpr int kFusedVectors = 4;
constexpr int kOneVectorRows = 8;
#else
constexpr int kFusedVectors = 1;
constexpr int kOneVectorRows = 4;
#endif

inline uint64_t smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

// The blocks of one row in the native layout: 16 code bytes and one scale
// byte per block, in two arrays.
class NativeRow {
 public:
  using Order = NativeOrder;
  NativeRow() = default;
  NativeRow(const Mxfp4Product& p, uint64_t row)
      : codes_(p.weights + row * (p.cols / 2)), scales_(p.scales + row * (p.cols / 32)) {}
  void decode(uint64_t block, Lanes16& first, Lanes16& second) const {
    BlockDecoder(scales_[block]).native(codes_ + 16 * block, first, second);
  }
  void decode_arranged(uint64_t block, Lanes16& first, Lanes16& second) const {
    BlockDecoder(scales_[block]).native_arranged(codes_ + 16 * block, first, second);
  }
  // Touches the cache lines of `block`: a row is two streams here, and 8
  // rows at once are more streams than the hardware prefetcher follows.
  void prefetch(uint64_t block) const {
    __builtin_prefetch(codes_ + 16 * block);
    if ((block & 63) == 0) __builtin_prefetch(scales_ + block);
  }

 private:
  const uint8_t* codes_ = nullptr;
  const uint8_t* scales_ = nullptr;
};

// The blocks of one row in the ggml layout: 17 bytes each, scale first.
class GgmlRow {
 public:
  using Order = ElementOrder;
  GgmlRow() = default;
  GgmlRow(const Mxfp4Product& p, uint64_t row) : blocks_(p.weights + row * (p.cols / 32) * 17) {}
  void decode(uint64_t block, Lanes16& first, Lanes16& second) const {
    const uint8_t* b = blocks_ + 17 * block;
    BlockDecoder(b[0]).ggml(b + 1, first, second);
  }
  void decode_arranged(uint64_t block, Lanes16& first, Lanes16& second) const {
    decode(block, first, second);
  }
  // One stream per row, but 8 rows at once are more streams than the hardware
  // prefetcher follows well: asked for by hand, 4096 x 14336 with one vector
  // ran 1.17 to 1.45 times faster on one thread and 1.05 to 1.3 on two, in
  // runs alternated with the build without. Four blocks (68 bytes) come
  // between calls, so two lines are asked for; the second address may lie
  // past the array, so it is formed as an integer (a prefetch never faults).
  void prefetch(uint64_t block) const {
    const uint8_t* b = blocks_ + 17 * block;
    __builtin_prefetch(b);
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(b) + 64));
  }

 private:
  const uint8_t* blocks_ = nullptr;
};

template <int H>
void store_results(const Mxfp4Product& p, uint64_t row, uint64_t b, const float (&out)[H]) {
  for (int r = 0; r < H; ++r) p.y[b * p.rows + row + r] = out[r];
}

// Inputs and accumulators in the lane order of the row's decoder.
template <class Row>
struct Arranged {
  static void decode(const Row& row, uint64_t block, Lanes16& first, Lanes16& second) {
    row.decode_arranged(block, first, second);
  }
  static Lanes16 arrange(Lanes16 x) { return Row::Order::arrange(x); }
  static Lanes16 restore(Lanes16 acc) { return Row::Order::restore(acc); }
};

// P vectors from b0 against H rows from `row`, every block decoded into
// registers and used at once by all P vectors, in the decoder's own lane
// order: rearranging the inputs costs one permute per 16 inputs and serves
// all H rows, where putting the weights in element order costs more for each
// row (measured: 8 vectors over 4096 x 14336 in the native layout ran 1.2
// times faster on one thread, 1.3 times on two).
template <class Row, int H, int P>
void fused(const Mxfp4Product& p, uint64_t row, uint64_t b0) {
  using Order = Arranged<Row>;
  const uint64_t K = p.cols;
  const float* x = p.x + b0 * K;
  Row rows[H];
  for (int r = 0; r < H; ++r) rows[r] = Row(p, row + r);
  Lanes16 acc[P][H];
#pragma GCC unroll 8
  for (int v = 0; v < P; ++v)
#pragma GCC unroll 8
    for (int r = 0; r < H; ++r) acc[v][r] = Lanes16::zero();
  for (uint64_t i = 0; i < K / 32; ++i) {
    // Fetch 64 blocks ahead, once per cache line of codes. A group of
    // vectors asks too, in every pass: between its loads are the
    // multiply-adds of all its vectors (measured with 8 vectors on
    // 4096 x 14336: native layout 1.07-1.10x, ggml 1.01-1.05x).
    if ((i & 3) == 0 && i + kPrefetchBlocks < K / 32) {
#pragma GCC unroll 8
      for (int r = 0; r < H; ++r) rows[r].prefetch(i + kPrefetchBlocks);
    }
    Lanes16 x0[P], x1[P];
#pragma GCC unroll 8
    for (int v = 0; v < P; ++v) {
      x0[v] = Order::arrange(Lanes16::load(x + v * K + 32 * i));
      x1[v] = Order::arrange(Lanes16::load(x + v * K + 32 * i + 16));
    }
#pragma GCC unroll 8
    for (int r = 0; r < H; ++r) {
      Lanes16 w0, w1;
      Order::decode(rows[r], i, w0, w1);
#pragma GCC unroll 8
      for (int v = 0; v < P; ++v) {
        acc[v][r].fma(w0, x0[v]);
        acc[v][r].fma(w1, x1[v]);
      }
    }
  }
  for (int v = 0; v < P; ++v) {
    float out[H];
    for (int r = 0; r < H; ++r) out[r] = Order::restore(acc[v][r]).reduce();
    store_results<H>(p, row, b0 + v, out);
  }
}

// A group of 2 to 8 vectors from b0 against H rows, through a scratch tile
// holding the panel's weights in element order.
template <class Row, int H>
void scratch_group(const Mxfp4Product& p, uint64_t row, uint64_t b0, int count) {
  const uint64_t K = p.cols;
  alignas(64) float scratch[H][kPanel];
  Lanes16 acc[kGroup][H];
  for (int v = 0; v < count; ++v)
    for (int r = 0; r < H; ++r) acc[v][r] = Lanes16::zero();

  for (uint64_t k0 = 0; k0 < K; k0 += kPanel) {
    const uint64_t len = smaller(kPanel, K - k0);
    for (int r = 0; r < H; ++r) {
      const Row source(p, row + r);
      for (uint64_t i = 0; i < len / 32; ++i) {
        Lanes16 w0, w1;
        source.decode(k0 / 32 + i, w0, w1);
        w0.store(scratch[r] + 32 * i);
        w1.store(scratch[r] + 32 * i + 16);
      }
    }
    const float* x[kGroup];
    for (int v = 0; v < count; ++v) x[v] = p.x + (b0 + v) * K + k0;
    block_passes<H>(ScratchWeights{scratch}, len, x, count, acc);
  }

  for (int v = 0; v < count; ++v) {
    float out[H];
    for (int r = 0; r < H; ++r) out[r] = acc[v][r].reduce();
    store_results<H>(p, row, b0 + v, out);
  }
}

// `count` vectors from b0, at most kFusedVectors at a time.
template <class Row, int H>
void fused_group(const Mxfp4Product& p, uint64_t row, uint64_t b0, int count) {
  for (int v = 0; v < count;) {
    const int n = count - v < kFusedVectors ? count - v : kFusedVectors;
    switch (n) {
      case 1: fused<Row, H, 1>(p, row, b0 + v); break;
      case 2: if constexpr (kFusedVectors >= 2) fused<Row, H, 2>(p, row, b0 + v); break;
      case 3: if constexpr (kFusedVectors >= 3) fused<Row, H, 3>(p, row, b0 + v); break;
      default: if constexpr (kFusedVectors >= 4) fused<Row, H, 4>(p, row, b0 + v); break;
    }
    v += n;
  }
}

template <class Row, int H>
void tile(const Mxfp4Product& p, uint64_t row) {
  for (uint64_t b0 = 0; b0 < p.batch; b0 += kGroup) {
    const int count = static_cast<int>(smaller(kGroup, p.batch - b0));
    if (count == 1 || kFusedVectors > 1) {
      fused_group<Row, H>(p, row, b0, count);
    } else {
      scratch_group<Row, H>(p, row, b0, count);
    }
  }
}

template <class Row>
void rows_of(const Mxfp4Product& p, uint64_t first, uint64_t end) {
  uint64_t row = first;
  if (p.batch == 1) {
    for (; end - row >= kOneVectorRows; row += kOneVectorRows) {
      fused<Row, kOneVectorRows, 1>(p, row, 0);
    }
  }
  for (; end - row >= 4; row += 4) tile<Row, 4>(p, row);
  for (; row < end; ++row) tile<Row, 1>(p, row);
}

}  // namespace

void mxfp4_rows(const Mxfp4Product& p, uint64_t first, uint64_t end) {
  if (p.layout == Mxfp4Layout::kGgml) {
    rows_of<GgmlRow>(p, first, end);
  } else {
    rows_of<NativeRow>(p, first, end);
  }
}

void mxfp4_decode_block(const Mxfp4Product& p, uint64_t block, bool arranged, float* out) {
  Lanes16 first, second;
  if (p.layout == Mxfp4Layout::kGgml) {
    GgmlRow(p, 0).decode(block, first, second);
  } else if (arranged) {
    NativeRow(p, 0).decode_arranged(block, first, second);
    first = NativeRow::Order::restore(first);
    second = NativeRow::Order::restore(second);
  } else {
    NativeRow(p, 0).decode(block, first, second);
  }
  first.store(out);
  second.store(out + 16);
}

}  // namespace qel::QEL_ISA_NS
