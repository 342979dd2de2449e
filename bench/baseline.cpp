#include "baseline.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qel_bench {
namespace {

// The streaming read's buffer, far beyond any cache.
constexpr size_t kStreamBytes = size_t{1} << 29;
constexpr int kPairedSettle = 2;
constexpr int kPairedPasses = 4;
// The compute rates paired with each case: shorter runs, about 20 ms each.
constexpr uint64_t kPairedFmaIters = 5'000'000;
constexpr uint64_t kPairedExpfCalls = 5'000'000;

using Clock = std::chrono::steady_clock;

unsigned thread_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Runs fn(thread index) on every thread at once; returns the wall time.
template <class F>
double on_all_threads(const F& fn) {
  const unsigned n = thread_count();
  std::vector<std::thread> threads;
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start;
  for (unsigned t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
      fn(t);
    });
  }
  while (ready.load() != n) std::this_thread::yield();  // every processor may be taken
  start = Clock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One sum of the 512 MiB buffer on every thread at once; returns the wall
// time. The threads take blocks of 1 MiB from a shared counter, as the
// products take their chunks: with fixed shares, one thread that starts
// late or loses its processor for a moment held the whole pass back (on 15
// logical processors the sustained rate read 0.75-0.9 of what the products
// themselves streamed). With `taken`, the blocks each thread summed.
double stream_pass(std::vector<uint64_t>* taken = nullptr) {
  constexpr size_t kBlockFloats = (size_t{1} << 20) / sizeof(float);
  static std::vector<float> buf(kStreamBytes / sizeof(float), 1.0f);
  const size_t blocks = buf.size() / kBlockFloats;
  const unsigned threads = thread_count();
  std::vector<double> sums(threads);
  std::atomic<size_t> next{0};
  if (taken != nullptr) taken->assign(threads, 0);
  const double seconds = on_all_threads([&](unsigned t) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
      if (taken != nullptr) ++(*taken)[t];
      const float* p = buf.data() + b * kBlockFloats;
      for (size_t i = 0; i < kBlockFloats; i += 32) {
        a0 = _mm256_add_ps(a0, _mm256_loadu_ps(p + i));
        a1 = _mm256_add_ps(a1, _mm256_loadu_ps(p + i + 8));
        a2 = _mm256_add_ps(a2, _mm256_loadu_ps(p + i + 16));
        a3 = _mm256_add_ps(a3, _mm256_loadu_ps(p + i + 24));
      }
    }
    float tmp[8];
    _mm256_storeu_ps(tmp, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    double s = 0;
    for (float f : tmp) s += f;
    sums[t] = s;
  });
  benchmark::DoNotOptimize(sums.data());
  return seconds;
}

struct StreamRates {
  double best;       // the fastest pass
  double sustained;  // bytes over time across `passes` passes after warming up
};

// The streaming read in bytes/s. A buffer left idle reads slowly at first on
// this machine (the first pass after a pause ran at half the rate of the
// third), so it is first read until `settle` passes in a row bring no new
// best. Then `passes` more are timed together: that sustained rate is what a
// case is held against, since a case's own time is likewise the whole loop
// over its iterations, stalls of the machine included. The best pass alone
// would set a benchmark loop's mean against a pass that met none.
StreamRates measure_stream(int settle, int passes) {
  const double bytes = static_cast<double>(kStreamBytes);
  double best = 0;
  for (int pass = 0, since_best = 0; pass < 24 && since_best < settle; ++pass, ++since_best) {
    const double rate = bytes / stream_pass();
    if (rate > best) {
      best = rate;
      since_best = 0;
    }
  }
  double total = 0;
  for (int pass = 0; pass < passes; ++pass) {
    const double seconds = stream_pass();
    best = std::max(best, bytes / seconds);
    total += seconds;
  }
  return {best, bytes * passes / total};
}

__attribute__((target("avx512f"))) void fma_loop_512(uint64_t iters, float* out) {
  __m512 a[12];
  const __m512 m = _mm512_set1_ps(0.999f), c = _mm512_set1_ps(0.001f);
  for (int j = 0; j < 12; ++j) a[j] = _mm512_set1_ps(static_cast<float>(j));
  for (uint64_t i = 0; i < iters; ++i) {
    for (int j = 0; j < 12; ++j) a[j] = _mm512_fmadd_ps(a[j], m, c);
  }
  __m512 s = a[0];
  for (int j = 1; j < 12; ++j) s = _mm512_add_ps(s, a[j]);
  *out = _mm512_reduce_add_ps(s);
}

__attribute__((target("avx2,fma"))) void fma_loop_256(uint64_t iters, float* out) {
  __m256 a[12];
  const __m256 m = _mm256_set1_ps(0.999f), c = _mm256_set1_ps(0.001f);
  for (int j = 0; j < 12; ++j) a[j] = _mm256_set1_ps(static_cast<float>(j));
  for (uint64_t i = 0; i < iters; ++i) {
    for (int j = 0; j < 12; ++j) a[j] = _mm256_fmadd_ps(a[j], m, c);
  }
  float t[8];
  __m256 s = a[0];
  for (int j = 1; j < 12; ++j) s = _mm256_add_ps(s, a[j]);
  _mm256_storeu_ps(t, s);
  *out = t[0];
}

