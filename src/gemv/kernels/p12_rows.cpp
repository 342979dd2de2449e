// The P12 row-slice kernel, compiled once per instruction-set level (see
// isa/lanes.h).
//
// The skeleton of row_slice.h: a single vector, and a group that fits one
// pass, take the decoded weights straight from registers; a group that needs
// several passes decodes each block of its rows once into f32 (bf16 bits in
// the top half), the rows' exceptions patched in, and runs the block against
// every pass, except at AVX2, where decoding again in each pass is cheaper.
// Either way the weights are read from memory once per group, and every
// column meets the same fused multiply-adds in the same order.
//
// Decoding is the only part that differs between levels beyond Lanes16: the
// vector levels turn code nibbles into high bytes with one byte shuffle over
// the 16-entry table; the portable level looks each weight up, and so does
// the first weight of a run starting at an odd flat position (whose nibbles
// are not byte-aligned).
#include "gemv/kernels/p12.h"

#include <string.h>

#include "gemv/kernels/row_slice.h"

namespace qel::QEL_ISA_NS {
namespace {

// The lane order of a decode: the decoder's own, or element order.
template <bool kArranged, class Own>
struct OrderOf {
  using Type = ElementOrder;
};
template <class Own>
struct OrderOf<true, Own> {
  using Type = Own;
};

// The f32 whose bits are high:low followed by sixteen zero bits.
inline float weight_of(uint8_t high, uint8_t low) {
  const uint32_t bits = static_cast<uint32_t>(high) << 24 | static_cast<uint32_t>(low) << 16;
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

inline unsigned code_at(const uint8_t* codes, uint64_t p) {
  return (codes[p >> 1] >> ((p & 1) * 4)) & 0x0Fu;
}

// A decode step asks for the low bytes and codes this far ahead in its row.
// Four rows of a tile are eight streams, more than the hardware prefetcher
// follows well. Measured with two threads on 4096 x 14336, one vector: the
// product ran at 0.80 to 0.86 times the bf16 product's speed without this,
// 1.1 to 1.2 times with 1024; 2048 and 4096 ahead, or prefetching to L2
// only, did worse.
constexpr uint64_t kPrefetchWeights = 1024;
// Groups at AVX2 decode each block in every pass and spend longer on each
// weight: 2048 ahead, calls in turn on 4096 x 14336 against 1024, two
// vectors 1.07-1.09x, four 1.05-1.12x, five and six 1.03x, eight the same
// (15 threads and two cores); 4096 lost on two cores. Groups at the other
// levels run through f32 blocks and keep 1024.
constexpr uint64_t kGroupPrefetchWeights = QEL_ISA_LEVEL == 1 ? 2048 : kPrefetchWeights;

// Asks for the low bytes and codes of the weights from flat offset f of a
// run that starts at an even position (`low` and `codes` its first bytes).
inline void prefetch_weights(const uint8_t* low, const uint8_t* codes, uint64_t f) {
  prefetch_at(low, f);
  prefetch_at(codes, f / 2);
}

// Decoding a run of weights that starts at an even flat position: `low` and
// `codes` point at its first low byte and first code byte. decode() turns
// the next kStep weights into kStep / 16 Lanes16; run() stores the longest
// prefix of whole 16-weight groups of a run and returns its length, the
// caller looking up the rest one by one. Nothing past the run is read.
//
// A code byte holds two nibbles, the earlier position in the low one.
// Widened to a 16-bit word c, (c | c << 4) & 0x0F0F has the low nibble in its
// first byte and the high nibble in its second: the codes in position order,
// one per byte, indexing one byte shuffle over the table. The high bytes are
// then interleaved with the low bytes into bf16 words, and each word is
// widened to an f32 by pairing it with a zero word below. Those unpacks work
// inside 128-bit lanes, so the wide step first spreads the bytes with one
// 4-byte permute: lane j then holds the groups of 4 weights that end up in
// lane j of each of the four (two on AVX2) output vectors.
#if QEL_ISA_LEVEL <= 1

// The high bytes of the 16 weights whose codes start at `codes`, in position
// order: the tail step of both vector decoders.
inline __m128i high_bytes16(__m128i table128, const uint8_t* codes) {
  const __m128i c = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes)));
  const __m128i nibbles =
      _mm_and_si128(_mm_or_si128(c, _mm_slli_epi16(c, 4)), _mm_set1_epi16(0x0F0F));
  return _mm_shuffle_epi8(table128, nibbles);
}

