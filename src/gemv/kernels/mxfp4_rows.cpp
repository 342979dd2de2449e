// The MXFP4 row-slice kernel: the skeleton of row_slice.h with the blocks of
// either layout decoded by mxfp4_decode.h, compiled once per instruction-set
// level (see isa/lanes.h). cols is a multiple of 32, so a step is one block
// and no row ends inside a step.
#include "gemv/kernels/mxfp4.h"

#include "gemv/kernels/mxfp4_decode.h"
#include "gemv/kernels/row_slice.h"

namespace qel::QEL_ISA_NS {
namespace {

// Blocks asked for ahead of their use, once per cache line of codes: a row
// is one or two streams, and a tile's rows are more streams than the
// hardware prefetcher follows well.
constexpr uint64_t kPrefetchBlocks = 64;

// The lane order of a decode: the decoder's own, or element order.
template <bool kArranged, class Own>
struct OrderOf {
  using Type = ElementOrder;
};
template <class Own>
struct OrderOf<true, Own> {
  using Type = Own;
};

// A row in the native layout: 16 code bytes and one scale byte per block, in
// two arrays. With kArranged it decodes in the decoder's own lane order.
template <bool kArranged>
class NativeRow {
 public:
  using Order = typename OrderOf<kArranged, NativeOrder>::Type;
  static constexpr uint64_t kStep = 32;
  static constexpr uint64_t kPrefetchColumns = 32 * kPrefetchBlocks;

  NativeRow() = default;
  NativeRow(const Mxfp4Product& p, uint64_t row)
      : codes_(p.weights + row * (p.cols / 2)), scales_(p.scales + row * (p.cols / 32)) {}

  void decode(uint64_t k, Lanes16* w) const {
    const uint64_t block = k / 32;
    if constexpr (kArranged) {
      BlockDecoder(scales_[block]).native_arranged(codes_ + 16 * block, w[0], w[1]);
    } else {
      BlockDecoder(scales_[block]).native(codes_ + 16 * block, w[0], w[1]);
    }
  }
  void span(uint64_t k, uint64_t n, float* out) const {
    for (uint64_t j = 0; j < n; j += 32) {
      const uint64_t block = (k + j) / 32;
      Lanes16 w[2];
      BlockDecoder(scales_[block]).native(codes_ + 16 * block, w[0], w[1]);
      w[0].store(out + j);
      w[1].store(out + j + 16);
    }
  }
  void prefetch(uint64_t f) const {
    const uint64_t block = f / 32;
    if ((block & 3) != 0) return;
    prefetch_at(codes_, 16 * block);
    if ((block & 63) == 0) prefetch_at(scales_, block);
  }

 private:
  const uint8_t* codes_ = nullptr;
  const uint8_t* scales_ = nullptr;
};

// A row in the ggml layout: 17-byte blocks, scale byte first. With
// kArranged it decodes in the decoder's own lane order.
template <bool kArranged>
class GgmlRow {
 public:
  using Order = typename OrderOf<kArranged, GgmlOrder>::Type;
  static constexpr uint64_t kStep = 32;
  static constexpr uint64_t kPrefetchColumns = 32 * kPrefetchBlocks;

  GgmlRow() = default;
  GgmlRow(const Mxfp4Product& p, uint64_t row) : blocks_(p.weights + row * (p.cols / 32) * 17) {}

  void decode(uint64_t k, Lanes16* w) const {
    const uint8_t* b = blocks_ + 17 * (k / 32);
    if constexpr (kArranged) {
      BlockDecoder(b[0]).ggml_arranged(b + 1, w[0], w[1]);
    } else {
      BlockDecoder(b[0]).ggml(b + 1, w[0], w[1]);
    }
  }
  void span(uint64_t k, uint64_t n, float* out) const {
    for (uint64_t j = 0; j < n; j += 32) {
      const uint8_t* b = blocks_ + 17 * ((k + j) / 32);
      Lanes16 w[2];
      BlockDecoder(b[0]).ggml(b + 1, w[0], w[1]);
      w[0].store(out + j);
      w[1].store(out + j + 16);
    }
  }
  // Four blocks (68 bytes) pass between calls, so two lines are asked for.
  void prefetch(uint64_t f) const {
    const uint64_t block = f / 32;
    if ((block & 3) != 0) return;
    prefetch_at(blocks_, 17 * block);
    prefetch_at(blocks_, 17 * block + 64);
  }

