// Decoding of one MXFP4 block (32 weights) into two Lanes16, for the level
// this kernel unit is compiled for. Included only by kernel units, inside
// their level's namespace.
//
// A weight is value(code) x scale, one f32 multiplication, exact for every
// finite result. Instead of multiplying, every level looks the product up in
// kMxfp4Weights (gemv/mxfp4_tables.h), the row of the block's scale byte:
//   - AVX-512: the row's 16 products fill one register, and one permute per
//     16 weights, indexed by the codes, looks them up (it reads the low 4
//     bits of each lane, so the codes need not be masked);
//   - AVX2: the top two bytes of the row's products (their low 16 bits are
//     zero) are looked up with one byte shuffle each per 32 codes and
//     interleaved into f32 (see there);
//   - portable: one table read per weight.
//
// Lane order. `native` and `ggml` deliver elements 0-15 and 16-31 in lane
// order. `native_arranged` and `ggml_arranged` may deliver them in a lane
// order of their own, NativeOrder and GgmlOrder: lane p of `first` holds
// element sigma(p) and lane p of `second` element 16 + sigma(p). A kernel
// using them puts its inputs in the same order (arrange) and its
// accumulators back before the reduction (restore); every lane then still
// accumulates exactly the columns k with k mod 16 = its logical lane, in
// increasing k.
#pragma once

#include <cstring>

#include "gemv/mxfp4_tables.h"
#include "isa/lanes.h"

namespace qel::QEL_ISA_NS {

#if QEL_ISA_LEVEL == 0

using GgmlOrder = ElementOrder;

// Native codes come as 8-byte halves: broadcasting one half to every 64-bit
// lane and shifting each 32-bit lane right by 0, 0, 4, 4, ..., 28, 28 leaves
// in lane 2m the code of element m (nibble m of bytes 0-3) and in lane
// 2m + 1 that of element 8 + m (nibble m of bytes 4-7). This costs one shift
// per 16 weights, where putting the codes in element order costs an
// interleave and a widening; the inputs are rearranged to match instead,
// once per block for all the rows of a tile.
struct NativeOrder {
  // sigma(2m) = m, sigma(2m + 1) = 8 + m.
  static Lanes16 arrange(Lanes16 x) {
    return {_mm512_permutexvar_ps(
        _mm512_setr_epi32(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15), x.v)};
  }
  static Lanes16 restore(Lanes16 acc) {
    return {_mm512_permutexvar_ps(
        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15), acc.v)};
  }
};

class BlockDecoder {
 public:
  explicit BlockDecoder(uint8_t scale_byte)
      : table_(_mm512_load_ps(reinterpret_cast<const float*>(kMxfp4Weights.bits[scale_byte]))) {}

  // Native: byte j holds element 2j (low nibble) and 2j + 1 (high nibble).
  // Interleaving the bytes with themselves shifted right by 4 puts the codes
  // in element order, in the low nibble of each byte.
  void native(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
    const __m128i h = _mm_srli_epi16(b, 4);
    first.v = lookup(_mm512_cvtepu8_epi32(_mm_unpacklo_epi8(b, h)));
    second.v = lookup(_mm512_cvtepu8_epi32(_mm_unpackhi_epi8(b, h)));
  }

  // The same in NativeOrder, with fewer instructions.
  void native_arranged(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    const __m512i shifts =
        _mm512_setr_epi32(0, 0, 4, 4, 8, 8, 12, 12, 16, 16, 20, 20, 24, 24, 28, 28);
    long long half[2];
    std::memcpy(half, codes, sizeof half);
    first.v = lookup(_mm512_srlv_epi32(_mm512_set1_epi64(half[0]), shifts));
    second.v = lookup(_mm512_srlv_epi32(_mm512_set1_epi64(half[1]), shifts));
  }

  // ggml: byte j holds element j (low nibble) and j + 16 (high nibble).
  void ggml(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    const __m512i c =
        _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
    first.v = lookup(c);
    second.v = lookup(_mm512_srli_epi32(c, 4));
  }
  void ggml_arranged(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    ggml(codes, first, second);
  }

 private:
  __m512 lookup(__m512i codes) const { return _mm512_permutexvar_ps(codes, table_); }

  __m512 table_;
};

#elif QEL_ISA_LEVEL == 1

