#include "weights.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "container.h"
#include "error.h"
#include "file_writer.h"
#include "formats.h"

namespace host {
namespace {

// Elements generated at a time: a multiple of 32 (one MXFP4 block) and of 2
// (one P12 code byte).
constexpr uint64_t kChunk = uint64_t{1} << 22;

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t name_seed(uint64_t seed, const std::string& name) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
  return mix(seed ^ h);
}

// Standard normal quantiles at (j + 0.5) / 65536: a 16-bit uniform draw
// looks its normal value up here.
const std::array<float, 65536>& normal_table() {
  static const std::array<float, 65536> table = [] {
    std::array<float, 65536> t{};
    for (int j = 0; j < 32768; ++j) {
      const double p = (j + 0.5) / 65536.0;  // below one half: the negative side
      double lo = -10.0, hi = 0.0;
      for (int it = 0; it < 60; ++it) {
        const double mid = 0.5 * (lo + hi);
        (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? lo : hi) = mid;
      }
      t[j] = static_cast<float>(0.5 * (lo + hi));
      t[65535 - j] = -t[j];
    }
    return t;
  }();
  return table;
}

// The values of one tensor, element by element.
class Values {
 public:
  Values(const ModelTensor& t, uint64_t seed)
      : tensor_(t), seed_(name_seed(seed, t.name)), normal_(normal_table()) {}

  // Elements [first, first + n) as f32. Normal values take 16 bits each of
  // one 64-bit hash per four elements.
  void fill(uint64_t first, uint64_t n, float* out) const {
    uint64_t bits = 0;
    for (uint64_t i = first; i < first + n; ++i) {
      if (i == first || i % 4 == 0) bits = mix(seed_ ^ (i / 4));
      const float z = normal_[(bits >> (16 * (i % 4))) & 0xFFFF];
      out[i - first] = tensor_.init == Init::normal ? tensor_.sigma * z : other(i, z);
    }
  }

 private:
  float other(uint64_t i, float z) const {
    const double u = static_cast<double>(mix(seed_ + i) >> 11) * 0x1p-53;
    switch (tensor_.init) {
      case Init::normal: return tensor_.sigma * z;
      case Init::norm_weight: return 1.0f + 0.05f * z;
      case Init::conv: return 0.5f * z;
      case Init::a_log: return static_cast<float>(std::log(1.0 + 15.0 * u));
      case Init::dt_bias: {
        const double dt = std::exp(std::log(0.001) + u * (std::log(0.1) - std::log(0.001)));
        return static_cast<float>(dt + std::log(-std::expm1(-dt)));
      }
    }
    return 0.0f;
  }

  const ModelTensor& tensor_;
  uint64_t seed_;
  const std::array<float, 65536>& normal_;
};

// Runs fn(first, count, part) over [0, n) cut into `parts` pieces of whole
// `unit`s, one thread per piece.
template <class Fn>
void in_parallel(uint64_t n, uint64_t unit, unsigned parts, const Fn& fn) {
  const uint64_t units = (n + unit - 1) / unit;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < parts; ++t) {
    const uint64_t lo = std::min(n, units * t / parts * unit);
    const uint64_t hi = std::min(n, units * (t + 1) / parts * unit);
    if (hi > lo) threads.emplace_back([&fn, lo, hi, t] { fn(lo, hi - lo, t); });
  }
  for (auto& th : threads) th.join();
}

class TensorWriter {
 public:
  TensorWriter(Appender& out, unsigned threads) : out_(out), threads_(threads) {}

