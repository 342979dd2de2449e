// The row-slice skeleton of the bf16, MXFP4 and P12 products: written once,
// included by each format's kernel unit inside its level's namespace (see
// isa/lanes.h). A format supplies only its weight source; the tiles of rows,
// groups of vectors, blocks of columns, column tails, accumulators,
// reduction and stores are all here.
//
// Arithmetic, the same on every path: lane l of a (vector, row) accumulator
// starts at +0 and takes the columns k with k mod 16 = l, in increasing k,
// by fused multiply-add; the 16 lanes are then summed by the fixed tree of
// Lanes16::reduce. A source may deliver the 16 columns of a run in a lane
// order of its own (its Order): the inputs are put in the same order and the
// accumulators back in element order before the reduction, so each lane
// still meets exactly its own columns, in increasing k.
//
// A weight source S offers:
//   S::OneRow, S::GroupRow  row cursors for one vector and for groups
//                           (they may decode in different lane orders);
//   s.one_row(n), s.group_row(n)  the cursors of row n;
//   s.direct(n)             whether row n's cursors can decode steps; if not,
//                           its weights go through span() into a block;
//   S::kOneRows             rows decoded together for one vector;
//   S::kGroupShapes         for batches of more than one vector, by batch
//                           size: rows decoded together (a tile) and vectors
//                           held in registers in one pass (GroupShape);
//   S::kScratchGroups       groups that need more than one pass decode each
//                           block once into f32 and read it back, instead
//                           of decoding it in every pass;
//   S::kBlockColumns        (optional) the columns of such a block, when
//                           not kBlockColumns.
// A row cursor R offers:
//   R::Order, R::kStep      the lane order and width (a multiple of 16) of
//                           one decode;
//   r.decode(k, w)          columns [k, k + kStep) into w[kStep / 16];
//   r.span(k, n, out)       columns [k, k + n) into out in element order,
//                           then zeros up to the next multiple of 16;
//   R::kOutOfLine           (optional) true when decode() may call out of
//                           line, which the loop must assume writes memory;
//   R::kPrefetchColumns     how far ahead of its step a cursor asks for
//                           weights;
//   r.prefetch(f)           asks for the weights at flat offset f from the
//                           row's first weight (column k of the row j rows
//                           on is at j * cols + k; see Lookahead).
// Cursors are small values; copying one saves its position.
#pragma once

#include <cstdint>
#include <cstring>

#include "frame/memory.h"
#include "gemv/kernels/shape.h"
#include "isa/lanes.h"

namespace qel::QEL_ISA_NS {

// Where the cursors of a tile ask for weights ahead of their step. Near the
// end of its row a cursor's distance ahead reaches past the row, and the row
// to ask for there is the one its tile slot decodes next, `next` rows on,
// not the following row, which another slot of the same tile is reading
// already. Asking for the following row left every tile to begin with its
// rows cold: on AMD EPYC (Zen 5), two threads, one vector, bf16 took 1.1x
// longer on 4096 x 14336 and 1.15-1.3x on rows of 4096 columns, P12 1.05x
// and 1.2-1.35x, at both vector levels. The offset is one value for all the
// cursors of a tile, so that they keep no more state than their pointers
// (the MXFP4 tile of eight rows ran 0.87x with two more words per cursor).
struct Lookahead {
  uint64_t cols;
  uint64_t skip;  // columns from the row after a cursor's to its slot's next row

  Lookahead(uint64_t cols_, uint64_t next) : cols(cols_), skip((next - 1) * cols_) {}

  // The flat offset of column k ahead (k may pass the row's end).
  uint64_t at(uint64_t k) const { return k < cols ? k : k + skip; }
};

// Asks for the cache line of base + offset, an address formed as an integer:
// it may lie past the arrays, which a prefetch never faults on.
inline void prefetch_at(const void* base, uint64_t offset) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(base) + offset));
}

// Columns per block: a group that needs several passes runs them over one
// block at a time, so the block's weights come from memory once. A source
// may take blocks of its own size (S::kBlockColumns, a multiple of its
// cursors' steps).
inline constexpr uint64_t kBlockColumns = 512;
template <class Source>
inline constexpr uint64_t kBlockColumnsOf = [] {
  if constexpr (requires { Source::kBlockColumns; }) {
    return Source::kBlockColumns;
  } else {
    return kBlockColumns;
  }
}();
// Vectors that share one read of the weights.
inline constexpr int kGroupVectors = 8;

