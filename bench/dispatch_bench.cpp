// The round trip of one parallel dispatch: an empty loop of as many items as
// a row product would hand out, through the global pool (threads = D) and
// through a dedicated pool. Each call is a one-row-per-chunk product of a
// tiny matrix, so the time is the frame plus one dispatch and its wait.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "qel_native.h"

namespace {

void EmptyDispatch(benchmark::State& state) {
  const uint64_t threads = state.range(0);
  const uint64_t workers = threads == 0 ? std::thread::hardware_concurrency() : threads;
  // 4 rows per chunk and about four chunks per worker: 16 x workers rows of
  // one column do almost no arithmetic.
  const uint64_t rows = 16 * workers;
  std::vector<uint16_t> w(rows, 0x3F80);
  std::vector<float> x(1, 1.0f), y(rows);
  for (auto _ : state) {
    qel_gemv_bf16_rows(w.data(), rows, 1, x.data(), 1, y.data(), threads);
    benchmark::DoNotOptimize(y.data());
  }
}

BENCHMARK(EmptyDispatch)->Arg(0)->Arg(3)->ArgName("threads")->UseRealTime();

}  // namespace
