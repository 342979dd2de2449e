// Decoding of one MXFP4 block (32 weights) into two Lanes16, for the level
// this kernel unit is compiled for. Included only by kernel units, inside
// their level's namespace.
//
// A weight is value(code) x scale, one f32 multiplication, exact for every
// finite result. The AVX-512 and portable kernels first multiply the 16
// E2M1 values by the block's scale (the same multiplications, done once per
// distinct code) and then only look weights up by their codes:
//   - AVX-512: the 16 scaled values fill one register, and one permute per
//     16 weights, indexed by the codes, looks them up (it reads the low 4
//     bits of each lane, so the codes need not be masked);
//   - portable: a 16-entry array, signs set on the bits (value x scale has
//     the sign of the value: scales are positive, and 0 x infinity is the
//     same NaN either way).
// The AVX2 kernel builds each value from two byte tables by byte shuffles
// and multiplies it by the scale (see there).
//
// Lane order. `native` and `ggml` deliver elements 0-15 and 16-31 in lane
// order. `native_arranged` may deliver them in a lane order of its own,
// NativeOrder: lane p of `first` holds element sigma(p) and lane p of
// `second` element 16 + sigma(p). A kernel using it puts its inputs in the
// same order (NativeOrder::arrange) and its accumulators back before the
// reduction (NativeOrder::restore); every lane then still accumulates
// exactly the columns k with k mod 16 = its logical lane, in increasing k.
#pragma once

#include <cstring>

#include "isa/lanes.h"

namespace qel::QEL_ISA_NS {

// The f32 bits of an E8M0 scale byte: e in the exponent field, except 0,
// which is 2^-127 (a subnormal); 255 gives +infinity.
inline constexpr uint32_t e8m0_bits(uint32_t e) {
  return e == 0 ? 0x00400000u : e << 23;
}

// The bits for every byte, so that a block's scale is one load.
struct ScaleTable {
  uint32_t bits[256];
};
inline constexpr ScaleTable make_scale_table() {
  ScaleTable t{};
  for (uint32_t e = 0; e < 256; ++e) t.bits[e] = e8m0_bits(e);
  return t;
}
alignas(64) inline constexpr ScaleTable kScaleTable = make_scale_table();

#if QEL_ISA_LEVEL == 0

// One permute per 16 weights from the scaled table: building the values from
// the two byte tables instead (byte shuffles, interleave, widening, one
// multiplication per 16 weights) measured 2.4 times slower per weight.
//
// Native codes come as 8-byte halves: broadcasting one half to every 64-bit
// lane and shifting each 32-bit lane right by 0, 0, 4, 4, ..., 28, 28 leaves
// in lane 2m the code of element m (nibble m of bytes 0-3) and in lane
// 2m + 1 that of element 8 + m (nibble m of bytes 4-7). This costs one shift
// per 16 weights, where putting the codes in element order costs an
// interleave and a widening (measured about 10% faster per weight with one
// vector, 20-30% with eight); the inputs are rearranged to match instead,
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
      : table_(_mm512_mul_ps(
            _mm512_setr_ps(0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, -0.0f, -0.5f, -1.0f,
                           -1.5f, -2.0f, -3.0f, -4.0f, -6.0f),
            _mm512_castsi512_ps(
                _mm512_set1_epi32(static_cast<int>(kScaleTable.bits[scale_byte]))))) {}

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

 private:
  __m512 lookup(__m512i codes) const { return _mm512_permutexvar_ps(codes, table_); }

  __m512 table_;
};

#elif QEL_ISA_LEVEL == 1

using NativeOrder = ElementOrder;

