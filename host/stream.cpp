#include "stream.h"

#include <emmintrin.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "memory.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// Four independent 128-bit integer sums: two loads per cycle, no
// floating-point hazards whatever the bytes hold.
uint64_t sum(const uint8_t* p, size_t bytes) {
  __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
  size_t i = 0;
  for (; i + 64 <= bytes; i += 64) {
    // These loads fault unless p is 16-byte aligned, so buf must be, and pass() may only cut it at
    // multiples of 16.
    a = _mm_add_epi64(a, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i)));
    b = _mm_add_epi64(b, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 16)));
    c = _mm_add_epi64(c, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 32)));
    d = _mm_add_epi64(d, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 48)));
  }
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes),
                   _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(c, d)));
  uint64_t s = lanes[0] + lanes[1];
  for (; i < bytes; ++i) s += p[i];
  return s;
}

// One pass over the buffer on every processor; returns its seconds, from
// the moment every thread is ready. The threads take blocks of 1 MiB from a
// shared counter, as the library's workers take their chunks: with fixed
// shares and the clock started before the threads, thread start-up and one
// thread that lost its processor for a moment held the whole pass back (on
// 15 processors the rate read about 0.8 of what the decode itself streamed).
double pass(const uint8_t* buf, size_t bytes, unsigned threads) {
  constexpr size_t kBlock = size_t{1} << 20;
  const size_t blocks = (bytes + kBlock - 1) / kBlock;
  std::vector<uint64_t> sums(threads);
  std::vector<std::thread> pool;
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::atomic<size_t> next{0};
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
      uint64_t s = 0;
      for (size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
        const size_t lo = b * kBlock;
        s += sum(buf + lo, std::min(kBlock, bytes - lo));
      }
      sums[t] = s;
    });
  }
  while (ready.load() != threads) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true);
  for (auto& th : pool) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  volatile uint64_t sink = 0;
  for (uint64_t s : sums) sink = sink + s;
  return seconds;
}

}  // namespace

unsigned processor_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency() may return 0, which pass() would divide by.
  return std::max(1u, std::thread::hardware_concurrency());
}

double streaming_read_rate(const uint8_t* buf, size_t bytes) {
  const unsigned threads = processor_count();
  double best = 0;
  for (int n = 0, since_best = 0; n < 8 && since_best < 2; ++n, ++since_best) {
    const double rate = static_cast<double>(bytes) / pass(buf, bytes, threads);
    if (rate > best) {
      best = rate;
      since_best = 0;
    }
  }
  constexpr int kPasses = 3;
  double seconds = 0;
  for (int n = 0; n < kPasses; ++n) seconds += pass(buf, bytes, threads);
  // Total bytes over total time, so a slow pass weighs by its length: 1 GB in 1, 1 and 2 s gives
  // 0.75 GB/s, not the 0.83 that averaging the rates would.
  return kPasses * static_cast<double>(bytes) / seconds;
}

double first_touch_rate(size_t bytes) {
  PageBuffer fresh(bytes);
  const auto start = Clock::now();
  std::memset(fresh.data(), 1, bytes);
  return static_cast<double>(bytes) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace host