// One row of a block decoded into f32 (column `first` at data[0], zeros
// after the block's last column up to a multiple of 16).
struct BlockRow {
  using Order = ElementOrder;
  static constexpr uint64_t kStep = 16;
  static constexpr uint64_t kPrefetchColumns = 0;
  const float* data;
  uint64_t first;

  void decode(uint64_t k, Lanes16* w) const { w[0] = Lanes16::load(data + (k - first)); }
  void span(uint64_t k, uint64_t n, float* out) const {
    std::memcpy(out, data + (k - first), 16 * sizeof(float));
    for (uint64_t j = n; j < 16; ++j) out[j] = 0.0f;
  }
  void prefetch(uint64_t) const {}
};

// The columns of a step that fewer than kStep columns remain for, in
// element order (the order of the accumulators in `acc`): decoded into a
// buffer, and the last run of 16 taken under a mask, so that the lanes past
// the end keep their value (an accumulator can be -0, after a product that
// underflowed, and adding even 0 x 0 would make it +0). With kReady the
// inputs are in the row's order, padded with zeros to whole runs.
template <bool kReady, int R, int P, class Row>
[[gnu::noinline]] void accumulate_rest(Row (&rows)[R], const float* const* x, uint64_t k,
                                       uint64_t n, Lanes16 (*acc)[R]) {
  using Order = typename Row::Order;
  alignas(64) float w[R][Row::kStep];
  for (int r = 0; r < R; ++r) rows[r].span(k, n, w[r]);
  for (uint64_t j = 0; j < n; j += 16) {
    const unsigned t = static_cast<unsigned>(n - j < 16 ? n - j : 16);
    for (int v = 0; v < P; ++v) {
      const Lanes16 xv =
          kReady ? Order::restore(Lanes16::load(x[v] + j)) : Lanes16::load_first(x[v] + j, t);
      for (int r = 0; r < R; ++r) acc[v][r].fma_first(Lanes16::load(w[r] + j), xv, t);
    }
  }
}

// Whether a row cursor calls out of line on its hot path (R::kOutOfLine).
template <class Row>
inline constexpr bool kOutOfLine = requires { requires Row::kOutOfLine; };

