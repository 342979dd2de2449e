// P12 matrices for tests and benchmarks: a small encoder from bf16, weights
// shaped like trained ones, and the plain reference decoding and product.
//
// The encoder and the generator are inline so that the benchmarks, which link
// only the library, can use them too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace ref {

// The five arrays of a P12 matrix of rows x cols weights.
struct P12Matrix {
  uint64_t rows = 0, cols = 0;
  std::vector<uint8_t> low_bytes;  // rows * cols
  std::vector<uint8_t> codes;      // ceil(rows * cols / 2)
  uint8_t high_table[16] = {};
  std::vector<int32_t> exc_pos;    // strictly increasing
  std::vector<uint8_t> exc_high;
};

// Packs bf16 weights: the `entries` (1 to 16) most frequent high bytes, ties
// to the smaller byte, fill the table (unused slots repeat slot 0); every
// other weight is listed as an exception. An exception's code is set to an
// arbitrary value derived from its position, since the decoder must ignore it.
inline P12Matrix pack_p12(const uint16_t* w, uint64_t rows, uint64_t cols, int entries = 16) {
  const uint64_t n = rows * cols;
  P12Matrix m;
  m.rows = rows;
  m.cols = cols;
  uint64_t count[256] = {};
  for (uint64_t p = 0; p < n; ++p) ++count[w[p] >> 8];
  int order[256];
  for (int i = 0; i < 256; ++i) order[i] = i;
  std::stable_sort(order, order + 256, [&](int a, int b) { return count[a] > count[b]; });
  int slot_of[256];
  std::fill(slot_of, slot_of + 256, -1);
  for (int c = 0; c < 16; ++c) {
    const int byte = c < entries ? order[c] : order[0];
    m.high_table[c] = static_cast<uint8_t>(byte);
    if (c < entries) slot_of[byte] = c;
  }
  m.low_bytes.resize(n);
  m.codes.assign((n + 1) / 2, 0);
  for (uint64_t p = 0; p < n; ++p) {
    const int high = w[p] >> 8;
    m.low_bytes[p] = static_cast<uint8_t>(w[p] & 0xFF);
    int code = slot_of[high];
    if (code < 0) {
      if (p > static_cast<uint64_t>(INT32_MAX)) throw std::length_error("exception past 2^31");
      m.exc_pos.push_back(static_cast<int32_t>(p));
      m.exc_high.push_back(static_cast<uint8_t>(high));
      code = static_cast<int>((p * 7 + 3) & 15);
    }
    m.codes[p / 2] |= static_cast<uint8_t>(code << ((p & 1) * 4));
  }
  return m;
}

// bf16 weights drawn from a normal distribution of standard deviation
// `sigma` (rounded to nearest even), as in trained matrices: their high
// bytes gather on a few values, so a 16-entry table leaves few exceptions.
inline std::vector<uint16_t> normal_bf16(size_t n, float sigma, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, sigma);
  std::vector<uint16_t> v(n);
  for (auto& w : v) {
    const float f = dist(gen);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    bits += 0x7FFFu + ((bits >> 16) & 1u);
    w = static_cast<uint16_t>(bits >> 16);
  }
  return v;
}

// Test matrices with no, a few or many exceptions, and the weights they
// hold. "none": trained-like weights kept at or above 2^-15 in magnitude,
// which span at most 14 high bytes, so all fit the table; "few": the same
// with up to four weights turned into exceptions by a high byte that no
// code gives; "many": exponents spread so widely that about half the weights
// miss the table.
enum class P12Exceptions { kNone, kFew, kMany };

inline const char* name_of(P12Exceptions e) {
  return e == P12Exceptions::kNone ? "none" : e == P12Exceptions::kFew ? "few" : "many";
}

struct P12Case {
  std::vector<uint16_t> weights;
  P12Matrix matrix;
};

P12Case p12_test_case(P12Exceptions e, uint64_t rows, uint64_t cols, uint32_t seed);

// The bf16 word of weight p, decoded as the format defines it.
uint16_t p12_weight(const P12Matrix& m, uint64_t p);

// All rows * cols weights decoded.
std::vector<uint16_t> p12_decode(const P12Matrix& m);

// y[b*rows + n] for every b < batch, n < rows: the lane-ordered dot product
// of each decoded row with each vector.
void p12_rows(const P12Matrix& m, const float* x, uint64_t batch, float* y);

}  // namespace ref
