// The P12 row-slice kernel, written once against Lanes16 and compiled once
// per instruction-set level (see isa/lanes.h).
//
// Rows go in 4-row tiles (the last 0-3 rows one at a time), vectors in groups
// of up to 8, columns in panels of 512. For each group, every panel of the
// tile is decoded into an f32 block (bf16 bits in the top half), the row's
// exceptions are patched in, and the block is run against the group's
// vectors, kVectorsPerPass at a time with their accumulators in registers.
// The weights are thus read from memory once per group of 8 vectors.
//
// Decoding is the only part that differs between levels beyond Lanes16: the
// vector levels turn code nibbles into high bytes with one byte shuffle over
// the 16-entry table; the portable level, and any run starting at an odd
// flat position (whose nibbles are not byte-aligned), look each weight up.
#include "gemv/kernels/p12.h"

#include <string.h>

#include "isa/lanes.h"

namespace qel::QEL_ISA_NS {
namespace {

constexpr uint64_t kPanel = 512;
constexpr int kGroup = 8;

inline uint64_t smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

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

// Decoding a run of weights that starts at an even flat position: `low` and
// `codes` point at its first low byte and first code byte. run() decodes the
// longest prefix of whole 16-weight groups it can and returns its length; the
// caller looks up the rest one by one. Nothing past the run is read.
//
// A code byte holds two nibbles, the earlier position in the low one. Widened
// to a 16-bit word c, (c | c << 4) & 0x0F0F has the low nibble in its first
// byte and the high nibble in its second: the codes in position order, one
// per byte, ready to index a byte shuffle over the table.
#if QEL_ISA_LEVEL == 0

struct EvenRunDecoder {
  __m512i table;  // the 16 high bytes in every 128-bit lane
  __m128i table128;

  explicit EvenRunDecoder(const uint8_t* high_table)
      : table128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high_table))) {
    table = _mm512_broadcast_i32x4(table128);
  }

  // 64 weights. The byte and word unpacks work inside 128-bit lanes, so the
  // low and high bytes are first spread so that lane j holds the 4-byte
  // groups j, j+4, j+8, j+12; two unpacks then leave the weights in order.
  void decode64(const uint8_t* low, const uint8_t* codes, float* out) const {
    const __m512i spread = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m512i c = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes)));
    const __m512i nibbles =
        _mm512_and_si512(_mm512_or_si512(c, _mm512_slli_epi16(c, 4)), _mm512_set1_epi16(0x0F0F));
    const __m512i hi = _mm512_permutexvar_epi32(spread, _mm512_shuffle_epi8(table, nibbles));
    const __m512i lo = _mm512_permutexvar_epi32(spread, _mm512_loadu_si512(low));
    const __m512i words_a = _mm512_unpacklo_epi8(lo, hi);  // weights 4j.., 16+4j.. in lane j
    const __m512i words_b = _mm512_unpackhi_epi8(lo, hi);  // weights 32+4j.., 48+4j..
    const __m512i zero = _mm512_setzero_si512();
    _mm512_storeu_si512(out, _mm512_unpacklo_epi16(zero, words_a));
    _mm512_storeu_si512(out + 16, _mm512_unpackhi_epi16(zero, words_a));
    _mm512_storeu_si512(out + 32, _mm512_unpacklo_epi16(zero, words_b));
    _mm512_storeu_si512(out + 48, _mm512_unpackhi_epi16(zero, words_b));
  }

  // 16 weights: interleave high and low bytes into bf16 words, widen, shift.
  void decode16(const uint8_t* low, const uint8_t* codes, float* out) const {
    const __m128i c = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes)));
    const __m128i nibbles =
        _mm_and_si128(_mm_or_si128(c, _mm_slli_epi16(c, 4)), _mm_set1_epi16(0x0F0F));
    const __m128i hi = _mm_shuffle_epi8(table128, nibbles);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
    const __m256i words = _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
    _mm512_storeu_si512(out, _mm512_slli_epi32(_mm512_cvtepu16_epi32(words), 16));
  }

  uint64_t run(const uint8_t* low, const uint8_t* codes, uint64_t n, float* out) const {
    uint64_t j = 0;
    for (; j + 64 <= n; j += 64) decode64(low + j, codes + j / 2, out + j);
    for (; j + 16 <= n; j += 16) decode16(low + j, codes + j / 2, out + j);
    return j;
  }
};