// P vectors against R rows over columns [k0, k0 + len), inputs[v] holding
// vector v from column k0 on; the accumulators come from acc and go back to
// it, in element order. With kReady the inputs are already in the row's lane
// order (and padded to whole runs of 16).
template <int R, int P, class Row, bool kReady = false>
void accumulate(Row (&rows)[R], const Lookahead& ahead, const float* const* inputs, uint64_t k0,
                uint64_t len, Lanes16 (*acc)[R]) {
  using Order = typename Row::Order;
  constexpr uint64_t kStep = Row::kStep;
  constexpr int S = static_cast<int>(kStep / 16);
  // A cursor with an out-of-line path might write any memory it reaches, so
  // its loop keeps the input pointers in locals; read from the caller's
  // array they were loaded again at every step (P12 at AVX2, eight vectors
  // on one thread: 1.03-1.07x faster). The other cursors read the array:
  // the copy ran their loops 1.01-1.09x slower.
  const float* local[kOutOfLine<Row> ? P : 1];
  if constexpr (kOutOfLine<Row>) {
#pragma GCC unroll 8
    for (int v = 0; v < P; ++v) local[v] = inputs[v];
  }
  const float* const* x = kOutOfLine<Row> ? local : inputs;
  const auto input = [x](int v, uint64_t j) {
    return kReady ? Lanes16::load(x[v] + j) : Order::arrange(Lanes16::load(x[v] + j));
  };
  Lanes16 a[P][R];
#pragma GCC unroll 8
  for (int v = 0; v < P; ++v)
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) a[v][r] = Order::arrange(acc[v][r]);
  uint64_t j = 0;  // columns done
  for (; len - j >= kStep; j += kStep) {
    const uint64_t k = k0 + j;
    // A tile of one row takes the following row next: nothing to turn.
    const uint64_t f = R == 1 ? k + Row::kPrefetchColumns : ahead.at(k + Row::kPrefetchColumns);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) rows[r].prefetch(f);
    if constexpr (P * S <= 4 && Lanes16::kRegisters < 32 &&
                  (kReady || __is_same(Order, ElementOrder))) {
      // Few inputs, in the row's order, and few registers: each multiply-add
      // reads its input from memory (the first-level cache), which leaves
      // the registers to the accumulators and the decoding.
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        Lanes16 w[S];
        rows[r].decode(k, w);
#pragma GCC unroll 4
        for (int s = 0; s < S; ++s)
#pragma GCC unroll 8
          for (int v = 0; v < P; ++v) a[v][r].fma(w[s], Lanes16::load(x[v] + j + 16 * s));
      }
    } else if constexpr (P * S <= 4) {
      // Few inputs: load them (and put them in the row's order) once, then
      // decode and use one row at a time.
      Lanes16 xv[P][S];
#pragma GCC unroll 8
      for (int v = 0; v < P; ++v)
#pragma GCC unroll 4
        for (int s = 0; s < S; ++s) xv[v][s] = input(v, j + 16 * s);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        Lanes16 w[S];
        rows[r].decode(k, w);
#pragma GCC unroll 4
        for (int s = 0; s < S; ++s)
#pragma GCC unroll 8
          for (int v = 0; v < P; ++v) a[v][r].fma(w[s], xv[v][s]);
      }
    } else {
      // Many inputs: decode the rows first, then take the inputs a run of 16
      // at a time, each loaded once for all the rows.
      Lanes16 w[R][S];
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) rows[r].decode(k, w[r]);
#pragma GCC unroll 4
      for (int s = 0; s < S; ++s) {
#pragma GCC unroll 8
        for (int v = 0; v < P; ++v) {
          Lanes16 xv = input(v, j + 16 * s);
          if constexpr (R > 1) xv.keep_in_register();
#pragma GCC unroll 8
          for (int r = 0; r < R; ++r) a[v][r].fma(w[r][s], xv);
        }
      }
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < P; ++v)
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[v][r] = Order::restore(a[v][r]);
  if (j < len) {
    // Through memory, so that the accumulators of the loop above stay
    // plain registers (a reference to them would keep them in memory).
    const float* xr[P];
    for (int v = 0; v < P; ++v) xr[v] = x[v] + j;
    accumulate_rest<kReady, R, P>(rows, xr, k0 + j, len - j, acc);
  }
}

// accumulate<R, P> with P = n, for n in 1 .. Max.
template <int R, int Max, class Row, bool kReady>
inline void accumulate_n(int n, Row (&rows)[R], const Lookahead& ahead, const float* const* x,
                         uint64_t k0, uint64_t len, Lanes16 (*acc)[R]) {
  if constexpr (Max > 1) {
    if (n < Max) return accumulate_n<R, Max - 1, Row, kReady>(n, rows, ahead, x, k0, len, acc);
  }
  accumulate<R, Max, Row, kReady>(rows, ahead, x, k0, len, acc);
}

// `count` vectors (x[v] at column 0) against R rows over [k0, k0 + len),
// in passes of at most P vectors. Every pass starts from the cursors'
// position at k0. With kReady the inputs are in the rows' lane order.
template <int R, int P, class Row, bool kReady = false>
void passes(Row (&rows)[R], const Lookahead& ahead, const float* const* x, int count, uint64_t k0,
            uint64_t len, Lanes16 (*acc)[R]) {
  const float* at[kGroupVectors];
  for (int v = 0; v < count; ++v) at[v] = x[v] + k0;
  Row start[R];
  for (int r = 0; r < R; ++r) start[r] = rows[r];
  for (int v = 0; v < count; v += P) {
    if (v > 0)
      for (int r = 0; r < R; ++r) rows[r] = start[r];
    accumulate_n<R, P, Row, kReady>(count - v < P ? count - v : P, rows, ahead, at + v, k0, len,
                                    acc + v);
  }
}

// Reduces the accumulators of vector b (already in element order) and
// stores rows n .. n + R - 1; every NaN becomes the one canonical NaN.
template <int R>
inline void store(const RowsIo& io, uint64_t n, uint64_t b, const Lanes16 (&acc)[R]) {
  float out[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const float s = acc[r].reduce();
    if (s != s) {
      std::memcpy(&out[r], &kCanonicalNaNBits, sizeof(float));
    } else {
      out[r] = s;
    }
  }
  for (int r = 0; r < R; ++r) io.y[b * io.rows + n + r] = out[r];
}

