// A query/key/value projection as one grouped call against the same three
// products called one after another: 4096, 512 and 512 rows by 2880
// columns, all reading the same input. The three matrices lie in one buffer
// that rotates over copies of more than 1 GiB, so every call streams them
// from memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "baseline.h"
#include "mxfp4_reference.h"
#include "qel_native.h"
#include "random.h"

namespace {

constexpr uint64_t kCols = 2880;
constexpr uint64_t kRows[3] = {4096, 512, 512};

enum Kind : int64_t { kBf16 = 0, kNative = 1, kGgml = 2 };

// Bytes of one matrix of `rows` rows in the format of `kind`.
uint64_t matrix_bytes(Kind kind, uint64_t rows) {
  return kind == kBf16 ? 2 * rows * kCols : 17 * rows * kCols / 32;
}

// The three matrices back to back: bf16 words, native codes then scales, or
// ggml blocks (random bytes serve: every code and scale in 121..133).
std::vector<uint8_t> matrices(Kind kind) {
  std::vector<uint8_t> all;
  for (uint64_t rows : kRows) {
    const uint64_t blocks = rows * kCols / 32;
    if (kind == kBf16) {
      const auto w = ref::random_bf16(rows * kCols, 1);
      const auto* b = reinterpret_cast<const uint8_t*>(w.data());
      all.insert(all.end(), b, b + 2 * w.size());
    } else {
      const ref::Mxfp4Matrix m = ref::random_mxfp4(blocks, 1);
      if (kind == kNative) {
        all.insert(all.end(), m.codes.begin(), m.codes.end());
        all.insert(all.end(), m.scales.begin(), m.scales.end());
      } else {
        for (uint64_t b = 0; b < blocks; ++b) {
          all.push_back(m.scales[b]);
          all.insert(all.end(), m.codes.begin() + 16 * b, m.codes.begin() + 16 * (b + 1));
        }
      }
    }
  }
  return all;
}

// The three projections of one input, over matrices starting at `base`:
// one grouped call or three calls in turn. Returns the status.
struct Qkv {
  Kind kind;
  uint64_t batch, threads;
  const float* x;
  float* ys[3];

  int32_t operator()(const uint8_t* base, bool grouped) const {
    const uint8_t* w[3];
    const uint8_t* s[3];
    for (int j = 0; j < 3; ++j) {
      w[j] = base;
      s[j] = base + kRows[j] * kCols / 2;
      base += matrix_bytes(kind, kRows[j]);
    }
    const uint64_t cols[3] = {kCols, kCols, kCols};
    const uint64_t batches[3] = {batch, batch, batch};
    const float* xs[3] = {x, x, x};
    if (grouped) {
      if (kind == kBf16) {
        const uint16_t* wb[3];
        for (int j = 0; j < 3; ++j) wb[j] = reinterpret_cast<const uint16_t*>(w[j]);
        return qel_gemv_bf16_group(3, wb, kRows, cols, xs, batches, ys, threads);
      }
      if (kind == kNative)
        return qel_gemv_mxfp4_group(3, w, s, kRows, cols, xs, batches, ys, threads);
      return qel_gemv_mxfp4_ggml_group(3, w, kRows, cols, xs, batches, ys, threads);
    }
    int32_t status = QEL_OK;
    for (int j = 0; j < 3 && status == QEL_OK; ++j) {
      if (kind == kBf16) {
        status = qel_gemv_bf16_rows(reinterpret_cast<const uint16_t*>(w[j]), kRows[j], kCols, x,
                                    batch, ys[j], threads);
      } else if (kind == kNative) {
        status = qel_gemv_mxfp4_rows(w[j], s[j], kRows[j], kCols, x, batch, ys[j], threads);
      } else {
        status = qel_gemv_mxfp4_ggml_rows(w[j], kRows[j], kCols, x, batch, ys[j], threads);
      }
    }
    return status;
  }
};

// The inputs and outputs of one case, and its projections over them.
struct QkvBuffers {
  qel_bench::AlignedVector<float> x, out[3];
  explicit QkvBuffers(uint64_t B) : x(qel_bench::aligned(ref::random_floats(B * kCols, 2))) {
    for (int j = 0; j < 3; ++j) out[j].resize(B * kRows[j]);
  }
  Qkv projections(Kind kind, uint64_t B, uint64_t threads) {
    return {kind, B, threads, x.data(), {out[0].data(), out[1].data(), out[2].data()}};
  }
};

void GroupQkv(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const bool grouped = state.range(1) != 0;
  const uint64_t B = state.range(2), threads = state.range(3);
  auto& weights = qel_bench::kept_rotation<uint8_t>(
      "qkv " + std::to_string(static_cast<int>(kind)), [&] { return matrices(kind); });
  QkvBuffers buf(B);
  const Qkv qkv = buf.projections(kind, B, threads);
  double bytes = 0, lanes = 0;
  for (uint64_t r : kRows) {
    bytes += static_cast<double>(matrix_bytes(kind, r));
    lanes += static_cast<double>(r) * kCols * B;
  }

  const qel_bench::LoopTimer timer;
  for (auto _ : state) {
    if (qkv(weights.next(), grouped) != QEL_OK) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(qkv.ys[0]);
  }
  qel_bench::report(state, timer, bytes, lanes);
}

// The grouped call and the three calls in turn: x_separate is how many times
// faster the grouped call is (a_us grouped, b_us separate, median per call).
void GroupQkvOverSeparate(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const uint64_t B = state.range(1), threads = state.range(2);
  auto& weights = qel_bench::kept_rotation<uint8_t>(
      "qkv " + std::to_string(static_cast<int>(kind)), [&] { return matrices(kind); });
  QkvBuffers buf(B);
  const Qkv qkv = buf.projections(kind, B, threads);
  qel_bench::alternate(
      state, [&] { return qkv(weights.next(), true) == QEL_OK; },
      [&] { return qkv(weights.next(), false) == QEL_OK; }, "x_separate");
}

void Cases(benchmark::internal::Benchmark* b) {
  for (int64_t kind : {kBf16, kNative, kGgml})
    for (int64_t batch : {1, 8})
      for (int64_t grouped : {1, 0}) b->Args({kind, grouped, batch, 0});
  b->ArgNames({"kind", "grouped", "batch", "threads"});
}

BENCHMARK(GroupQkv)->Apply(Cases)->UseRealTime()->Unit(benchmark::kMicrosecond);

void AlternatedCases(benchmark::internal::Benchmark* b) {
  for (int64_t kind : {kBf16, kNative, kGgml})
    for (int64_t batch : {1, 8}) b->Args({kind, batch, 0});
  b->ArgNames({"kind", "batch", "threads"});
}

BENCHMARK(GroupQkvOverSeparate)
    ->Apply(AlternatedCases)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