// A vector decoder's run(): whole steps of kStep weights, then 16 at a time.
template <class Decoder>
uint64_t decode_run(const Decoder& d, const uint8_t* low, const uint8_t* codes, uint64_t n,
                    float* out) {
  constexpr uint64_t kStep = Decoder::kStep;
  uint64_t j = 0;
  for (; j + kStep <= n; j += kStep) {
    Lanes16 w[kStep / 16];
    d.decode(low + j, codes + j / 2, w);
    for (uint64_t s = 0; s < kStep / 16; ++s) w[s].store(out + j + 16 * s);
  }
  for (; j + 16 <= n; j += 16) d.decode16(low + j, codes + j / 2, out + j);
  return j;
}

#endif

#if QEL_ISA_LEVEL == 0

// With AVX-512 VBMI the codes' nibbles can be spread by one multishift and
// looked up by one byte permute, and each output vector built by one masked
// two-source byte permute: seven shuffles per 64 weights instead of ten and
// three other operations. On AMD EPYC (Zen 5) that ran no faster (eight
// vectors in cache 0.95-1.0x, one vector 1.03x, streamed the same): groups
// decode each block into f32 once, and that pass is bound by its stores.
struct EvenRunDecoder {
  using ArrangedOrder = ElementOrder;
  __m512i table;   // the 16 high bytes in every 128-bit lane
  __m512i spread;  // lane j gets the 4-byte groups j, j + 4, j + 8, j + 12
  __m128i table128;

  explicit EvenRunDecoder(const uint8_t* high_table)
      : table128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high_table))) {
    table = _mm512_broadcast_i32x4(table128);
    spread = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  }

  static constexpr uint64_t kStep = 64;

  // Weights 0 .. 63 of the run into w[0 .. 3].
  void decode(const uint8_t* low, const uint8_t* codes, Lanes16* w) const {
    const __m512i c =
        _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes)));
    const __m512i nibbles =
        _mm512_and_si512(_mm512_or_si512(c, _mm512_slli_epi16(c, 4)), _mm512_set1_epi16(0x0F0F));
    const __m512i high = _mm512_permutexvar_epi32(spread, _mm512_shuffle_epi8(table, nibbles));
    const __m512i low_bytes = _mm512_permutexvar_epi32(spread, _mm512_loadu_si512(low));
    const __m512i words_a = _mm512_unpacklo_epi8(low_bytes, high);  // weights 4j.., 16+4j..
    const __m512i words_b = _mm512_unpackhi_epi8(low_bytes, high);  // weights 32+4j.., 48+4j..
    const __m512i zero = _mm512_setzero_si512();
    w[0].v = _mm512_castsi512_ps(_mm512_unpacklo_epi16(zero, words_a));
    w[1].v = _mm512_castsi512_ps(_mm512_unpackhi_epi16(zero, words_a));
    w[2].v = _mm512_castsi512_ps(_mm512_unpacklo_epi16(zero, words_b));
    w[3].v = _mm512_castsi512_ps(_mm512_unpackhi_epi16(zero, words_b));
  }

  // 16 weights: interleave high and low bytes into bf16 words, widen, shift.
  void decode16(const uint8_t* low, const uint8_t* codes, float* out) const {
    const __m128i hi = high_bytes16(table128, codes);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
    const __m256i words = _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
    _mm512_storeu_si512(out, _mm512_slli_epi32(_mm512_cvtepu16_epi32(words), 16));
  }

  uint64_t run(const uint8_t* low, const uint8_t* codes, uint64_t n, float* out) const {
    return decode_run(*this, low, codes, n, out);
  }
  void decode_arranged(const uint8_t* low, const uint8_t* codes, Lanes16* w) const {
    decode(low, codes, w);
  }
};

#elif QEL_ISA_LEVEL == 1

struct EvenRunDecoder {
  using ArrangedOrder = EvensFirstOrder;
  __m256i table;   // the 16 high bytes in both 128-bit lanes
  __m256i spread;  // lane j gets the 4-byte groups j, j + 2, j + 4, j + 6
  __m256i split;   // in each 128-bit lane: the even bytes, then the odd ones
  __m128i table128;

