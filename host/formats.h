// The host's own encoders for the weight formats the library reads: bf16
// rounding, P12 packing, MXFP4 blocks in both layouts; and the decoding of
// single rows that the embedding lookup needs.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace host {

// f32 to bf16, rounded to nearest even (a NaN stays a NaN).
uint16_t to_bf16(float f);
float from_bf16(uint16_t h);

// ---- P12: a bf16 matrix in 12 bits per weight, losslessly -----------------
// Each weight keeps its low byte; its high byte (sign and upper exponent
// bits) becomes a 4-bit code into a table of the 16 most frequent high bytes
// of the matrix. A weight whose high byte is not in the table is an
// exception, listed with its position and its own high byte.

struct P12Table {
  std::array<uint8_t, 16> high{};    // code -> high byte
  std::array<int16_t, 256> code{};   // high byte -> code, or -1
};

// Adds the high bytes of n weights to a histogram of 256 counts.
void count_high_bytes(const uint16_t* w, uint64_t n, std::array<uint64_t, 256>& counts);
// The 16 most frequent high bytes (ties to the lower byte).
P12Table choose_p12_table(const std::array<uint64_t, 256>& counts);
// Low bytes of n weights.
void p12_low_bytes(const uint16_t* w, uint64_t n, uint8_t* low);
// Codes of weights [first, first + n), first even: (n + 1) / 2 bytes, each
// weight at an even position in the low nibble. Weights whose high byte is
// not in the table get code 0 and are appended to the exception lists.
void p12_codes(const uint16_t* w, uint64_t n, uint64_t first, const P12Table& table,
               uint8_t* codes, std::vector<int32_t>& exc_pos, std::vector<uint8_t>& exc_high);

// A P12 matrix in memory, as the library's P12 product takes it.
struct P12View {
  const uint8_t* low = nullptr;
  const uint8_t* codes = nullptr;
  const uint8_t* table = nullptr;
  const int32_t* exc_pos = nullptr;
  const uint8_t* exc_high = nullptr;
  uint64_t n_exc = 0, rows = 0, cols = 0;
};
// Row `row` widened to f32.
void p12_row(const P12View& m, uint64_t row, float* out);

// ---- MXFP4: 32 weights share one power-of-two scale -------------------------

// Encodes 32 values: returns the E8M0 scale byte and writes 16 code bytes in
// the native layout (element 2j in the low nibble of byte j, 2j + 1 in the
// high nibble). The scale is 2^(floor(log2(max |v|)) - 2), so the largest
// value lands in [4, 8) and saturates at 6; each value is rounded to the
// nearest of 0, 0.5, 1, 1.5, 2, 3, 4, 6 times the scale.
uint8_t mxfp4_encode(const float* v, uint8_t* codes16);
// The same block in the ggml layout: the scale byte, then byte j holding
// element j in the low and element j + 16 in the high nibble.
void mxfp4_to_ggml(uint8_t scale, const uint8_t* codes16, uint8_t* block17);
// The value of one code under a scale byte.
float mxfp4_value(uint8_t code, uint8_t scale);

}  // namespace host