  TensorEntry write(const ModelTensor& t, uint64_t seed) {
    TensorEntry e{t.name, t.type, t.count, t.rows, t.cols, 0, out_.position(), 0};
    const Values values(t, seed);
    const uint64_t n = t.count * t.rows * t.cols;
    switch (t.type) {
      case Dtype::f32: write_f32(values, n); break;
      case Dtype::bf16: write_bf16(values, n); break;
      case Dtype::p12: e.exceptions = write_p12(values, n); break;
      case Dtype::mxfp4: write_mxfp4(values, n); break;
      case Dtype::mxfp4_ggml: write_mxfp4_ggml(values, n); break;
    }
    e.size = out_.position() - e.offset;
    out_.pad_to_page();
    if (e.size != tensor_bytes(e.type, e.count, e.rows, e.cols, e.exceptions)) {
      throw HostError("tensor '" + e.name + "' came out at the wrong size");
    }
    return e;
  }

 private:
  // For every chunk of [0, n), in order: fills floats_ with the chunk's
  // values and runs part(first, lo, len, t) on every thread t over its piece
  // [lo, lo + len) of the chunk (whole blocks of 32 elements), then
  // whole(first, count) on this thread.
  template <class Part, class Whole>
  void chunks(const Values& values, uint64_t n, const Part& part, const Whole& whole) {
    floats_.resize(std::min(n, kChunk));
    for (uint64_t first = 0; first < n; first += kChunk) {
      const uint64_t count = std::min(kChunk, n - first);
      in_parallel(count, 32, threads_, [&](uint64_t lo, uint64_t len, unsigned t) {
        values.fill(first + lo, len, floats_.data() + lo);
        part(first, lo, len, t);
      });
      whole(first, count);
    }
  }

  // floats_[lo, lo + len) rounded to bf16 into words_.
  void round(uint64_t lo, uint64_t len) {
    for (uint64_t i = lo; i < lo + len; ++i) words_[i] = to_bf16(floats_[i]);
  }

  void write_f32(const Values& values, uint64_t n) {
    chunks(
        values, n, [](uint64_t, uint64_t, uint64_t, unsigned) {},
        [&](uint64_t, uint64_t count) { out_.append(floats_.data(), 4 * count); });
  }

  void write_bf16(const Values& values, uint64_t n) {
    words_.resize(std::min(n, kChunk));
    chunks(
        values, n, [&](uint64_t, uint64_t lo, uint64_t len, unsigned) { round(lo, len); },
        [&](uint64_t, uint64_t count) { out_.append(words_.data(), 2 * count); });
  }

  // Three passes over the values: the high-byte counts that choose the
  // table, the low bytes, the codes with the exceptions. Returns the
  // exception count.
  uint64_t write_p12(const Values& values, uint64_t n) {
    // Exception positions are 32-bit.
    if (n > 0x7FFFFFFF) throw HostError("a P12 matrix holds at most 2^31 - 1 weights");
    words_.resize(std::min(n, kChunk));
    std::vector<std::array<uint64_t, 256>> counts(threads_);
    chunks(
        values, n,
        [&](uint64_t, uint64_t lo, uint64_t len, unsigned t) {
          round(lo, len);
          count_high_bytes(&words_[lo], len, counts[t]);
        },
        [](uint64_t, uint64_t) {});
    for (unsigned t = 1; t < threads_; ++t) {
      for (int b = 0; b < 256; ++b) counts[0][b] += counts[t][b];
    }
    const P12Table table = choose_p12_table(counts[0]);

    std::vector<uint8_t> bytes(std::min(n, kChunk));
    chunks(
        values, n,
        [&](uint64_t, uint64_t lo, uint64_t len, unsigned) {
          round(lo, len);
          p12_low_bytes(&words_[lo], len, &bytes[lo]);
        },
        [&](uint64_t, uint64_t count) { out_.append(bytes.data(), count); });

    // Each thread lists the exceptions of its piece; the pieces follow one
    // another, so the lists joined in thread order stay increasing.
    std::vector<int32_t> exc_pos;
    std::vector<uint8_t> exc_high;
    std::vector<std::vector<int32_t>> piece_pos(threads_);
    std::vector<std::vector<uint8_t>> piece_high(threads_);
    chunks(
        values, n,
        [&](uint64_t first, uint64_t lo, uint64_t len, unsigned t) {
          round(lo, len);
          p12_codes(&words_[lo], len, first + lo, table, &bytes[lo / 2], piece_pos[t],
                    piece_high[t]);
        },
        [&](uint64_t, uint64_t count) {
          out_.append(bytes.data(), (count + 1) / 2);
          for (unsigned t = 0; t < threads_; ++t) {
            exc_pos.insert(exc_pos.end(), piece_pos[t].begin(), piece_pos[t].end());
            exc_high.insert(exc_high.end(), piece_high[t].begin(), piece_high[t].end());
            piece_pos[t].clear();
            piece_high[t].clear();
          }
        });
    out_.append(table.high.data(), 16);
    out_.append(exc_high.data(), exc_high.size());
    const uint8_t zeros[4] = {};
    out_.append(zeros, (4 - (16 + exc_high.size() + (n + 1) / 2 + n) % 4) % 4);
    out_.append(exc_pos.data(), 4 * exc_pos.size());  // little-endian on x86
    return exc_pos.size();
  }