// The two byte tables: bits 31..24 and 23..16 of each E2M1 value (the low 16
// bits are zero), looked up with a byte shuffle per 16 codes, interleaved
// into 16-bit values, widened into the top half of each 32-bit lane and
// multiplied by the scale. (An 8-entry permute of pre-scaled magnitudes
// with the sign taken from bit 3 of the code measured the same here.)
class BlockDecoder {
 public:
  explicit BlockDecoder(uint8_t scale_byte)
      : scale_(_mm256_castsi256_ps(
            _mm256_set1_epi32(static_cast<int>(kScaleTable.bits[scale_byte])))) {}

  // Native: interleaving the low and the high nibbles puts the codes in
  // element order.
  void native(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
    const __m128i low = _mm_and_si128(b, _mm_set1_epi8(0x0F));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(b, 4), _mm_set1_epi8(0x0F));
    first = sixteen(_mm_unpacklo_epi8(low, high));
    second = sixteen(_mm_unpackhi_epi8(low, high));
  }
  void native_arranged(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    native(codes, first, second);
  }

  void ggml(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
    first = sixteen(_mm_and_si128(b, _mm_set1_epi8(0x0F)));
    second = sixteen(_mm_and_si128(_mm_srli_epi16(b, 4), _mm_set1_epi8(0x0F)));
  }

 private:
  // The weights of 16 codes (0 to 15) held in 16 bytes.
  Lanes16 sixteen(__m128i codes) const {
    const __m128i top = _mm_setr_epi8(0x00, 0x3F, 0x3F, 0x3F, 0x40, 0x40, 0x40, 0x40,
                                      char(0x80), char(0xBF), char(0xBF), char(0xBF),
                                      char(0xC0), char(0xC0), char(0xC0), char(0xC0));
    const __m128i next = _mm_setr_epi8(0x00, 0x00, char(0x80), char(0xC0), 0x00, 0x40,
                                       char(0x80), char(0xC0), 0x00, 0x00, char(0x80),
                                       char(0xC0), 0x00, 0x40, char(0x80), char(0xC0));
    const __m128i hi = _mm_shuffle_epi8(top, codes), lo = _mm_shuffle_epi8(next, codes);
    return {eight(_mm_unpacklo_epi8(lo, hi)), eight(_mm_unpackhi_epi8(lo, hi))};
  }
  __m256 eight(__m128i words) const {
    const __m256i bits = _mm256_slli_epi32(_mm256_cvtepu16_epi32(words), 16);
    return _mm256_mul_ps(_mm256_castsi256_ps(bits), scale_);
  }

  __m256 scale_;
};

#else

using NativeOrder = ElementOrder;

class BlockDecoder {
 public:
  // A compiler may compute (-v) x s as -(v x s), which would flip the sign
  // of the NaN that 0 x infinity gives; setting the sign on the bits keeps
  // every level's NaN the same.
  explicit BlockDecoder(uint8_t scale_byte) {
    static constexpr float kMagnitudes[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
    float s;
    std::memcpy(&s, &kScaleTable.bits[scale_byte], sizeof s);
    for (int c = 0; c < 8; ++c) {
      table_[c] = kMagnitudes[c] * s;
      uint32_t bits;
      std::memcpy(&bits, &table_[c], sizeof bits);
      bits |= 0x80000000u;
      std::memcpy(&table_[c + 8], &bits, sizeof bits);
    }
  }

  void native(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    for (int j = 0; j < 8; ++j) {
      first.s[2 * j] = table_[codes[j] & 15];
      first.s[2 * j + 1] = table_[codes[j] >> 4];
      second.s[2 * j] = table_[codes[8 + j] & 15];
      second.s[2 * j + 1] = table_[codes[8 + j] >> 4];
    }
  }

  void native_arranged(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    native(codes, first, second);
  }

  void ggml(const uint8_t* codes, Lanes16& first, Lanes16& second) const {
    for (int j = 0; j < 16; ++j) {
      first.s[j] = table_[codes[j] & 15];
      second.s[j] = table_[codes[j] >> 4];
    }
  }

 private:
  float table_[16];
};

#endif

}  // namespace qel::QEL_ISA_NS