// Three runs of `iters` iterations of 12 independent multiply-adds on every
// thread, timed together, in lanes/s, at the level the library runs at: the
// widest the processor has, unless QEL_NATIVE_ISA lowers it, so that a case
// run at AVX2 on an AVX-512 processor is held against what AVX2 can do.
double measure_fma(uint64_t iters) {
  const char* cap = std::getenv("QEL_NATIVE_ISA");
  const bool scalar = cap != nullptr && std::strcmp(cap, "scalar") == 0;
  const bool avx2_only = cap != nullptr && std::strcmp(cap, "avx2") == 0;
  const bool has256 =
      !scalar && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const bool has512 = has256 && !avx2_only && __builtin_cpu_supports("avx512f");
  const double lanes_per_iter = 12.0 * (has512 ? 16 : has256 ? 8 : 1);
  double seconds = 0;
  for (int rep = 0; rep < 3; ++rep) {
    std::vector<float> out(thread_count());
    seconds += on_all_threads([&](unsigned t) {
      if (has512) {
        fma_loop_512(iters, &out[t]);
      } else if (has256) {
        fma_loop_256(iters, &out[t]);
      } else {
        float a = 1.0f;
        for (uint64_t i = 0; i < iters * 12; ++i) a = std::fma(a, 0.999f, 0.001f);
        out[t] = a;
      }
    });
    benchmark::DoNotOptimize(out.data());
  }
  return 3 * lanes_per_iter * iters * thread_count() / seconds;
}

// Three runs of `calls` expf calls on every thread, timed together, in
// calls/s.
double measure_expf(uint64_t calls) {
  double seconds = 0;
  for (int rep = 0; rep < 3; ++rep) {
    std::vector<float> out(thread_count());
    seconds += on_all_threads([&](unsigned t) {
      float s = 0, x = -10.0f;
      for (uint64_t i = 0; i < calls; ++i) {
        s += expf(x);
        x += 1e-6f;
      }
      out[t] = s;
    });
    benchmark::DoNotOptimize(out.data());
  }
  return 3.0 * static_cast<double>(calls) * thread_count() / seconds;
}

}  // namespace

Baselines measure_now() {
  const StreamRates stream = measure_stream(kPairedSettle, kPairedPasses);
  return {stream.sustained, stream.best, measure_fma(kPairedFmaIters),
          measure_expf(kPairedExpfCalls)};
}

// How evenly the processors share the memory: the blocks of one streaming
// pass that the thread with the fewest and the one with the most summed,
// as multiples of an even share. On a shared machine they can differ
// several times over (AMD EPYC (Zen 5), 15 logical processors, a virtual
// machine: from 0.47-0.56 to 1.8-2.4 times), and then work cut into a few
// long items per thread waits for the slowest of them.
struct StreamShares {
  double fewest, most;
};
StreamShares stream_shares() {
  std::vector<uint64_t> taken;
  stream_pass(&taken);
  uint64_t total = 0;
  for (uint64_t t : taken) total += t;
  const double even = static_cast<double>(total) / static_cast<double>(taken.size());
  const auto [lo, hi] = std::minmax_element(taken.begin(), taken.end());
  return {static_cast<double>(*lo) / even, static_cast<double>(*hi) / even};
}

const Baselines& baselines() {
  static const Baselines b = [] {
    const StreamRates stream = measure_stream(6, 8);
    const StreamShares shares = stream_shares();
    Baselines r{stream.sustained, stream.best, measure_fma(20'000'000),
                measure_expf(20'000'000)};
    std::fprintf(stderr,
                 "baselines (this run): streaming read %.2f GB/s sustained (best pass %.2f; "
                 "per-thread share of a pass %.2f to %.2f of even), "
                 "FMA %.1f G lanes/s, expf %.0f M calls/s, %u threads\n",
                 r.stream_bytes_per_s / 1e9, r.stream_best_bytes_per_s / 1e9, shares.fewest,
                 shares.most, r.fma_lanes_per_s / 1e9, r.expf_per_s / 1e6, thread_count());
    return r;
  }();
  return b;
}

LoopTimer::LoopTimer()
    : before_(measure_now()),
      start_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    Clock::now().time_since_epoch())
                    .count()) {}

double LoopTimer::seconds() const {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          Clock::now().time_since_epoch())
                          .count();
  return static_cast<double>(now - start_ns_) * 1e-9;
}

void report(benchmark::State& state, const LoopTimer& timer, double bytes, double fma_lanes,
            double expf_calls) {
  const double measured = timer.seconds() / static_cast<double>(state.iterations());
  // The memory bandwidth of this machine swings by up to 2x within seconds
  // (other tenants), and its compute rates move too, so every baseline is
  // taken right before and right after the loop and the two are averaged.
  const Baselines after = measure_now();
  const Baselines& before = timer.before();
  const double stream = 0.5 * (before.stream_bytes_per_s + after.stream_bytes_per_s);
  const double stream_best =
      0.5 * (before.stream_best_bytes_per_s + after.stream_best_bytes_per_s);
  const double fma = 0.5 * (before.fma_lanes_per_s + after.fma_lanes_per_s);
  const double expf_rate = 0.5 * (before.expf_per_s + after.expf_per_s);
  const double t_mem = bytes / stream;
  const double t_fma = fma_lanes / fma;
  const double t_exp = expf_calls / expf_rate;
  const double t_bound = std::max({t_mem, t_fma, t_exp});
  state.counters["GB/s"] = bytes / measured * 1e-9;
  state.counters["x_stream"] = t_mem / measured;
  state.counters["x_stream_best"] = bytes / stream_best / measured;
  state.counters["x_roofline"] = t_bound / measured;
  state.counters["x_mem_fma"] = std::max(t_mem, t_fma) / measured;
  state.counters["stream_GB/s"] = stream * 1e-9;
  state.counters["bound"] = t_bound == t_mem ? 1 : t_bound == t_fma ? 2 : 3;
}

}  // namespace qel_bench