template <int R>
inline void zero(Lanes16 (*acc)[R], int count) {
  for (int v = 0; v < count; ++v)
    for (int r = 0; r < R; ++r) acc[v][r] = Lanes16::zero();
}

// One vector against R rows whose cursors decode steps: the whole row in
// one pass, accumulators in registers. `arranged`, when not null, is the
// vector already in the rows' lane order.
template <class Source, int R>
void one_vector(const Source& s, const RowsIo& io, const float* arranged, uint64_t n, uint64_t b) {
  using Row = typename Source::OneRow;
  Row rows[R];
  for (int r = 0; r < R; ++r) rows[r] = s.one_row(n + r);
  const Lookahead ahead(io.cols, R);
  Lanes16 acc[1][R];
  zero<R>(acc, 1);
  if (arranged != nullptr) {
    accumulate<R, 1, Row, true>(rows, ahead, &arranged, 0, io.cols, acc);
  } else {
    const float* x = io.x + b * io.cols;
    accumulate<R, 1>(rows, ahead, &x, 0, io.cols, acc);
  }
  store<R>(io, n, b, acc[0]);
}

// The input vectors in a decoder's own lane order. A decoder with a lane
// order of its own gets every vector rearranged once per call, into a
// buffer of the thread's (each vector padded with zeros to whole runs of
// 16), and its multiply-adds read them from there: that costs less than
// rearranging them for every tile, and leaves the registers to the
// accumulators and the decoding (AVX2 has only 16). A batch longer than the
// buffer allows, or any when the buffer cannot be had, is rearranged in
// registers, run by run (data is null then).
//
// The buffer is keyed by the call, the inputs and the order, so that a
// thread running several row chunks of one call (about four) arranges them
// once. Arranged per chunk, eight vectors of 14336 columns took 2-5% of a
// chunk of 69 rows (bf16 at AVX2, one thread); once per thread, MXFP4
// eight vectors at AVX2 on 15 threads ran 1.02-1.06x faster.
struct Inputs {
  const float* data = nullptr;
  uint64_t stride = 0;  // floats from one vector to the next
  // Vector b, or null when there is no arranged copy.
  const float* vector(uint64_t b) const { return data != nullptr ? data + b * stride : nullptr; }
};

// Most floats of arranged inputs kept in the thread's buffer (1 MiB).
inline constexpr uint64_t kArrangedFloats = uint64_t{1} << 18;

// One object per order, whose address names the order in a key.
template <class Order>
inline constexpr char kOrderName = 0;

template <class Order>
Inputs arranged_inputs(const RowsIo& io) {
  Inputs in;
  if constexpr (!__is_same(Order, ElementOrder)) {
    const uint64_t stride = (io.cols + 15) & ~uint64_t{15};
    if (io.batch > kArrangedFloats / stride) return in;
    const FloatsKey key{{io.call, reinterpret_cast<uintptr_t>(io.x), io.cols, io.batch,
                         reinterpret_cast<uintptr_t>(&kOrderName<Order>)}};
    bool kept = false;
    float* buffer = thread_floats(io.batch * stride, key, &kept);
    if (buffer == nullptr) return in;
    in.data = buffer;
    in.stride = stride;
    if (kept) return in;
    for (uint64_t b = 0; b < io.batch; ++b) {
      const float* x = io.x + b * io.cols;
      float* out = buffer + b * stride;
      uint64_t j = 0;
      for (; io.cols - j >= 16; j += 16) Order::arrange(Lanes16::load(x + j)).store(out + j);
      if (j < io.cols) {
        Order::arrange(Lanes16::load_first(x + j, static_cast<unsigned>(io.cols - j)))
            .store(out + j);
      }
    }
  }
  return in;
}

