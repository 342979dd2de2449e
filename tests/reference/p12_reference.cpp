/*
 * Builds P12 test cases and decodes P12 matrices one weight at a time. A decoded word joins the
 * weight's own low byte with a high byte from the exception list or, failing that, from the table
 * slot its nibble selects. The product decodes and widens a row once, then runs lane_dot on it for
 * each vector.
 */
#include "p12_reference.h"

#include "random.h"
#include "reference.h"

namespace ref {

P12Case p12_test_case(P12Exceptions e, uint64_t rows, uint64_t cols, uint32_t seed) {
  const uint64_t n = rows * cols;
  P12Case c;
  if (e == P12Exceptions::kMany) {
    c.weights = random_bf16(n, seed);
    c.matrix = pack_p12(c.weights.data(), rows, cols);
    return c;
  }
  c.weights = normal_bf16(n, 0.02f, seed);
  for (auto& v : c.weights) {
    // Smaller magnitudes become exactly 2^-15 with their sign kept, since their exponents would
    // bring in further high bytes.
    if ((v & 0x7FFF) < 0x3800) v = static_cast<uint16_t>((v & 0x8000) | 0x3800);
  }
  c.matrix = pack_p12(c.weights.data(), rows, cols);
  if (e == P12Exceptions::kFew) {
    std::vector<int32_t> at;
    // Needs n > 0. In a small matrix positions can coincide, hence the sort and unique that keep
    // exc_pos strictly increasing.
    for (uint64_t i = 0; i < 4; ++i) at.push_back(static_cast<int32_t>((i * 7919 + seed) % n));
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    for (int32_t p : at) {
      const uint8_t high = p % 2 == 0 ? 0x43 : 0xC1;  // about 200 and -5
      c.matrix.exc_pos.push_back(p);
      c.matrix.exc_high.push_back(high);
      // The expected word changes with the matrix, while the nibble in codes still selects the old
      // high byte, so a decoder that misses the exception gives a different weight.
      c.weights[p] = static_cast<uint16_t>(high << 8 | (c.weights[p] & 0xFF));
    }
  }
  return c;
}

uint16_t p12_weight(const P12Matrix& m, uint64_t p) {
  const auto at = std::lower_bound(m.exc_pos.begin(), m.exc_pos.end(), static_cast<int64_t>(p),
                                   [](int32_t e, int64_t v) { return e < v; });
  uint8_t high;
  if (at != m.exc_pos.end() && *at == static_cast<int64_t>(p)) {
    high = m.exc_high[at - m.exc_pos.begin()];
  } else {
    const uint8_t byte = m.codes[p / 2];
    const int code = p % 2 == 0 ? byte & 0x0F : byte >> 4;
    high = m.high_table[code];
  }
  return static_cast<uint16_t>(high << 8 | m.low_bytes[p]);
}

std::vector<uint16_t> p12_decode(const P12Matrix& m) {
  std::vector<uint16_t> w(m.rows * m.cols);
  for (uint64_t p = 0; p < w.size(); ++p) w[p] = p12_weight(m, p);
  return w;
}

void p12_rows(const P12Matrix& m, const float* x, uint64_t batch, float* y) {
  std::vector<float> w(m.cols);
  for (uint64_t n = 0; n < m.rows; ++n) {
    for (uint64_t k = 0; k < m.cols; ++k) w[k] = bf16_to_f32(p12_weight(m, n * m.cols + k));
    for (uint64_t b = 0; b < batch; ++b) {
      y[b * m.rows + n] = lane_dot(w.data(), x + b * m.cols, m.cols);
    }
  }
}

}  // namespace ref
