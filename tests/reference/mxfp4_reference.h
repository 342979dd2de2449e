// Plain MXFP4 decoding and products, written element by element from the
// block layouts: the two byte tables, the E8M0 scale rule and one f32
// multiplication per weight.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace ref {

// The E2M1 value of a 4-bit code, built from its two table bytes.
float mxfp4_value(uint8_t code);
// The f32 scale of an E8M0 byte: 2^-127 for 0, +infinity for 255.
float e8m0_scale(uint8_t e);

// The 32 weights of block `block`, in element order.
void mxfp4_native_block(const uint8_t* codes, const uint8_t* scales, uint64_t block,
                        float* out);
void mxfp4_ggml_block(const uint8_t* blocks, uint64_t block, float* out);

// y[b*rows + n] for every b < batch, n < rows (cols a multiple of 32).
void mxfp4_rows(const uint8_t* codes, const uint8_t* scales, uint64_t rows, uint64_t cols,
                const float* x, uint64_t batch, float* y);
void mxfp4_ggml_rows(const uint8_t* blocks, uint64_t rows, uint64_t cols, const float* x,
                     uint64_t batch, float* y);

// The same matrix in the ggml layout: 17-byte blocks, scale byte first, byte
// 1 + j holding element j in its low and element j + 16 in its high nibble.
std::vector<uint8_t> native_to_ggml(const uint8_t* codes, const uint8_t* scales,
                                    uint64_t blocks);

// A random MXFP4 matrix of `blocks` blocks in the native layout: every code
// byte possible, scales near 1 (2^-6 to 2^6) so that products stay finite.
struct Mxfp4Matrix {
  std::vector<uint8_t> codes;   // 16 bytes per block
  std::vector<uint8_t> scales;  // 1 byte per block
};
inline Mxfp4Matrix random_mxfp4(uint64_t blocks, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> exponent(121, 133);
  Mxfp4Matrix m{std::vector<uint8_t>(blocks * 16), std::vector<uint8_t>(blocks)};
  for (auto& c : m.codes) c = static_cast<uint8_t>(byte(gen));
  for (auto& s : m.scales) s = static_cast<uint8_t>(exponent(gen));
  return m;
}

}  // namespace ref
