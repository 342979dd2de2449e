// Token sampling at real vocabulary sizes (151936 and 201088 entries), 1 and
// 8 rows, on the calling thread (threads 1) and the default pool (threads 0).
//
// mode 0: greedy;  1: temperature 1 only;  2: temperature 0.7, top_k 40,
// top_p 0.95;  3: temperature 1, top_p 0.9 alone.
// cold 0: the same logits every call, in cache as a decode step leaves them
// right after the output product; cold 1: logits rotated over copies of more
// than 1 GiB, so every call streams them from memory.
//
// Besides bytes/s and the ratios, each case reports its time per row. The
// sampler calls no expf (nucleus weights use a polynomial, and the draw's
// logf runs only for the few entries whose noise can still win), so its
// roofline bound is the logits' bytes at the streaming rate. vlog says
// whether those logarithms run many lanes at a time in this process (found
// again from the same facts the library decides from, as vexp in
// attn_bench.cpp).
//
// Two baselines a user would otherwise write run the mode 2 distribution on
// one thread in the same binary: a sort-based sampler (sort all scaled
// logits, cumulative softmax, cut, draw) and a selection-based one
// (nth_element for the top k, sort those, softmax, nucleus cut, draw).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <random>
#include <utility>
#include <vector>

#include "baseline.h"
#include "qel_native.h"
#include "runtime_math_reference.h"
#include "sample_reference.h"

namespace {

struct Mode {
  float temperature;
  int32_t top_k;
  float top_p;
};
constexpr Mode kModes[] = {{0.0f, 0, 1.0f}, {1.0f, 0, 1.0f}, {0.7f, 40, 0.95f}, {1.0f, 0, 0.9f}};

// The logits of all rows, either one warm copy or a rotation from memory.
class Inputs {
 public:
  Inputs(uint64_t rows, uint64_t vocab, bool cold) {
    std::vector<float> data;
    data.reserve(rows * vocab);
    for (uint64_t r = 0; r < rows; ++r) {
      const auto row = ref::model_logits(vocab, static_cast<uint32_t>(r + 1));
      data.insert(data.end(), row.begin(), row.end());
    }
    if (cold) {
      rotation_ = &qel_bench::kept_rotation<float>(
          "logits " + std::to_string(rows) + "x" + std::to_string(vocab), [&] { return data; });
    } else {
      warm_ = std::move(data);
    }
  }
  const float* next() { return rotation_ ? rotation_->next() : warm_.data(); }