  explicit EvenRunDecoder(const uint8_t* high_table)
      : table128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high_table))) {
    table = _mm256_broadcastsi128_si256(table128);
    spread = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    split = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
  }

  static constexpr uint64_t kStep = 32;

  // Weights 0 .. 31 of the run into w[0 .. 1].
  void decode(const uint8_t* low, const uint8_t* codes, Lanes16* w) const {
    const __m256i c =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
    const __m256i nibbles =
        _mm256_and_si256(_mm256_or_si256(c, _mm256_slli_epi16(c, 4)), _mm256_set1_epi16(0x0F0F));
    const __m256i high = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(table, nibbles), spread);
    const __m256i low_bytes = _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(low)), spread);
    const __m256i words_a = _mm256_unpacklo_epi8(low_bytes, high);  // weights 4j.., 8+4j..
    const __m256i words_b = _mm256_unpackhi_epi8(low_bytes, high);  // weights 16+4j.., 24+4j..
    const __m256i zero = _mm256_setzero_si256();
    w[0].lo = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, words_a));
    w[0].hi = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, words_a));
    w[1].lo = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, words_b));
    w[1].hi = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, words_b));
  }

  // The same in EvensFirstOrder, with fewer shuffles, most of them inside
  // 128-bit lanes:
  //   - the 16 code bytes in both halves, the second shifted right by 4,
  //     masked: half 0 holds the codes of the even positions 0, 2, ..., 30,
  //     half 1 those of the odd ones, so one byte shuffle gives their high
  //     bytes in the same places;
  //   - the 32 low bytes, even ones first in each half, then one 64-bit
  //     permute: the evens in half 0, the odds in half 1;
  //   - interleaving low and high bytes gives, in each half, the bf16 words
  //     of the even (half 0) or odd (half 1) columns of one run, and
  //     interleaving those with zeros the f32 weights in EvensFirstOrder.
  void decode_arranged(const uint8_t* low, const uint8_t* codes, Lanes16* w) const {
    const __m256i b =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
    const __m256i c = _mm256_and_si256(
        _mm256_srlv_epi32(b, _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4)), _mm256_set1_epi8(0x0F));
    const __m256i high = _mm256_shuffle_epi8(table, c);
    const __m256i low_bytes = _mm256_permute4x64_epi64(
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(low)), split),
        0xD8);
    const __m256i run0 = _mm256_unpacklo_epi8(low_bytes, high);
    const __m256i run1 = _mm256_unpackhi_epi8(low_bytes, high);
    const __m256i zero = _mm256_setzero_si256();
    w[0].lo = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, run0));
    w[0].hi = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, run0));
    w[1].lo = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, run1));
    w[1].hi = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, run1));
  }

  void decode16(const uint8_t* low, const uint8_t* codes, float* out) const {
    const __m128i hi = high_bytes16(table128, codes);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_unpacklo_epi8(lo, hi)), 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8),
                        _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_unpackhi_epi8(lo, hi)), 16));
  }

  uint64_t run(const uint8_t* low, const uint8_t* codes, uint64_t n, float* out) const {
    return decode_run(*this, low, codes, n, out);
  }
};

#else

// The baseline has no byte shuffle: every weight is looked up on its own.
struct EvenRunDecoder {
  using ArrangedOrder = ElementOrder;
  const uint8_t* table;

  explicit EvenRunDecoder(const uint8_t* high_table) : table(high_table) {}

  static constexpr uint64_t kStep = 16;

  void decode(const uint8_t* low, const uint8_t* codes, Lanes16* w) const {
    for (int j = 0; j < 16; ++j) {
      w->s[j] = weight_of(table[(codes[j / 2] >> ((j & 1) * 4)) & 0x0Fu], low[j]);
    }
  }

  uint64_t run(const uint8_t*, const uint8_t*, uint64_t, float*) const { return 0; }
  void decode_arranged(const uint8_t* low, const uint8_t* codes, Lanes16* w) const {
    decode(low, codes, w);
  }
};

#endif

