// What every fuzz target shares: guarded buffers that end (or start) against
// an inaccessible page, values steered towards the awkward ones, canaries on
// the outputs, the expected status of a call with injected faults, and the
// checks of a call's outcome. A failed check prints what it saw and aborts,
// so that libFuzzer keeps the input as a crash.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>


namespace fuzz {

// ---- guarded memory ---------------------------------------------------------
// Slots mapped once per process: kSlotBytes of memory each, with an
// inaccessible page before and after (neighbours share the page between
// them). Mapping afresh for every run would cost far more than the calls.
// A buffer either ends exactly at the page after its slot or starts exactly
// after the page before it (moved on by `shift` bytes, to misalign it), so
// one byte read or written past the chosen end faults.
enum class Place { kEnd, kStart };

constexpr size_t kSlotBytes = size_t{1} << 20;

// Frees every slot and makes the sealed ones writable again; called at the
// start of every run.
void begin_run();

// `bytes` bytes in the next free slot (aborts when the slots run out or the
// buffer does not fit: the targets bound their sizes).
uint8_t* take_bytes(size_t bytes, Place where, size_t shift = 0);

template <class T>
T* take(size_t count, Place where, size_t shift = 0) {
  return reinterpret_cast<T*>(take_bytes(count * sizeof(T), where, shift));
}

// Makes the pages under [p, p + bytes) read-only until the next run, so a
// write into an input faults.
void seal(const void* p, size_t bytes);

// ---- the fuzzer's choices ---------------------------------------------------
class Input {
 public:
  Input(const uint8_t* data, size_t size) : fdp_(data, size) {}

  uint64_t range(uint64_t lo, uint64_t hi) { return fdp_.ConsumeIntegralInRange(lo, hi); }
  bool flag() { return fdp_.ConsumeBool(); }
  // True once in n times. Like every choice here it is false once the input
  // is used up, so a short input makes a plain valid call.
  bool one_in(uint64_t n) { return range(0, n - 1) == n - 1; }
  uint64_t u64() { return fdp_.ConsumeIntegral<uint64_t>(); }
  uint8_t byte() { return fdp_.ConsumeIntegral<uint8_t>(); }

  template <class T>
  T pick(std::initializer_list<T> options) {
    return options.begin()[range(0, options.size() - 1)];
  }

  // A size in [lo, hi]: either any value or one of the sizes where tiles,
  // lanes and blocks change (kept inside the range).
  uint64_t size(uint64_t lo, uint64_t hi, std::initializer_list<uint64_t> edges);

  Place place() { return flag() ? Place::kEnd : Place::kStart; }

  // Thread counts a valid call may ask for: small pools, the default pool
  // and one large pool, so that the pools a long run builds stay bounded.
  uint64_t threads() { return pick<uint64_t>({0, 1, 2, 3, 4, 5, 7, 8, 16, 64}); }
  uint64_t bad_threads() {
    return pick<uint64_t>({1025, 4096, uint64_t{1} << 32, UINT64_MAX});
  }

  // A float the fuzzer picks: ordinary, or infinite, NaN, huge, subnormal.
  float special_float();
  float finite_float();

 private:
  FuzzedDataProvider fdp_;
};

// Deterministic bulk data seeded by the fuzzer.
class Random {
 public:
  explicit Random(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }

 private:
  uint64_t s_;
};

// Fills a buffer in a shape the fuzzer chooses (ordinary magnitudes, wide
// exponents, raw bit patterns, small integers, one repeated value), then sets
// up to eight elements it picks to awkward values. `finite` keeps infinities
// and NaN out.
void fill_floats(Input& in, float* p, size_t n, bool finite = false);
void fill_bf16(Input& in, uint16_t* p, size_t n);
void fill_bytes(Input& in, uint8_t* p, size_t n);

// ---- canaries -----------------------------------------------------------------
// A signalling NaN: no arithmetic result has these bits, so an output element
// that still holds them after a successful call was never written.
constexpr uint32_t kCanaryF32 = 0x7FA5A5A5u;
constexpr uint8_t kCanaryByte = 0xA5;

void set_canary(float* p, size_t n);
void set_canary(int32_t* p, size_t n);
bool untouched(const float* p, size_t n);
bool untouched(const int32_t* p, size_t n);

// ---- injected faults ----------------------------------------------------------
// The faults a call carries. Each has a place in the export's check order;
// the first one decides the status. Array-level faults come first, then each
// product's (its null pointers before its other faults), then the threads
// argument.
class Faults {
 public:
  static constexpr uint32_t kArrays = 0;
  static constexpr uint32_t kThreads = UINT32_MAX;
  static uint32_t product(uint64_t j, bool null) {
    return 2 + 2 * static_cast<uint32_t>(j) + (null ? 0 : 1);
  }

  void add(uint32_t order, int32_t status);
  bool any() const { return any_; }
  int32_t expected() const { return any_ ? status_ : 0; }

 private:
  bool any_ = false;
  uint32_t first_ = 0;
  int32_t status_ = 0;
};

// ---- checks -------------------------------------------------------------------
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

void expect_status(int32_t got, int32_t want, const char* what);

uint32_t bits(float f);
// Equal bits, or both NaN: NaN payloads are not part of the contract.
bool same_value(float a, float b);
void expect_same(const float* got, const float* want, size_t n, const char* what);
void expect_written(const float* p, size_t n, const char* what);

// A few (vector, row) pairs of a product to hold against the reference: the
// corners, where tiles and groups have their tails, and some the fuzzer picks.
struct Sample {
  uint64_t b, n;
};
std::vector<Sample> product_samples(Input& in, uint64_t rows, uint64_t batch);

}  // namespace fuzz