// The weights come out of the decoder below in a lane order of its own, a
// fixed permutation inside each run of 16 columns (see the decoder):
//   native layout:  0 2 4 6 1 3 5 7 | 8 10 12 14 9 11 13 15
//   ggml layout:    0 1 2 3 8 9 10 11 | 4 5 6 7 12 13 14 15
using NativeOrder = EvensFirstOrder;
struct GgmlOrder {
  // Swapping the middle quarters is its own inverse.
  static Lanes16 arrange(Lanes16 x) {
    return {_mm256_permute2f128_ps(x.lo, x.hi, 0x20), _mm256_permute2f128_ps(x.lo, x.hi, 0x31)};
  }
  static Lanes16 restore(Lanes16 a) { return arrange(a); }
};

// The 32 codes of a block as bytes, looked up in the two byte tables of the
// scale's products with one byte shuffle each, interleaved into 16-bit
// words and widened into the top half of each 32-bit lane by interleaving
// with zeros. Every step but the first works inside 128-bit halves, which
// fixes the lane orders above:
//   - the 16 code bytes are loaded into both halves, the second half shifted
//     right by 4, and masked: half 0 holds the low nibbles, half 1 the high
//     nibbles, byte j of each coming from code byte j;
//   - native: low nibbles are the even elements, high nibbles the odd ones,
//     so bytes 0-7 of both halves are the 16 codes of the first run;
//   - ggml: low nibbles are elements 0-15, high nibbles 16-31; one 64-bit
//     permute brings elements 0-7 and 8-15 to bytes 0-7 of the two halves.
// (Interleaving the nibbles into element order and widening by conversion
// costs about twice as many instructions.)
class BlockDecoder {
 public:
  explicit BlockDecoder(uint8_t scale_byte)
      : top_(table(kMxfp4Weights.top[scale_byte])), next_(table(kMxfp4Weights.next[scale_byte])) {}

  void native_arranged(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    weights(nibbles(codes), first, second);
  }
  void ggml_arranged(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    weights(_mm256_permute4x64_epi64(nibbles(codes), 0xD8), first, second);
  }
  void native(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    native_arranged(codes, first, second);
    first = NativeOrder::restore(first);
    second = NativeOrder::restore(second);
  }
  void ggml(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    ggml_arranged(codes, first, second);
    first = GgmlOrder::restore(first);
    second = GgmlOrder::restore(second);
  }

 private:
  static __m256i table(const uint8_t* bytes) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(bytes)));
  }
  static __m256i nibbles(const uint8_t* codes) {
    const __m256i b =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
    return _mm256_and_si256(_mm256_srlv_epi32(b, _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4)),
                            _mm256_set1_epi8(0x0F));
  }
  void weights(__m256i c, Lanes16& first, Lanes16& second) const {
    const __m256i hi = _mm256_shuffle_epi8(top_, c), lo = _mm256_shuffle_epi8(next_, c);
    const __m256i run0 = _mm256_unpacklo_epi8(lo, hi), run1 = _mm256_unpackhi_epi8(lo, hi);
    const __m256i zero = _mm256_setzero_si256();
    first = {_mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, run0)),
             _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, run0))};
    second = {_mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, run1)),
              _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, run1))};
  }

  __m256i top_, next_;
};

#else

using NativeOrder = ElementOrder;
using GgmlOrder = ElementOrder;

class BlockDecoder {
 public:
  explicit BlockDecoder(uint8_t scale_byte) : table_(kMxfp4Weights.bits[scale_byte]) {}

  void native(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    for (int j = 0; j < 8; ++j) {
      first.s[2 * j] = at(codes[j] & 15);
      first.s[2 * j + 1] = at(codes[j] >> 4);
      second.s[2 * j] = at(codes[8 + j] & 15);
      second.s[2 * j + 1] = at(codes[8 + j] >> 4);
    }
  }
  void native_arranged(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    native(codes, first, second);
  }
  void ggml(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    for (int j = 0; j < 16; ++j) {
      first.s[j] = at(codes[j] & 15);
      second.s[j] = at(codes[j] >> 4);
    }
  }
  void ggml_arranged(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    ggml(codes, first, second);
  }

 private:
  float at(unsigned code) const {
    float f;
    std::memcpy(&f, &table_[code], sizeof f);
    return f;
  }

  const uint32_t* table_;
};

#endif

}  // namespace qel::QEL_ISA_NS