// `count` vectors from b0 against R rows, each block of columns decoded
// once into f32 and read back by every pass.
template <class Source, int R, int P>
void group_through_blocks(const Source& s, const RowsIo& io, uint64_t n, uint64_t b0,
                          int count) {
  typename Source::GroupRow rows[R];
  for (int r = 0; r < R; ++r) rows[r] = s.group_row(n + r);
  constexpr uint64_t kBlock = kBlockColumnsOf<Source>;
  alignas(64) float block[R][kBlock];
  Lanes16 acc[kGroupVectors][R];
  zero<R>(acc, count);
  const float* x[kGroupVectors];
  for (int v = 0; v < count; ++v) x[v] = io.x + (b0 + v) * io.cols;
  using Row = typename Source::GroupRow;
  const Lookahead ahead(io.cols, R);
  for (uint64_t k0 = 0; k0 < io.cols; k0 += kBlock) {
    const uint64_t len = io.cols - k0 < kBlock ? io.cols - k0 : kBlock;
    BlockRow decoded[R];
    for (int r = 0; r < R; ++r) {
      for (uint64_t k = k0; k < k0 + len; k += Row::kStep) {
        rows[r].prefetch(ahead.at(k + Row::kPrefetchColumns));
      }
      rows[r].span(k0, len, block[r]);
      decoded[r] = BlockRow{block[r], k0};
    }
    passes<R, P>(decoded, ahead, x, count, k0, len, acc);
  }
  for (int v = 0; v < count; ++v) store<R>(io, n, b0 + v, acc[v]);
}

// A source may offer, beside group rows in a lane order of their own,
// S::PlainGroupRow and s.plain_group_row(n): group rows in element order
// for the batches whose inputs could not be arranged, where rearranging
// each run of inputs in registers would cost more than its own order saves.
template <class Source>
inline constexpr bool kHasPlainGroups = requires { typename Source::PlainGroupRow; };

template <class Source, bool kPlain>
struct GroupRowOf {
  using Type = typename Source::GroupRow;
  static Type make(const Source& s, uint64_t n) { return s.group_row(n); }
};
template <class Source>
struct GroupRowOf<Source, true> {
  using Type = typename Source::PlainGroupRow;
  static Type make(const Source& s, uint64_t n) { return s.plain_group_row(n); }
};

// `count` vectors from b0 against R rows, decoding in every pass: all of
// them in one pass over the whole row when they fit, else block by block.
// With kReady the inputs come from `in`, in the rows' order; with kPlain
// the rows are the source's plain group rows.
template <class Source, int R, int P, bool kReady = false, bool kPlain = false>
void group_in_registers(const Source& s, const RowsIo& io, const Inputs& in, uint64_t n,
                        uint64_t b0, int count) {
  using Row = typename GroupRowOf<Source, kPlain>::Type;
  Row rows[R];
  for (int r = 0; r < R; ++r) rows[r] = GroupRowOf<Source, kPlain>::make(s, n + r);
  Lanes16 acc[kGroupVectors][R];
  zero<R>(acc, count);
  const float* x[kGroupVectors];
  for (int v = 0; v < count; ++v) x[v] = kReady ? in.vector(b0 + v) : io.x + (b0 + v) * io.cols;
  const Lookahead ahead(io.cols, R);
  if (count <= P) {
    passes<R, P, Row, kReady>(rows, ahead, x, count, 0, io.cols, acc);
  } else {
    constexpr uint64_t kBlock = kBlockColumnsOf<Source>;
    for (uint64_t k0 = 0; k0 < io.cols; k0 += kBlock) {
      const uint64_t len = io.cols - k0 < kBlock ? io.cols - k0 : kBlock;
      passes<R, P, Row, kReady>(rows, ahead, x, count, k0, len, acc);
    }
  }
  for (int v = 0; v < count; ++v) store<R>(io, n, b0 + v, acc[v]);
}

template <class Source, int R>
bool all_direct(const Source& s, uint64_t n) {
  for (int r = 0; r < R; ++r)
    if (!s.direct(n + r)) return false;
  return true;
}

// Whether a source's groups decode in a lane order of their own.
template <class Source>
inline constexpr bool kArrangedGroups =
    !__is_same(typename Source::GroupRow::Order, ElementOrder);