// `wd` weights from flat position `start` into `out`, then zeros up to the
// next multiple of 16 so that the masked tail of the accumulation reads
// defined values. Exceptions are not applied here. A run that starts at an
// odd position looks up its first weight alone; the rest starts on a byte
// and goes through the vector decoder.
void decode_row(const P12Product& p, const EvenRunDecoder& decoder, uint64_t start, uint64_t wd,
                float* out) {
  uint64_t j = 0;
  if ((start & 1) != 0 && wd != 0) {
    out[0] = weight_of(p.high_table[code_at(p.codes, start)], p.low_bytes[start]);
    j = 1;
  }
  j += decoder.run(p.low_bytes + start + j, p.codes + (start + j) / 2, wd - j, out + j);
  for (; j < wd; ++j) {
    const uint64_t at = start + j;
    out[j] = weight_of(p.high_table[code_at(p.codes, at)], p.low_bytes[at]);
  }
  for (; (j & 15) != 0; ++j) out[j] = 0.0f;
}

// The exceptions of one row, walked forward as the row is decoded: `i` is
// the first entry not yet passed, `next` its position (or past every
// position). The list is strictly increasing, so the cursor never goes back.
struct RowExceptions {
  static constexpr int64_t kNone = INT64_MAX;
  uint64_t i;
  int64_t next;

  void update(const P12Product& p) { next = i < p.n_exc ? p.exc_pos[i] : kNone; }

  // Set by bisection to the first entry at or after `row_start`.
  void seek(const P12Product& p, uint64_t row_start) {
    uint64_t lo = 0, hi = p.n_exc;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (p.exc_pos[mid] < static_cast<int64_t>(row_start)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    i = lo;
    update(p);
  }

  bool any_before(uint64_t end) const { return next < static_cast<int64_t>(end); }

  // Puts the high byte of every exception in [start, start + n) into the
  // decoded weights `out`, skipping entries before start. The index test
  // keeps every write inside `out` whatever the list holds.
  void apply(const P12Product& p, uint64_t start, uint64_t n, float* out) {
    const int64_t begin = static_cast<int64_t>(start), end = static_cast<int64_t>(start + n);
    while (i < p.n_exc && p.exc_pos[i] < begin) ++i;
    for (; i < p.n_exc && p.exc_pos[i] < end; ++i) {
      const uint64_t j = static_cast<uint64_t>(p.exc_pos[i] - begin);
      if (j < n) out[j] = weight_of(p.exc_high[i], p.low_bytes[start + j]);
    }
    update(p);
  }
};

// A row's cursor: its weights from flat position `start`, decoded by the
// level's decoder when the row starts at an even position (with kArranged
// in the decoder's own lane order), with the row's exceptions patched in as
// the cursor walks forward. The hot path keeps three values per row (the
// row's bytes, its codes, the column of its next exception); the rest is
// for the rare patch and the span path.
template <bool kArranged, uint64_t kAhead = kPrefetchWeights>
class P12Row {
 public:
  using Order = typename OrderOf<kArranged, EvenRunDecoder::ArrangedOrder>::Type;
  static constexpr uint64_t kStep = EvenRunDecoder::kStep;
  static constexpr uint64_t kPrefetchColumns = kAhead;
  static constexpr bool kOutOfLine = true;  // the exceptions' patch

  P12Row() = default;
  P12Row(const P12Product& p, const EvenRunDecoder& decoder, uint64_t row)
      : low_(p.low_bytes + row * p.cols),
        codes_(p.codes + row * p.cols / 2),
        p_(&p),
        decoder_(&decoder),
        start_(row * p.cols) {
    exceptions_.seek(p, start_);
    update_limit();
  }

  void decode(uint64_t k, Lanes16* w) {
    if constexpr (kArranged) {
      decoder_->decode_arranged(low_ + k, codes_ + k / 2, w);
    } else {
      decoder_->decode(low_ + k, codes_ + k / 2, w);
    }
    if (k + kStep > limit_) [[unlikely]] {
      // The weights go through a buffer of their own: handing `w` itself to
      // the out-of-line patch would keep it in memory on the hot path too.
      alignas(64) float buffer[kStep];
      for (uint64_t s = 0; s < kStep / 16; ++s) Order::restore(w[s]).store(buffer + 16 * s);
      patch(k, buffer);
      for (uint64_t s = 0; s < kStep / 16; ++s)
        w[s] = Order::arrange(Lanes16::load(buffer + 16 * s));
    }
  }
  void span(uint64_t k, uint64_t n, float* out) {
    decode_row(*p_, *decoder_, start_ + k, n, out);
    if (k + n > limit_) {
      exceptions_.apply(*p_, start_ + k, n, out);
      update_limit();
    }
  }
  void prefetch(uint64_t f) const { prefetch_weights(low_, codes_, f); }

