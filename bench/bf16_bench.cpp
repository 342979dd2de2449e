// bf16 products at decode shapes. Weights rotate over copies of more than
// 1 GiB so every call streams them from memory, as in a real decode step;
// the inputs stay warm.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "baseline.h"
#include "qel_native.h"
#include "random.h"

namespace {

void Bf16Rows(benchmark::State& state) {
  const uint64_t N = state.range(0), K = state.range(1), B = state.range(2);
  const uint64_t threads = state.range(3);
  auto& weights = qel_bench::kept_rotation<uint16_t>(
      "bf16 " + std::to_string(N) + "x" + std::to_string(K), [&] { return ref::random_bf16(N * K, 1); });
  const auto x = qel_bench::aligned(ref::random_floats(B * K, 2));
  qel_bench::AlignedVector<float> y(B * N);
  const qel_bench::LoopTimer timer;
  for (auto _ : state) {
    const int32_t status = qel_gemv_bf16_rows(weights.next(), N, K, x.data(), B, y.data(), threads);
    if (status != QEL_OK) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(y.data());
  }
  qel_bench::report(state, timer, 2.0 * N * K, static_cast<double>(N) * K * B);
}

void Shapes(benchmark::internal::Benchmark* b) {
  const int64_t shapes[][2] = {{2880, 2880}, {4096, 4096}, {4096, 14336}, {14336, 4096}};
  for (const auto& s : shapes)
    for (int64_t batch : {1, 8})
      for (int64_t threads : {1, 0}) b->Args({s[0], s[1], batch, threads});
  b->ArgNames({"rows", "cols", "batch", "threads"});
}

BENCHMARK(Bf16Rows)->Apply(Shapes)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
