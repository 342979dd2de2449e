/*
 * Converts weights between f32, bf16, the split P12 form and 4-bit MXFP4 blocks. P12 packing first
 * counts the high bytes of the whole matrix, then picks the table from the counts, and then splits
 * the weights into low bytes, codes and exceptions; p12_row reverses this for one row. MXFP4
 * values are encoded in the native layout and rearranged from there for ggml. Nothing is kept
 * between calls: the histogram and the exception lists belong to the caller and grow from call to
 * call.
 */
#include "formats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace host {

uint16_t to_bf16(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  // A NaN is truncated, not rounded. Setting 0x40 keeps its mantissa nonzero; otherwise 0x7F800001
  // would turn into infinity.
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((bits >> 16) | 0x40);
  // Adds just under half of the last kept place, and one more if that place is odd, so ties go to
  // even: 0x3F808000 gives 0x3F80, 0x3F818000 gives 0x3F82.
  bits += 0x7FFFu + ((bits >> 16) & 1);
  return static_cast<uint16_t>(bits >> 16);
}

float from_bf16(uint16_t h) {
  const uint32_t bits = static_cast<uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

void count_high_bytes(const uint16_t* w, uint64_t n, std::array<uint64_t, 256>& counts) {
  for (uint64_t i = 0; i < n; ++i) ++counts[w[i] >> 8];
}

P12Table choose_p12_table(const std::array<uint64_t, 256>& counts) {
  std::array<int, 256> order;
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return counts[a] > counts[b]; });
  P12Table t;
  t.code.fill(-1);
  for (int c = 0; c < 16; ++c) {
    t.high[c] = static_cast<uint8_t>(order[c]);
    t.code[order[c]] = static_cast<int16_t>(c);
  }
  return t;
}

void p12_low_bytes(const uint16_t* w, uint64_t n, uint8_t* low) {
  for (uint64_t i = 0; i < n; ++i) low[i] = static_cast<uint8_t>(w[i]);
}

void p12_codes(const uint16_t* w, uint64_t n, uint64_t first, const P12Table& table,
               uint8_t* codes, std::vector<int32_t>& exc_pos, std::vector<uint8_t>& exc_high) {
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t high = static_cast<uint8_t>(w[i] >> 8);
    int code = table.code[high];
    if (code < 0) {
      // Positions count from the start of the matrix, so pieces packed in ascending order leave
      // the list sorted, as the binary search in p12_row needs.
      exc_pos.push_back(static_cast<int32_t>(first + i));
      exc_high.push_back(high);
      code = 0;
    }
    // The even weight assigns the whole byte, which clears the high nibble for the odd one to
    // fill. Parity comes from i alone, hence the rule that first is even.
    if (i % 2 == 0) {
      codes[i / 2] = static_cast<uint8_t>(code);
    } else {
      codes[i / 2] |= static_cast<uint8_t>(code << 4);
    }
  }
}

void p12_row(const P12View& m, uint64_t row, float* out) {
  const uint64_t first = row * m.cols;
  for (uint64_t k = 0; k < m.cols; ++k) {
    const uint64_t p = first + k;
    const uint8_t code = (m.codes[p / 2] >> (4 * (p % 2))) & 15;
    // An exception decodes through code 0 to a wrong value here; the loop below overwrites it.
    out[k] = from_bf16(static_cast<uint16_t>(m.table[code] << 8 | m.low[p]));
  }
  // The row's exceptions: the first position at or past the row's start.
  const int32_t* e = std::lower_bound(m.exc_pos, m.exc_pos + m.n_exc, static_cast<int64_t>(first),
                                      [](int32_t a, int64_t b) { return a < b; });
  for (; e != m.exc_pos + m.n_exc && static_cast<uint64_t>(*e) < first + m.cols; ++e) {
    const uint64_t p = static_cast<uint64_t>(*e);
    out[p - first] = from_bf16(static_cast<uint16_t>(m.exc_high[e - m.exc_pos] << 8 | m.low[p]));
  }
}

namespace {

// E2M1 magnitudes of codes 0 to 7; code + 8 is the negative.
constexpr float kE2M1[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};

// The code of the E2M1 value nearest to x (in units of the scale).
uint8_t nearest_code(float x) {
  const uint8_t sign = std::signbit(x) ? 8 : 0;
  const float a = std::fabs(x);
  // Midpoints between neighbouring magnitudes.
  constexpr float kMid[7] = {0.25f, 0.75f, 1.25f, 1.75f, 2.5f, 3.5f, 5.0f};
  // A value on a midpoint keeps the smaller magnitude: 2.5 stops at code 4, which stands for 2.
  uint8_t m = 0;
  while (m < 7 && a > kMid[m]) ++m;
  return static_cast<uint8_t>(sign | m);
}

}  // namespace

uint8_t mxfp4_encode(const float* v, uint8_t* codes16) {
  float amax = 0.0f;
  for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(v[i]));
  int e = 0;  // scale byte; 2^(e - 127)
  if (amax > 0.0f && std::isfinite(amax)) {
    // A maximum of 0.3 has exponent -2, so e is 123 and the scale 1/16; 0.3 becomes 4.8 and is
    // coded as 4.
    e = std::clamp(std::ilogb(amax) - 2 + 127, 1, 254);
  } else {
    e = 127;
  }
  const float inv_scale = std::ldexp(1.0f, 127 - e);
  for (int j = 0; j < 16; ++j) {
    const uint8_t lo = nearest_code(v[2 * j] * inv_scale);
    const uint8_t hi = nearest_code(v[2 * j + 1] * inv_scale);
    codes16[j] = static_cast<uint8_t>(lo | hi << 4);
  }
  return static_cast<uint8_t>(e);
}

void mxfp4_to_ggml(uint8_t scale, const uint8_t* codes16, uint8_t* block17) {
  block17[0] = scale;
  for (int j = 0; j < 16; ++j) {
    const int lo = (codes16[j / 2] >> (4 * (j % 2))) & 15;
    // Element 17 sits in the high nibble of byte 8 and moves to the high nibble of block17[2].
    const int hi = (codes16[(j + 16) / 2] >> (4 * (j % 2))) & 15;
    block17[1 + j] = static_cast<uint8_t>(lo | hi << 4);
  }
}

float mxfp4_value(uint8_t code, uint8_t scale) {
  const float s = scale == 0 ? std::ldexp(1.0f, -127) : std::ldexp(1.0f, scale - 127);
  const float m = kE2M1[code & 7] * s;
  return (code & 8) ? -m : m;
}

}  // namespace host