// Rows n .. n + R - 1 for every vector, in groups of up to kGroupVectors,
// passes of up to P vectors. `in` holds the inputs in the group rows' order
// when they could be arranged (see Inputs).
template <class Source, int R, int P>
void tile(const Source& s, const RowsIo& io, const Inputs& in, uint64_t n) {
  const bool direct = all_direct<Source, R>(s, n);
  for (uint64_t b0 = 0; b0 < io.batch; b0 += kGroupVectors) {
    const int count =
        static_cast<int>(io.batch - b0 < kGroupVectors ? io.batch - b0 : kGroupVectors);
    if (!direct || (count > P && Source::kScratchGroups)) {
      group_through_blocks<Source, R, P>(s, io, n, b0, count);
    } else if (count == 1) {
      // A last group of one (nine vectors, say) reads the arranged copy when
      // the one-vector decoder has the same order.
      constexpr bool kSameOrder =
          __is_same(typename Source::OneRow::Order, typename Source::GroupRow::Order);
      one_vector<Source, R>(s, io, kSameOrder ? in.vector(b0) : nullptr, n, b0);
    } else if constexpr (kArrangedGroups<Source>) {
      // Only decoders with an order of their own get the second copy of the
      // loop: with it, GCC stopped inlining the element-order one into its
      // caller (0.8x for MXFP4 ggml groups at AVX-512), as it did when the
      // input pointers were formed here and passed in.
      if (in.data != nullptr) {
        group_in_registers<Source, R, P, true>(s, io, in, n, b0, count);
      } else if constexpr (kHasPlainGroups<Source>) {
        group_in_registers<Source, R, P, false, true>(s, io, in, n, b0, count);
      } else {
        group_in_registers<Source, R, P>(s, io, in, n, b0, count);
      }
    } else {
      group_in_registers<Source, R, P>(s, io, in, n, b0, count);
    }
  }
}

// Tiles of R rows for a single vector while R rows remain.
template <class Source, int R>
void one_vector_tiles(const Source& s, const RowsIo& io, const float* arranged, uint64_t& n,
                      uint64_t end) {
  for (; end - n >= R; n += R) {
    if (all_direct<Source, R>(s, n)) {
      one_vector<Source, R>(s, io, arranged, n, 0);
    } else {
      group_through_blocks<Source, R, 1>(s, io, n, 0, 1);
    }
  }
}

// A single vector: rows kOneRows at a time, then four, then one by one.
template <class Source>
void one_vector_rows(const Source& s, const RowsIo& io, uint64_t first, uint64_t end) {
  constexpr int R = Source::kOneRows;
  const Inputs in = arranged_inputs<typename Source::OneRow::Order>(io);
  uint64_t n = first;
  one_vector_tiles<Source, R>(s, io, in.data, n, end);
  if constexpr (R > 4) one_vector_tiles<Source, 4>(s, io, in.data, n, end);
  if constexpr (R > 1) one_vector_tiles<Source, 1>(s, io, in.data, n, end);
}

template <class Source>
inline constexpr uint64_t kGroupShapeCount =
    sizeof(Source::kGroupShapes) / sizeof(Source::kGroupShapes[0]);

// Rows [first, end) of a batch of more than one vector, cut by the first of
// the source's group shapes whose batch size it fits (the last fits any).
template <class Source, uint64_t I = 0>
void group_rows(const Source& s, const RowsIo& io, const Inputs& in, uint64_t first,
                uint64_t end) {
  static_assert(kGroupShapeCount<Source> <= kMaxGroupShapes);
  if constexpr (I + 1 < kGroupShapeCount<Source>) {
    if (io.batch > Source::kGroupShapes[I].vectors) {
      group_rows<Source, I + 1>(s, io, in, first, end);
      return;
    }
  }
  constexpr int R = Source::kGroupShapes[I].rows, P = Source::kGroupShapes[I].pass;
  uint64_t n = first;
  for (; end - n >= R; n += R) tile<Source, R, P>(s, io, in, n);
  if constexpr (R > 1) {
    for (; n < end; ++n) tile<Source, 1, P>(s, io, in, n);
  }
}

// Rows [first, end) of every output vector; touches no other element of y.
template <class Source>
void row_slice(const Source& s, const RowsIo& io, uint64_t first, uint64_t end) {
  if (io.batch == 1) {
    one_vector_rows(s, io, first, end);
  } else {
    group_rows(s, io, arranged_inputs<typename Source::GroupRow::Order>(io), first, end);
  }
}

// The shape of a source at this level, for tests.
template <class Source>
constexpr RowSliceShape shape_of() {
  RowSliceShape shape{static_cast<uint64_t>(Source::kOneRows),
                      {},
                      kGroupShapeCount<Source>,
                      static_cast<uint64_t>(kGroupVectors),
                      kBlockColumnsOf<Source>,
                      Source::OneRow::kStep,
                      kArrangedFloats};
  for (uint64_t i = 0; i < kGroupShapeCount<Source>; ++i) shape.groups[i] = Source::kGroupShapes[i];
  return shape;
}

}  // namespace qel::QEL_ISA_NS