  // Codes of every block, then the scales, kept until the codes are out
  // (one byte per 32 weights).
  void write_mxfp4(const Values& values, uint64_t n) {
    std::vector<uint8_t> scales(n / 32), codes(std::min(n, kChunk) / 2);
    chunks(
        values, n,
        [&](uint64_t first, uint64_t lo, uint64_t len, unsigned) {
          for (uint64_t b = lo; b < lo + len; b += 32) {
            scales[(first + b) / 32] = mxfp4_encode(&floats_[b], &codes[b / 2]);
          }
        },
        [&](uint64_t, uint64_t count) { out_.append(codes.data(), count / 2); });
    out_.append(scales.data(), scales.size());
  }

  void write_mxfp4_ggml(const Values& values, uint64_t n) {
    std::vector<uint8_t> blocks(std::min(n, kChunk) / 32 * 17);
    chunks(
        values, n,
        [&](uint64_t, uint64_t lo, uint64_t len, unsigned) {
          uint8_t codes[16];
          for (uint64_t b = lo; b < lo + len; b += 32) {
            const uint8_t scale = mxfp4_encode(&floats_[b], codes);
            mxfp4_to_ggml(scale, codes, &blocks[b / 32 * 17]);
          }
        },
        [&](uint64_t, uint64_t count) { out_.append(blocks.data(), count / 32 * 17); });
  }

  Appender& out_;
  unsigned threads_;
  std::vector<float> floats_;
  std::vector<uint16_t> words_;
};

}  // namespace

WriteStats write_weights(const std::string& path, const ModelShape& shape, MatrixFormat format,
                         uint64_t seed, unsigned threads) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<ModelTensor> tensors = model_tensors(shape, format);
  FileHeader header;
  header.tensor_count = static_cast<uint32_t>(tensors.size());
  header.data_offset = data_offset_for(tensors.size());
  header.model_kind = static_cast<uint32_t>(shape.kind);
  header.matrix_format = static_cast<uint32_t>(format);
  header.layers = shape.layers;
  header.size = shape.tiny ? 1 : 0;
  header.seed = seed;

  PartialFile file(path);
  std::vector<TensorEntry> entries;
  {
    Appender out(file, header.data_offset);
    TensorWriter writer(out, threads == 0 ? 1 : threads);
    for (const ModelTensor& t : tensors) entries.push_back(writer.write(t, seed));
    out.finish();
    header.file_size = out.position();
  }
  // The header goes last: until the rename, the file has none.
  const std::vector<uint8_t> head = encode_header_and_table(header, entries);
  PageBuffer page(header.data_offset);
  std::memcpy(page.data(), head.data(), head.size());
  file.write_at(0, page.data(), header.data_offset);
  file.commit();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {header.file_size, seconds};
}

}  // namespace host
