// Baselines every benchmark is reported against, measured in this binary,
// and the rotation of inputs that keeps each call streaming
// from memory.
//
// The machine is shared and its absolute speed moves from minute to minute,
// so each case reports ratios to baselines measured right before and right
// after its own loop and averaged:
//   x_stream   = the case's bytes/s over the streaming read, sustained over
//                several passes as the case is over its loop;
//   x_stream_best = the same over the fastest single pass (the figure of
//                earlier reports; it sets the loop's stalls against a pass
//                that met none, so it leans low on a shared machine);
//   x_roofline = bound time / measured time, where the bound is the largest
//                of bytes at the streaming rate, fused multiply-add lanes at
//                the FMA rate and expf calls at the expf rate (1.0 is the
//                machine's limit);
//   x_mem_fma  = the same without the expf calls: bytes and multiply-adds
//                only (for cases whose exponentials may run as vectors);
//   bound      = 1 memory, 2 multiply-adds, 3 exponentials: what limits it;
//   GB/s       = bytes moved per second.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <typeinfo>
#include <new>
#include <vector>

namespace qel_bench {

// Each rate is sustained: work over time across several passes or runs, as
// a case's time is its whole loop over the iterations.
struct Baselines {
  double stream_bytes_per_s;       // sum of a 512 MiB buffer over all threads
  double stream_best_bytes_per_s;  // the fastest single pass of that sum
  double fma_lanes_per_s;          // independent 16-lane FMAs on every thread, widest level
  double expf_per_s;               // C runtime expf calls on every thread
};

// Measured at the first call, then kept for the run: the figures printed at
// start.
const Baselines& baselines();

// Measured now, in a fraction of a second: what each case is paired with.
Baselines measure_now();

// Wall time of a benchmark loop: start it right before the loop. It first
// takes the baselines, which report() pairs with those taken after.
class LoopTimer {
 public:
  LoopTimer();
  double seconds() const;
  const Baselines& before() const { return before_; }

 private:
  Baselines before_;
  int64_t start_ns_;
};

// Sets the counters of one case: `timer` spanned the whole loop, and one
// iteration moved `bytes` from memory, did `fma_lanes` multiply-add lanes and
// `expf_calls` exponentials.
void report(benchmark::State& state, const LoopTimer& timer, double bytes, double fma_lanes,
            double expf_calls = 0);

// Two ways of doing the same work, called in turn in one loop. On a shared
// machine whose speed moves from second to second, cases run one after the
// other can differ by more than the gain being measured; calls in turn meet
// the same moments. Sets `a_us` and `b_us`, the median time of a call, and
// `name` = b_us / a_us: how many times faster `a` is. Each callable returns
// false when its call failed.
template <class A, class B>
void alternate(benchmark::State& state, const A& a, const B& b, const char* name) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ta, tb;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok_a = a();
    const auto t1 = Clock::now();
    const bool ok_b = b();
    const auto t2 = Clock::now();
    if (!ok_a || !ok_b) state.SkipWithError("call failed");
    ta.push_back(std::chrono::duration<double>(t1 - t0).count());
    tb.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  if (ta.empty()) return;
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double ma = median(ta), mb = median(tb);
  state.counters["a_us"] = ma * 1e6;
  state.counters["b_us"] = mb * 1e6;
  state.counters[name] = mb / ma;
}

// Allocates on 64-byte boundaries, as a host allocates its activations. A
// large std::vector<float> from malloc starts 16 bytes past a page, and a
// 16-lane load at such an address spans two cache lines: with several input
// vectors that costs a product up to about 1.1x.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64}));
  }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t{64}); }
  bool operator==(const CacheLineAllocator&) const { return true; }
};

template <class T>
using AlignedVector = std::vector<T, CacheLineAllocator<T>>;

// A copy of `v` on a 64-byte boundary.
template <class T>
AlignedVector<T> aligned(const std::vector<T>& v) {
  return AlignedVector<T>(v.begin(), v.end());
}

// Copies of an input, together over 1 GiB (and at least two), handed out in
// turn so that a benchmark loop never finds its input in cache. Each copy
// starts on a cache line, as weights read from a file or mapped do.
template <class T>
class Rotation {
 public:
  explicit Rotation(const std::vector<T>& data) {
    const size_t bytes = data.size() * sizeof(T);
    const size_t target = size_t{1} << 30;
    size_t copies = bytes == 0 ? 2 : (target + bytes - 1) / bytes;
    if (copies < 2) copies = 2;
    copies_.assign(copies, AlignedVector<T>(data.begin(), data.end()));
  }
  const T* next() {
    const T* p = copies_[next_].data();
    next_ = (next_ + 1) % copies_.size();
    return p;
  }
  size_t count() const { return copies_.size(); }

 private:
  std::vector<AlignedVector<T>> copies_;
  size_t next_ = 0;
};

// A case's rotation, kept for the next call of the same case. Google
// Benchmark calls a case's function several times while it settles the
// iteration count, and building a rotation writes over 1 GiB of fresh
// memory, which on some virtual machines is first touched at well under
// 1 GB/s: the quick table spent most of its minutes there. The two
// rotations used last stay (a case that calls two ways in turn holds two),
// whatever their element type and wherever they were made: a list per call
// site kept two of each, and the full table ran out of 24 GiB. `make` gives
// the data of one copy and runs only when `key` is new.
struct KeptRotation {
  std::string key;
  std::shared_ptr<void> rotation;
};

inline std::list<KeptRotation>& kept_rotations() {
  static std::list<KeptRotation> kept;  // most recently used first
  return kept;
}

template <class T, class Make>
Rotation<T>& kept_rotation(const std::string& key, Make make) {
  std::list<KeptRotation>& kept = kept_rotations();
  const std::string full = std::string(typeid(T).name()) + ' ' + key;
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->key == full) {
      kept.splice(kept.begin(), kept, it);
      return *static_cast<Rotation<T>*>(kept.front().rotation.get());
    }
  }
  while (kept.size() >= 2) kept.pop_back();  // freed before the next is built
  kept.push_front({full, std::make_shared<Rotation<T>>(make())});
  return *static_cast<Rotation<T>*>(kept.front().rotation.get());
}

}  // namespace qel_bench
