// MXFP4 products at decode shapes, in both block layouts. The weights (codes
// and scales, or 17-byte blocks: 17 bytes per 32 weights either way) rotate
// over copies of more than 1 GiB so every call streams them from memory, as
// in a real decode step; the inputs stay warm.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "baseline.h"
#include "mxfp4_reference.h"
#include "qel_native.h"
#include "random.h"

namespace {

// Codes followed by scales, so that one rotation moves both.
std::vector<uint8_t> native_matrix(uint64_t N, uint64_t K) {
  ref::Mxfp4Matrix m = ref::random_mxfp4(N * K / 32, 1);
  m.codes.insert(m.codes.end(), m.scales.begin(), m.scales.end());
  return m.codes;
}

// The same blocks in the ggml layout: scale byte first, then byte j holding
// element j (low nibble) and element j + 16 (high nibble).
std::vector<uint8_t> ggml_matrix(uint64_t N, uint64_t K) {
  const uint64_t blocks = N * K / 32;
  const ref::Mxfp4Matrix m = ref::random_mxfp4(blocks, 1);
  std::vector<uint8_t> out(17 * blocks);
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint8_t* c = &m.codes[16 * b];
    out[17 * b] = m.scales[b];
    for (int j = 0; j < 16; ++j) {
      const int lo = c[j / 2] >> (4 * (j % 2));
      const int hi = c[(j + 16) / 2] >> (4 * (j % 2));
      out[17 * b + 1 + j] = static_cast<uint8_t>((lo & 15) | (hi & 15) << 4);
    }
  }
  return out;
}

void Mxfp4Rows(benchmark::State& state) {
  const uint64_t N = state.range(0), K = state.range(1), B = state.range(2);
  const uint64_t threads = state.range(3);
  auto& weights = qel_bench::kept_rotation<uint8_t>(
      "mxfp4 " + std::to_string(N) + "x" + std::to_string(K), [&] { return native_matrix(N, K); });
  const auto x = qel_bench::aligned(ref::random_floats(B * K, 2));
  qel_bench::AlignedVector<float> y(B * N);
  const qel_bench::LoopTimer timer;
  for (auto _ : state) {
    const uint8_t* w = weights.next();
    const int32_t status =
        qel_gemv_mxfp4_rows(w, w + N * K / 2, N, K, x.data(), B, y.data(), threads);
    if (status != QEL_OK) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(y.data());
  }
  qel_bench::report(state, timer, 17.0 * N * K / 32, static_cast<double>(N) * K * B);
}

void Mxfp4GgmlRows(benchmark::State& state) {
  const uint64_t N = state.range(0), K = state.range(1), B = state.range(2);
  const uint64_t threads = state.range(3);
  auto& weights = qel_bench::kept_rotation<uint8_t>(
      "mxfp4 ggml " + std::to_string(N) + "x" + std::to_string(K), [&] { return ggml_matrix(N, K); });
  const auto x = qel_bench::aligned(ref::random_floats(B * K, 2));
  qel_bench::AlignedVector<float> y(B * N);
  const qel_bench::LoopTimer timer;
  for (auto _ : state) {
    const int32_t status =
        qel_gemv_mxfp4_ggml_rows(weights.next(), N, K, x.data(), B, y.data(), threads);
    if (status != QEL_OK) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(y.data());
  }
  qel_bench::report(state, timer, 17.0 * N * K / 32, static_cast<double>(N) * K * B);
}

void Shapes(benchmark::internal::Benchmark* b) {
  const int64_t shapes[][2] = {{2880, 2880}, {4096, 4096}, {4096, 14336}, {14336, 4096}};
  for (const auto& s : shapes)
    for (int64_t batch : {1, 8})
      for (int64_t threads : {1, 0}) b->Args({s[0], s[1], batch, threads});
  b->ArgNames({"rows", "cols", "batch", "threads"});
}

BENCHMARK(Mxfp4Rows)->Apply(Shapes)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Mxfp4GgmlRows)->Apply(Shapes)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