#elif QEL_ISA_LEVEL == 1

struct EvenRunDecoder {
  __m256i table;  // the 16 high bytes in both 128-bit lanes
  __m128i table128;

  explicit EvenRunDecoder(const uint8_t* high_table)
      : table128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high_table))) {
    table = _mm256_broadcastsi128_si256(table128);
  }

  // 32 weights; lane j of the spread bytes holds the 4-byte groups j, j+2,
  // j+4, j+6 (see the AVX-512 decoder).
  void decode32(const uint8_t* low, const uint8_t* codes, float* out) const {
    const __m256i spread = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
    const __m256i nibbles =
        _mm256_and_si256(_mm256_or_si256(c, _mm256_slli_epi16(c, 4)), _mm256_set1_epi16(0x0F0F));
    const __m256i hi = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(table, nibbles), spread);
    const __m256i lo = _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(low)), spread);
    const __m256i words_a = _mm256_unpacklo_epi8(lo, hi);  // weights 4j.., 8+4j.. in lane j
    const __m256i words_b = _mm256_unpackhi_epi8(lo, hi);  // weights 16+4j.., 24+4j..
    const __m256i zero = _mm256_setzero_si256();
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_unpacklo_epi16(zero, words_a));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_unpackhi_epi16(zero, words_a));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_unpacklo_epi16(zero, words_b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 24), _mm256_unpackhi_epi16(zero, words_b));
  }

  void decode16(const uint8_t* low, const uint8_t* codes, float* out) const {
    const __m128i c = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes)));
    const __m128i nibbles =
        _mm_and_si128(_mm_or_si128(c, _mm_slli_epi16(c, 4)), _mm_set1_epi16(0x0F0F));
    const __m128i hi = _mm_shuffle_epi8(table128, nibbles);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_unpacklo_epi8(lo, hi)), 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8),
                        _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_unpackhi_epi8(lo, hi)), 16));
  }

  uint64_t run(const uint8_t* low, const uint8_t* codes, uint64_t n, float* out) const {
    uint64_t j = 0;
    for (; j + 32 <= n; j += 32) decode32(low + j, codes + j / 2, out + j);
    for (; j + 16 <= n; j += 16) decode16(low + j, codes + j / 2, out + j);
    return j;
  }
};

#else

// The baseline has no byte shuffle: every weight is looked up on its own.
struct EvenRunDecoder {
  explicit EvenRunDecoder(const uint8_t*) {}
  uint64_t run(const uint8_t*, const uint8_t*, uint64_t, float*) const { return 0; }
};

#endif

// Row slot `out` of the decoded tile: the wd weights from flat position
// `start`, then zeros up to the next multiple of 16 so that the masked tail
// of the accumulation reads defined values.
void decode_row(const P12Product& p, const EvenRunDecoder& decoder, uint64_t start, uint64_t wd,
                float* out) {
  uint64_t j = 0;
  if ((start & 1) == 0) j = decoder.run(p.low_bytes + start, p.codes + start / 2, wd, out);
  for (; j < wd; ++j) {
    const uint64_t at = start + j;
    out[j] = weight_of(p.high_table[code_at(p.codes, at)], p.low_bytes[at]);
  }
  for (; (j & 15) != 0; ++j) out[j] = 0.0f;
}