 private:
  const uint8_t* blocks_ = nullptr;
};

// Decoders with a lane order of their own (kArranged...) get the vectors
// rearranged once per call into a buffer of the thread's (row_slice.h).
#if QEL_ISA_LEVEL == 0
// One vector: eight rows at once, in the native decoder's own lane order.
// A group: all its vectors in one pass, each block decoded once into
// registers (native blocks in the decoder's order, ggml blocks in element
// order, which is the ggml decoder's own), each input loaded once for all
// the rows: three rows for five or more vectors, four for up to four, so
// that more rows stream at once. On AMD EPYC (Zen 5), two threads,
// 4096 x 14336, calls in turn: four rows against three, two vectors 1.85x
// faster, four 1.17x, eight 0.86x; native groups in the decoder's order
// against element order, two vectors 1.13x, four 1.17x, eight 1.26x.
struct Mxfp4Shape {
  static constexpr bool kArrangedOne = true;
  static constexpr int kOneRows = 8;
  static constexpr GroupShape kGroupShapes[] = {{4, 4, 4}, {kGroupVectors, 3, 8}};
  static constexpr bool kScratchGroups = false;
  static constexpr bool kArrangedNativeGroups = true;
  static constexpr bool kArrangedGgmlGroups = false;
};
#elif QEL_ISA_LEVEL == 1
// One vector: the decoder's own lane order, the multiply-adds reading the
// rearranged vector from memory. A group: one row against four vectors at
// a time, each block decoded into registers in every pass (for eight
// vectors that is twice, and still 1.1x faster than decoding once into f32
// and reading that back, streamed or in cache), in the decoder's order
// (AMD EPYC (Zen 5), two threads, 4096 x 14336, calls in turn against
// element order: four vectors 1.26x, eight 1.3x; two about the same). More
// rows against fewer vectors, which helps bf16 with two to four vectors,
// decodes each block in more passes: 0.6-0.99x here. Five and six vectors
// take one pass of all of them (a last pass of one or two vectors has too
// few multiply-add chains, and decodes every block again): streamed, five
// vectors 1.32-1.37x faster, six 1.14-1.19x; seven in one pass spill
// (0.87x in cache) and keep four and three. Eight vectors take their two
// passes over blocks of 2048 columns rather than 512: 4096 x 14336, calls
// in turn, 1.05-1.07x faster on one thread and 1.08-1.1x on 15 (bf16 at
// this level gained 1.02x and lost 0.86-0.9x for two vectors, and keeps
// 512).
struct Mxfp4Shape {
  static constexpr bool kArrangedOne = true;
  static constexpr int kOneRows = 4;
  static constexpr uint64_t kBlockColumns = 2048;
  static constexpr GroupShape kGroupShapes[] = {{5, 1, 5}, {6, 1, 6}, {kGroupVectors, 1, 4}};
  static constexpr bool kScratchGroups = false;
  static constexpr bool kArrangedNativeGroups = true;
  static constexpr bool kArrangedGgmlGroups = true;
};
#else
struct Mxfp4Shape {
  static constexpr bool kArrangedOne = false;
  static constexpr int kOneRows = 4;
  static constexpr GroupShape kGroupShapes[] = {{kGroupVectors, 4, 1}};
  static constexpr bool kScratchGroups = true;
  static constexpr bool kArrangedNativeGroups = false;
  static constexpr bool kArrangedGgmlGroups = false;
};
#endif

struct NativeSource : Mxfp4Shape {
  using OneRow = NativeRow<kArrangedOne>;
  using GroupRow = NativeRow<kArrangedNativeGroups>;
  const Mxfp4Product* p;
  OneRow one_row(uint64_t n) const { return OneRow(*p, n); }
  GroupRow group_row(uint64_t n) const { return GroupRow(*p, n); }
  bool direct(uint64_t) const { return true; }
};

struct GgmlSource : Mxfp4Shape {
  using OneRow = GgmlRow<kArrangedOne>;
  using GroupRow = GgmlRow<kArrangedGgmlGroups>;
  const Mxfp4Product* p;
  OneRow one_row(uint64_t n) const { return OneRow(*p, n); }
  GroupRow group_row(uint64_t n) const { return GroupRow(*p, n); }
  bool direct(uint64_t) const { return true; }
};

}  // namespace

void mxfp4_rows(const Mxfp4Product& p, uint64_t first, uint64_t end) {
  const RowsIo io{p.x, p.y, p.rows, p.cols, p.batch, p.call};
  if (p.layout == Mxfp4Layout::kGgml) {
    row_slice(GgmlSource{{}, &p}, io, first, end);
  } else {
    row_slice(NativeSource{{}, &p}, io, first, end);
  }
}

RowSliceShape mxfp4_shape() { return shape_of<NativeSource>(); }

void mxfp4_decode_block(const Mxfp4Product& p, uint64_t block, bool arranged, float* out) {
  Lanes16 w[2];
  if (p.layout == Mxfp4Layout::kGgml && arranged) {
    GgmlRow<true>(p, 0).decode(32 * block, w);
    w[0] = GgmlOrder::restore(w[0]);
    w[1] = GgmlOrder::restore(w[1]);
  } else if (p.layout == Mxfp4Layout::kGgml) {
    GgmlRow<false>(p, 0).decode(32 * block, w);
  } else if (arranged) {
    NativeRow<true>(p, 0).decode(32 * block, w);
    w[0] = NativeOrder::restore(w[0]);
    w[1] = NativeOrder::restore(w[1]);
  } else {
    NativeRow<false>(p, 0).decode(32 * block, w);
  }
  w[0].store(out);
  w[1].store(out + 16);
}

}  // namespace qel::QEL_ISA_NS
