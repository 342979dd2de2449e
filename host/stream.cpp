/*
 * Times memory by running real loads and stores against a steady clock. For reading, the buffer is
 * cut into one piece per processor, a thread sums each piece, and the time runs from before the
 * first thread starts until the last has joined. Warm-up passes come first, and their rates are
 * not returned. The first touch is one memset on the calling thread.
 */
#include "stream.h"

#include <emmintrin.h>
#include <sched.h>

#include <algorithm>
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

// One pass over the buffer on every processor; returns its seconds.
double pass(const uint8_t* buf, size_t bytes, unsigned threads) {
  std::vector<uint64_t> sums(threads);
  std::vector<std::thread> pool;
  // Whole 64-byte blocks per thread, the last taking the rest: 1000 bytes on 3 threads split into
  // 320, 320 and 360.
  const size_t part = bytes / threads / 64 * 64;
  const auto start = Clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    const size_t lo = part * t, hi = t + 1 == threads ? bytes : part * (t + 1);
    pool.emplace_back([&, t, lo, hi] { sums[t] = sum(buf + lo, hi - lo); });
  }
  for (auto& th : pool) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The volatile writes use the sums, so the compiler cannot drop the reads being timed.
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