// Index of the first exception at or after flat position `at`.
uint64_t first_exception_from(const P12Product& p, uint64_t at) {
  uint64_t lo = 0, hi = p.n_exc;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (static_cast<int64_t>(p.exc_pos[mid]) < static_cast<int64_t>(at)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Overrides the high byte of the exceptions in [start, start + wd) of the
// decoded row `out`, advancing the row's cursor past them. The list is sorted,
// so the cursor only moves forward; the index test keeps every write inside
// the row whatever the list holds.
void apply_exceptions(const P12Product& p, uint64_t* cursor, uint64_t start, uint64_t wd,
                      float* out) {
  const int64_t begin = static_cast<int64_t>(start), end = static_cast<int64_t>(start + wd);
  uint64_t i = *cursor;
  while (i < p.n_exc && p.exc_pos[i] < begin) ++i;
  for (; i < p.n_exc && p.exc_pos[i] < end; ++i) {
    const uint64_t j = static_cast<uint64_t>(p.exc_pos[i] - begin);
    if (j < wd) out[j] = weight_of(p.exc_high[i], p.low_bytes[start + j]);
  }
  *cursor = i;
}

// P vectors against the decoded block of H rows (`len` columns, of which the
// last t < 16 form the tail), accumulators loaded from and stored to `acc`.
template <int H, int P>
void block_pass(const float (*tile)[kPanel], uint64_t len, const float* const* x,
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
      const Lanes16 wv = Lanes16::load(tile[r] + k);
#pragma GCC unroll 4
      for (int v = 0; v < P; ++v) a[v][r].fma(wv, xv[v]);
    }
  }
  if (const unsigned t = static_cast<unsigned>(len - full)) {
#pragma GCC unroll 4
    for (int v = 0; v < P; ++v) {
      const Lanes16 xv = Lanes16::load_first(x[v] + full, t);
#pragma GCC unroll 4
      for (int r = 0; r < H; ++r) a[v][r].fma_first(Lanes16::load(tile[r] + full), xv, t);
    }
  }
#pragma GCC unroll 4
  for (int v = 0; v < P; ++v)
#pragma GCC unroll 4
    for (int r = 0; r < H; ++r) acc[v][r] = a[v][r];
}

// Vectors [b0, b0 + count) against the H rows from `row`.
template <int H>
void tile_group(const P12Product& p, const EvenRunDecoder& decoder, uint64_t row, uint64_t b0,
                int count) {
  constexpr int P = Lanes16::kVectorsPerPass;
  const uint64_t K = p.cols;
  alignas(64) float tile[H][kPanel];
  Lanes16 acc[kGroup][H];
  for (int v = 0; v < count; ++v)
    for (int r = 0; r < H; ++r) acc[v][r] = Lanes16::zero();
  uint64_t cursor[H] = {};
  if (p.n_exc != 0) {
    for (int r = 0; r < H; ++r) cursor[r] = first_exception_from(p, (row + r) * K);
  }

  for (uint64_t k0 = 0; k0 < K; k0 += kPanel) {
    const uint64_t wd = smaller(kPanel, K - k0);
    for (int r = 0; r < H; ++r) {
      const uint64_t start = (row + r) * K + k0;
      decode_row(p, decoder, start, wd, tile[r]);
      if (p.n_exc != 0) apply_exceptions(p, &cursor[r], start, wd, tile[r]);
    }
    const float* x[kGroup];
    for (int v = 0; v < count; ++v) x[v] = p.x + (b0 + v) * K + k0;
    int v = 0;
    if constexpr (P >= 4) {
      for (; v + 4 <= count; v += 4) block_pass<H, 4>(tile, wd, x + v, acc + v);
    }
    if constexpr (P >= 2) {
      for (; v + 2 <= count; v += 2) block_pass<H, 2>(tile, wd, x + v, acc + v);
    }
    for (; v < count; ++v) block_pass<H, 1>(tile, wd, x + v, acc + v);
  }

  for (int v = 0; v < count; ++v) {
    float out[H];
    for (int r = 0; r < H; ++r) out[r] = acc[v][r].reduce();
    for (int r = 0; r < H; ++r) p.y[(b0 + v) * p.rows + row + r] = out[r];
  }
}

template <int H>
void tile(const P12Product& p, const EvenRunDecoder& decoder, uint64_t row) {
  for (uint64_t b0 = 0; b0 < p.batch; b0 += kGroup) {
    tile_group<H>(p, decoder, row, b0, static_cast<int>(smaller(kGroup, p.batch - b0)));
  }
}

}  // namespace

void p12_rows(const P12Product& p, uint64_t first, uint64_t end) {
  const EvenRunDecoder decoder(p.high_table);
  uint64_t row = first;
  for (; end - row >= 4; row += 4) tile<4>(p, decoder, row);
  for (; row < end; ++row) tile<1>(p, decoder, row);
}

}  // namespace qel::QEL_ISA_NS
