// The bf16 row-slice kernel: the skeleton of row_slice.h with bf16 weights
// widened on the fly (a bf16 word placed in the top half of an f32), compiled
// once per instruction-set level (see isa/lanes.h).
#include "gemv/kernels/bf16.h"

#include "gemv/kernels/row_slice.h"

namespace qel::QEL_ISA_NS {
namespace {

class Bf16Row {
 public:
  using Order = ElementOrder;
  static constexpr uint64_t kStep = 16;
  // Weights are asked for 1024 bytes ahead of their use: each row of a tile
  // is its own stream, more than the hardware prefetcher follows well.
  static constexpr uint64_t kPrefetchColumns = 512;

  Bf16Row() = default;
  explicit Bf16Row(const uint16_t* row) : w_(row) {}

  void decode(uint64_t k, Lanes16* w) const { w[0] = Lanes16::widen_bf16(w_ + k); }
  void span(uint64_t k, uint64_t n, float* out) const {
    uint64_t j = 0;
    for (; n - j >= 16; j += 16) Lanes16::widen_bf16(w_ + k + j).store(out + j);
    if (j < n) Lanes16::widen_bf16_first(w_ + k + j, static_cast<unsigned>(n - j)).store(out + j);
  }
  void prefetch(uint64_t f) const { prefetch_at(w_, 2 * f); }

 protected:
  const uint16_t* w_ = nullptr;
};

#if QEL_ISA_LEVEL == 1
// Rows for groups at AVX2: 16 words read as eight 32-bit lanes give the
// even columns by one shift and the odd ones by one mask, two operations
// for 16 weights where widening in element order takes two widening
// shuffles and two shifts; the inputs are put in the same EvenOddOrder once
// per call. On AMD EPYC (Zen 5), 4096 x 14336, calls in turn: eight vectors
// 1.16x faster streamed, 1.2x in cache; six 1.1x; two to four vectors on one
// thread 1.05-1.16x. A single vector is bound by memory and keeps element
// order: rearranging its input cost more than the widening saved (0.92x for
// 64 rows in cache, 1.02x streamed). Spans (column tails) stay in element
// order, as the skeleton wants them.
//
// A group spends longer on each weight than a single vector, so its rows
// ask for weights 4 KiB ahead instead of 1 KiB: two to eight vectors ran
// 1.04-1.12x faster on 15 threads and 1.12-1.22x on two cores (calls in
// turn, two and eight vectors on two cores; 8 KiB ahead gained less there).
class Bf16PairRow : public Bf16Row {
 public:
  using Order = EvenOddOrder;
  static constexpr uint64_t kPrefetchColumns = 2048;
  using Bf16Row::Bf16Row;

  // The words go into a register first: GCC otherwise folds their load
  // into both operations, and the loads are what this loop runs short of
  // (eight vectors on one thread, in cache: 1.06x faster).
  void decode(uint64_t k, Lanes16* w) const {
    __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w_ + k));
    keep_in_register(words);
    w[0] = {_mm256_castsi256_ps(_mm256_slli_epi32(words, 16)),
            _mm256_castsi256_ps(_mm256_and_si256(words, _mm256_set1_epi32(-65536)))};
  }
};
#endif

struct Bf16Source {
  using OneRow = Bf16Row;
#if QEL_ISA_LEVEL == 1
  using GroupRow = Bf16PairRow;
  // Batches too long to rearrange once per call (over 1 MiB of inputs):
  // rearranging every run in registers instead ran 0.8x of element order.
  using PlainGroupRow = Bf16Row;
  Bf16Row plain_group_row(uint64_t n) const { return one_row(n); }
#else
  using GroupRow = Bf16Row;
#endif
#if QEL_ISA_LEVEL == 0
  // Six rows against four vectors per pass: 24 accumulators, the rows'
  // widened weights and one input at a time fit the 32 registers, and every
  // input run is loaded once for the six rows. The inputs come from the
  // second-level cache (eight vectors of 14336 columns are 448 KiB); with
  // eight vectors over three rows per pass instead, those loads took the
  // first-level cache's misses from the streamed weights, and a streamed
  // product took about the sum of its memory and multiply-add times. Eight
  // vectors take two passes over each block of 512 columns (its weights
  // then come from the first-level cache and are widened again). Five and
  // six vectors take one pass over four rows (20 or 24 accumulators)
  // instead of a pass of four and one of one or two: streamed, five vectors
  // 1.07-1.19x faster, six 1.06-1.12x (one run of five 0.95x); in cache
  // 1.17-1.3x. Seven in one pass over three rows was 0.97x streamed.
  static constexpr int kOneRows = 4;
  static constexpr GroupShape kGroupShapes[] = {
      {4, 6, 4}, {5, 4, 5}, {6, 4, 6}, {kGroupVectors, 6, 4}};
#elif QEL_ISA_LEVEL == 1
  // Eight accumulator registers, the rows' widened weights, and the inputs
  // read by the multiply-adds from memory. Five or more vectors: one row
  // against all of them, or four at a time for eight (below). Fewer: more rows against fewer vectors, so that
  // more rows stream from memory at once; widening a row again for another
  // pass costs less than the wait. On AMD EPYC (Zen 5), two threads,
  // 4096 x 14336, calls in turn against one row by four vectors: two
  // vectors 1.5x faster with four rows by one, three 1.2x; four 1.08x with
  // two rows by two (four by one was 0.95x of that); eight vectors 0.96x
  // with two by two. With the cheaper widening of Bf16PairRow, eight
  // vectors stay fastest with one row by four: three by two 0.79x, two by
  // three 0.88x, four by one 0.83x in cache, one by eight 0.98x, two by two
  // 1.00x. Taking four rows in turn over each block of columns, so that the
  // block's inputs come from the first-level cache for four rows instead of
  // the second-level cache for one, ran 0.95x in cache (two to eight rows,
  // blocks of 512 to 2048 columns): this loop takes about 0.2 ns a weight
  // for eight vectors in cache whatever the shape, the bare loop with its
  // inputs in the first-level cache 0.15 ns. Five to
  // seven vectors take one pass of all of them (10 to 14 accumulator
  // registers): a last pass of one to three vectors has too few
  // multiply-add chains to hide their latency, and five vectors took 1.5x
  // the time of four. One pass against four and the rest, streamed: five
  // vectors 1.2-1.35x faster, six 1.18x, seven 1.23-1.26x.
  static constexpr int kOneRows = 4;
  static constexpr GroupShape kGroupShapes[] = {{3, 4, 1}, {4, 2, 2}, {5, 1, 5},
                                                {6, 1, 6}, {7, 1, 7}, {kGroupVectors, 1, 4}};
#else
  static constexpr int kOneRows = 4;
  static constexpr GroupShape kGroupShapes[] = {{kGroupVectors, 4, 1}};
#endif
  static constexpr bool kScratchGroups = false;

  const uint16_t* weights;
  uint64_t cols;

  Bf16Row one_row(uint64_t n) const { return Bf16Row(weights + n * cols); }
  GroupRow group_row(uint64_t n) const { return GroupRow(weights + n * cols); }
  bool direct(uint64_t) const { return true; }
};

}  // namespace

void bf16_rows(const Bf16Product& p, uint64_t first, uint64_t end) {
  row_slice(Bf16Source{p.weights, p.cols}, RowsIo{p.x, p.y, p.rows, p.cols, p.batch, p.call},
            first, end);
}

RowSliceShape bf16_shape() { return shape_of<Bf16Source>(); }

}  // namespace qel::QEL_ISA_NS
