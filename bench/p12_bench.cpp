// P12 products at decode shapes, and the same matrices as bf16 in the same
// run, so the gain of the 12-bit format shows next to its baseline.
//
// The weights are drawn like trained ones (normal, sigma 0.02) and packed
// with the most frequent 16 high bytes in the table; the share of weights
// left as exceptions is reported as exc_ppm (per million). The P12 planes
// rotate over copies of more than 1 GiB so every call streams them from
// memory, as in a real decode step; the inputs stay warm. Bytes are those of
// the P12 arrays (1.5 bytes per weight plus 5 per exception).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "baseline.h"
#include "p12_reference.h"
#include "qel_native.h"
#include "random.h"

namespace {

struct Shape {
  std::vector<uint16_t> weights;
  ref::P12Matrix packed;
};

// Generating and packing 59 M weights takes seconds: once per shape.
const Shape& shape(uint64_t rows, uint64_t cols) {
  static std::map<std::pair<uint64_t, uint64_t>, Shape> shapes;
  auto [it, fresh] = shapes.try_emplace({rows, cols});
  if (fresh) {
    it->second.weights = ref::normal_bf16(rows * cols, 0.02f, static_cast<uint32_t>(rows + cols));
    it->second.packed = ref::pack_p12(it->second.weights.data(), rows, cols);
  }
  return it->second;
}

// One copy of the five P12 arrays in a single byte buffer, so that they
// rotate together: low bytes, codes, table, exception high bytes, then the
// 4-byte aligned exception positions.
struct Blob {
  std::vector<uint8_t> bytes;
  size_t codes, table, exc_high, exc_pos;
};

Blob blob_of(const ref::P12Matrix& m) {
  Blob b;
  b.codes = m.low_bytes.size();
  b.table = b.codes + m.codes.size();
  b.exc_high = b.table + 16;
  b.exc_pos = (b.exc_high + m.exc_high.size() + 3) & ~size_t{3};
  b.bytes.resize(b.exc_pos + m.exc_pos.size() * sizeof(int32_t));
  std::memcpy(b.bytes.data(), m.low_bytes.data(), m.low_bytes.size());
  std::memcpy(b.bytes.data() + b.codes, m.codes.data(), m.codes.size());
  std::memcpy(b.bytes.data() + b.table, m.high_table, 16);
  std::memcpy(b.bytes.data() + b.exc_high, m.exc_high.data(), m.exc_high.size());
  std::memcpy(b.bytes.data() + b.exc_pos, m.exc_pos.data(), m.exc_pos.size() * sizeof(int32_t));
  return b;
}

// One case's arguments, inputs and output, and its two ways of computing
// the product: from the rotating P12 planes or from rotating bf16 copies
// (each built only when asked for).
class Case {
 public:
  explicit Case(const benchmark::State& state)
      : N(state.range(0)),
        K(state.range(1)),
        B(state.range(2)),
        threads(state.range(3)),
        x(qel_bench::aligned(ref::random_floats(B * K, 2))),
        y(B * N) {}

  const uint64_t N, K, B, threads;

  bool p12() {
    const ref::P12Matrix& m = shape(N, K).packed;
    if (planes_ == nullptr) {
      layout_ = blob_of(m);
      planes_ = &qel_bench::kept_rotation<uint8_t>("p12 " + dims(), [&] { return layout_.bytes; });
    }
    const uint8_t* p = planes_->next();
    return qel_gemv_p12_rows(p, p + layout_.codes, p + layout_.table,
                             reinterpret_cast<const int32_t*>(p + layout_.exc_pos),
                             p + layout_.exc_high, m.exc_pos.size(), N, K, x.data(), B, y.data(),
                             threads) == QEL_OK;
  }
  bool bf16() {
    if (weights_ == nullptr) {
      weights_ = &qel_bench::kept_rotation<uint16_t>("p12 as bf16 " + dims(),
                                                     [&] { return shape(N, K).weights; });
    }
    return qel_gemv_bf16_rows(weights_->next(), N, K, x.data(), B, y.data(), threads) == QEL_OK;
  }

  // Bytes of one copy of the P12 arrays (known after the first p12()).
  double p12_bytes() const { return static_cast<double>(layout_.bytes.size()); }
  double lanes() const { return static_cast<double>(N) * K * B; }
  const float* out() const { return y.data(); }

 private:
  const qel_bench::AlignedVector<float> x;
  qel_bench::AlignedVector<float> y;
  Blob layout_;
  std::string dims() const { return std::to_string(N) + "x" + std::to_string(K); }

  qel_bench::Rotation<uint8_t>* planes_ = nullptr;
  qel_bench::Rotation<uint16_t>* weights_ = nullptr;
};

void P12Rows(benchmark::State& state) {
  Case c(state);
  c.p12();  // builds the copies before the timer starts
  const qel_bench::LoopTimer timer;
  for (auto _ : state) {
    if (!c.p12()) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(c.out());
  }
  qel_bench::report(state, timer, c.p12_bytes(), c.lanes());
  const double n_exc = static_cast<double>(shape(c.N, c.K).packed.exc_pos.size());
  state.counters["exc_ppm"] = 1e6 * n_exc / (static_cast<double>(c.N) * c.K);
}

// The same weights through the bf16 product.
void P12AsBf16(benchmark::State& state) {
  Case c(state);
  c.bf16();
  const qel_bench::LoopTimer timer;
  for (auto _ : state) {
    if (!c.bf16()) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(c.out());
  }
  qel_bench::report(state, timer, 2.0 * c.N * c.K, c.lanes());
}

// P12 and bf16 calls of the same matrix in turn: x_bf16 is how many times
// faster the P12 product is (a_us P12, b_us bf16, median per call).
void P12OverBf16(benchmark::State& state) {
  Case c(state);
  c.p12();
  c.bf16();
  qel_bench::alternate(state, [&] { return c.p12(); }, [&] { return c.bf16(); }, "x_bf16");
}

// Each P12 case is followed by its bf16 twin, so the two run close together
// on this shared machine.
const bool registered = [] {
  const int64_t shapes[][2] = {{4096, 4096}, {4096, 14336}, {14336, 4096}};
  for (const auto& s : shapes) {
    for (int64_t batch : {1, 8}) {
      for (int64_t threads : {1, 0}) {
        using Case = void (*)(benchmark::State&);
        const std::pair<const char*, Case> cases[] = {{"P12Rows", P12Rows},
                                                      {"P12AsBf16", P12AsBf16}};
        for (const auto& [name, fn] : cases) {
          benchmark::RegisterBenchmark(name, fn)
              ->Args({s[0], s[1], batch, threads})
              ->ArgNames({"rows", "cols", "batch", "threads"})
              ->UseRealTime()
              ->Unit(benchmark::kMicrosecond);
        }
        if (threads == 0) {
          benchmark::RegisterBenchmark("P12OverBf16", P12OverBf16)
              ->Args({s[0], s[1], batch, threads})
              ->ArgNames({"rows", "cols", "batch", "threads"})
              ->UseRealTime()
              ->Unit(benchmark::kMicrosecond);
        }
      }
    }
  }
  return true;
}();

}  // namespace