 private:
  std::vector<float> warm_;
  qel_bench::Rotation<float>* rotation_ = nullptr;
};

void finish(benchmark::State& state, const qel_bench::LoopTimer& timer, uint64_t rows,
            uint64_t vocab) {
  const double seconds = timer.seconds() / static_cast<double>(state.iterations());
  qel_bench::report(state, timer, 4.0 * static_cast<double>(rows * vocab), 0);
  state.counters["us_per_row"] = seconds / static_cast<double>(rows) * 1e6;
  static const bool vlog = ref::library_vector_math(/*exp=*/false);
  state.counters["vlog"] = vlog ? 1 : 0;
}

void SamplePick(benchmark::State& state) {
  const uint64_t vocab = state.range(0), rows = state.range(1), threads = state.range(3);
  const Mode mode = kModes[state.range(2)];
  Inputs logits(rows, vocab, state.range(4) != 0);
  std::vector<uint64_t> seeds(rows);
  std::vector<int32_t> tokens(rows);
  uint64_t step = 0;
  const qel_bench::LoopTimer timer;
  for (auto _ : state) {
    for (uint64_t r = 0; r < rows; ++r) seeds[r] = step * rows + r;  // a fresh seed per step
    ++step;
    const int32_t status = qel_sample_pick(logits.next(), rows, vocab, seeds.data(),
                                           mode.temperature, mode.top_k, mode.top_p,
                                           tokens.data(), threads);
    if (status != QEL_OK) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(tokens.data());
  }
  finish(state, timer, rows, vocab);
}

// Draws from the kept prefix of entries sorted by value, descending: the
// first `keep` of them, cut further to the shortest prefix whose softmax
// mass reaches top_p.
int32_t draw_sorted(const std::vector<std::pair<float, int32_t>>& sorted, size_t keep,
                    float top_p, std::vector<float>& cumulative, std::mt19937_64& rng) {
  cumulative.resize(keep);
  const float m = sorted[0].first;
  float sum = 0.0f;
  for (size_t i = 0; i < keep; ++i) {
    sum += std::exp(sorted[i].first - m);
    cumulative[i] = sum;
  }
  size_t cut = keep;
  if (top_p < 1.0f) {
    cut = static_cast<size_t>(
              std::lower_bound(cumulative.begin(), cumulative.end(), top_p * sum) -
              cumulative.begin()) +
          1;
    if (cut > keep) cut = keep;
  }
  const float r = std::uniform_real_distribution<float>(0.0f, cumulative[cut - 1])(rng);
  const size_t at = static_cast<size_t>(
      std::upper_bound(cumulative.begin(), cumulative.begin() + cut, r) - cumulative.begin());
  return sorted[at < cut ? at : cut - 1].second;
}

const auto kGreater = [](const std::pair<float, int32_t>& a, const std::pair<float, int32_t>& b) {
  return a.first > b.first;
};

void SortBaseline(benchmark::State& state) {
  const uint64_t vocab = state.range(0);
  const Mode mode = kModes[2];
  const float inv_t = 1.0f / mode.temperature;
  Inputs logits(1, vocab, state.range(1) != 0);
  std::vector<std::pair<float, int32_t>> entries(vocab);
  std::vector<float> cumulative;
  std::mt19937_64 rng(1);
  int32_t token = 0;
  const qel_bench::LoopTimer timer;
  for (auto _ : state) {
    const float* x = logits.next();
    for (uint64_t i = 0; i < vocab; ++i) entries[i] = {x[i] * inv_t, static_cast<int32_t>(i)};
    std::sort(entries.begin(), entries.end(), kGreater);
    token = draw_sorted(entries, static_cast<size_t>(mode.top_k), mode.top_p, cumulative, rng);
    benchmark::DoNotOptimize(token);
  }
  finish(state, timer, 1, vocab);
}

void SelectBaseline(benchmark::State& state) {
  const uint64_t vocab = state.range(0);
  const Mode mode = kModes[2];
  const float inv_t = 1.0f / mode.temperature;
  const auto k = static_cast<size_t>(mode.top_k);
  Inputs logits(1, vocab, state.range(1) != 0);
  std::vector<std::pair<float, int32_t>> entries(vocab);
  std::vector<float> cumulative;
  std::mt19937_64 rng(1);
  int32_t token = 0;
  const qel_bench::LoopTimer timer;
  for (auto _ : state) {
    const float* x = logits.next();
    for (uint64_t i = 0; i < vocab; ++i) entries[i] = {x[i] * inv_t, static_cast<int32_t>(i)};
    std::nth_element(entries.begin(), entries.begin() + (k - 1), entries.end(), kGreater);
    std::sort(entries.begin(), entries.begin() + k, kGreater);
    token = draw_sorted(entries, k, mode.top_p, cumulative, rng);
    benchmark::DoNotOptimize(token);
  }
  finish(state, timer, 1, vocab);
}

void PickCases(benchmark::internal::Benchmark* b) {
  for (int64_t vocab : {151936, 201088})
    for (int64_t rows : {1, 8})
      for (int64_t mode : {0, 1, 2, 3})
        for (int64_t threads : {1, 0})
          for (int64_t cold : {0, 1}) b->Args({vocab, rows, mode, threads, cold});
  b->ArgNames({"vocab", "rows", "mode", "threads", "cold"});
}

void BaselineCases(benchmark::internal::Benchmark* b) {
  for (int64_t vocab : {151936, 201088})
    for (int64_t cold : {0, 1}) b->Args({vocab, cold});
  b->ArgNames({"vocab", "cold"});
}

BENCHMARK(SamplePick)->Apply(PickCases)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SortBaseline)->Apply(BaselineCases)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SelectBaseline)->Apply(BaselineCases)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