 private:
  // The exceptions among the step at column k, into its weights in element
  // order.
  [[gnu::noinline]] void patch(uint64_t k, float* weights) {
    exceptions_.apply(*p_, start_ + k, kStep, weights);
    update_limit();
  }
  void update_limit() {
    limit_ = exceptions_.next == RowExceptions::kNone
                 ? UINT64_MAX
                 : static_cast<uint64_t>(exceptions_.next) - start_;
  }

  const uint8_t* low_ = nullptr;
  const uint8_t* codes_ = nullptr;
  uint64_t limit_ = UINT64_MAX;  // column of the next exception
  const P12Product* p_ = nullptr;
  const EvenRunDecoder* decoder_ = nullptr;
  uint64_t start_ = 0;
  RowExceptions exceptions_{};
};

// Groups of vectors at AVX-512: up to four vectors take four rows (AMD EPYC
// (Zen 5), two threads, 4096 x 14336, calls in turn: two vectors 1.05x,
// four 1.12x). Five to eight vectors take one pass, decoding in registers,
// over four rows (five or six) or three (seven or eight): a second pass of
// one to three vectors had too few multiply-add chains; streamed 1.36x,
// 1.28x and 1.24x faster for five to seven. Eight vectors over three rows
// (24 accumulators) ran 1.08-1.09x faster on 15 threads and 1.03-1.05x on
// one than six rows by four vectors in two passes over blocks decoded once
// into f32.
// At AVX2 one row against four vectors per pass, decoded into registers in
// every pass (1.1x faster than through f32 for eight vectors; more rows
// against fewer vectors, as bf16 takes for two to four vectors, ran
// 0.65-0.9x here), in the decoder's own lane order, the vectors rearranged
// once per call (against element order, same machine: four vectors 1.19x,
// eight 1.17x, two or three about the same). Five and six vectors take one
// pass of all of them, as MXFP4 does: streamed 1.36x and 1.22x faster.
// Seven in one pass gained 1.02x in cache and keep four and three.
struct P12Source {
  using OneRow = P12Row<true>;
  using GroupRow = P12Row<QEL_ISA_LEVEL == 1, kGroupPrefetchWeights>;
  static constexpr int kOneRows = 4;
#if QEL_ISA_LEVEL == 0
  static constexpr GroupShape kGroupShapes[] = {
      {4, 4, 4}, {5, 4, 5}, {6, 4, 6}, {7, 3, 7}, {kGroupVectors, 3, 8}};
#elif QEL_ISA_LEVEL == 1
  static constexpr GroupShape kGroupShapes[] = {{5, 1, 5}, {6, 1, 6}, {kGroupVectors, 1, 4}};
#else
  static constexpr GroupShape kGroupShapes[] = {{kGroupVectors, 4, 1}};
#endif
  static constexpr bool kScratchGroups = QEL_ISA_LEVEL != 1;
#if QEL_ISA_LEVEL == 1
  // Eight vectors' two passes go over blocks of 2048 columns, as MXFP4's:
  // one thread, 4096 x 14336, calls in turn, 1.05-1.06x faster than 512.
  static constexpr uint64_t kBlockColumns = 2048;
#endif

  const P12Product* p;
  const EvenRunDecoder* decoder;

  OneRow one_row(uint64_t n) const { return OneRow(*p, *decoder, n); }
  GroupRow group_row(uint64_t n) const { return GroupRow(*p, *decoder, n); }
  // The vector decoders need a row's nibbles byte-aligned: with cols odd,
  // every other row starts at an odd position and goes through span().
  bool direct(uint64_t n) const { return (n * p->cols) % 2 == 0; }
};

}  // namespace

void p12_rows(const P12Product& p, uint64_t first, uint64_t end) {
  const EvenRunDecoder decoder(p.high_table);
  row_slice(P12Source{&p, &decoder}, RowsIo{p.x, p.y, p.rows, p.cols, p.batch, p.call}, first,
            end);
}

RowSliceShape p12_shape() { return shape_of<P12Source>(); }

}  // namespace qel::QEL_ISA_NS
