/*
 * Turns a fuzzer's input into guarded test buffers and judges what a call did with them. Each run
 * starts by resetting a process-wide set of memory slots. Buffers are then taken from it in turn,
 * filled from a few drawn choices and a seeded generator, and sealed if the call must not write
 * them. Outputs get canaries before the call, so that the checks afterwards can tell written
 * elements from untouched ones. A failed check ends the process.
 */
#include "harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace fuzz {
namespace {

constexpr size_t kPage = 4096;
constexpr size_t kSlots = 48;

struct Slots {
  uint8_t* base = nullptr;  // the first slot's data, one page past the mapping's start
  size_t used = 0;
  // Page-rounded ranges now read-only, kept so that the next run can reopen exactly these.
  std::vector<std::pair<uint8_t*, size_t>> sealed;

  Slots() {
    // One page for each slot's end plus one extra in front, so that slot 0 has a guard before it
    // too. Everything starts inaccessible and only the slots are opened.
    const size_t total = kSlots * (kSlotBytes + kPage) + kPage;
    void* m = ::mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) fail("mmap of %zu bytes failed", total);
    base = static_cast<uint8_t*>(m) + kPage;
    for (size_t i = 0; i < kSlots; ++i) {
      if (::mprotect(slot(i), kSlotBytes, PROT_READ | PROT_WRITE) != 0) fail("mprotect failed");
    }
  }
  uint8_t* slot(size_t i) const { return base + i * (kSlotBytes + kPage); }
};

Slots& slots() {
  // Built on first use and never deleted, so the mapping lasts as long as the process.
  static Slots* s = new Slots;
  return *s;
}

float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

constexpr uint32_t kSpecialFloats[] = {
    0x00000000, 0x80000000,  // +0, -0
    0x7F800000, 0xFF800000,  // +inf, -inf
    0x7FC00000, 0xFFC00000,  // quiet NaN of either sign
    0x7FE12345, 0x7F800001,  // a NaN with a payload, a signalling NaN
    0x7F7FFFFF, 0xFF7FFFFF,  // the largest finite magnitudes
    0x00000001, 0x00800000,  // the smallest subnormal and normal
    0x7149F2CA, 0xF149F2CA,  // +-1e30
    0x3F800000, 0xBF800000,  // +-1
};

constexpr uint16_t kSpecialBf16[] = {
    0x0000, 0x8000, 0x7F80, 0xFF80, 0x7FC0, 0xFFC0, 0x7FE1, 0x7F81,
    0x7F7F, 0xFF7F, 0x0001, 0x8001, 0x3F80, 0xBF80, 0x4F80, 0x0080,
};

}  // namespace

// ---- guarded memory ---------------------------------------------------------

void begin_run() {
  Slots& s = slots();
  // The same addresses are handed out again from slot 0, so a range left sealed would fault when
  // the next run fills it. Old contents are not cleared.
  for (const auto& [p, n] : s.sealed) {
    if (::mprotect(p, n, PROT_READ | PROT_WRITE) != 0) fail("mprotect failed");
  }
  s.sealed.clear();
  s.used = 0;
}

uint8_t* take_bytes(size_t bytes, Place where, size_t shift) {
  Slots& s = slots();
  if (s.used == kSlots) fail("harness: out of slots");
  if (bytes + shift > kSlotBytes) fail("harness: %zu bytes do not fit a slot", bytes + shift);
  uint8_t* slot = s.slot(s.used++);
  // At the end, the size alone sets the alignment: 12 bytes start at slot offset 1048564. `shift`
  // moves only a buffer at the start, though the fit check above counts it for both.
  return where == Place::kEnd ? slot + kSlotBytes - bytes : slot + shift;
}

void seal(const void* p, size_t bytes) {
  // Without this, an empty buffer starting inside a page would still seal that whole page.
  if (bytes == 0) return;
  const auto first = reinterpret_cast<uintptr_t>(p) & ~(kPage - 1);
  // Rounds outwards to whole pages: 10 bytes at slot offset 4090 seal offsets 0 to 8191. Slots are
  // whole pages, so no neighbour is touched, but the buffer must be filled before it is sealed.
  const auto end = (reinterpret_cast<uintptr_t>(p) + bytes + kPage - 1) & ~(kPage - 1);
  auto* at = reinterpret_cast<uint8_t*>(first);
  if (::mprotect(at, end - first, PROT_READ) != 0) fail("mprotect failed");
  slots().sealed.emplace_back(at, end - first);
}

// ---- the fuzzer's choices ---------------------------------------------------

uint64_t Input::size(uint64_t lo, uint64_t hi, std::initializer_list<uint64_t> edges) {
  if (flag()) return range(lo, hi);
  // `edges` must not be empty, or the upper index would wrap. An edge outside the range is
  // clamped: 64 with `hi` 48 gives 48. A used-up input takes the first edge.
  const uint64_t e = edges.begin()[range(0, edges.size() - 1)];
  return std::clamp(e, lo, hi);
}

float Input::special_float() {
  if (flag()) return from_bits(kSpecialFloats[range(0, std::size(kSpecialFloats) - 1)]);
  return finite_float();
}

float Input::finite_float() {
  switch (range(0, 3)) {
    case 0: return std::ldexp(static_cast<float>(range(0, 4096)) / 1024.0f - 2.0f,
                              static_cast<int>(range(0, 12)) - 6);
    case 1: {  // any finite pattern
      const uint32_t b = static_cast<uint32_t>(u64());
      // An exponent of all ones means infinity or NaN. Clearing its top and bottom bits leaves
      // 126, so the sign and mantissa survive and +inf becomes 0.5.
      return (b & 0x7F800000u) == 0x7F800000u ? from_bits(b & 0xBF7FFFFFu) : from_bits(b);
    }
    case 2: return static_cast<float>(static_cast<int>(range(0, 8)) - 4);
    default: return from_bits(pick<uint32_t>({0x00000001, 0x00800000, 0x7F7FFFFF, 0xFF7FFFFF,
                                              0x7149F2CA, 0xF149F2CA, 0x80000000}));
  }
}

void fill_floats(Input& in, float* p, size_t n, bool finite) {
  // One seed yields the whole buffer, so a large `n` does not use up the fuzzer's input.
  Random r(in.u64());
  const uint64_t shape = in.range(0, 4);
  const float constant = finite ? in.finite_float() : in.special_float();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t v = r.next();
    switch (shape) {
      case 0:  // ordinary magnitudes: [-2, 2) times 2^-6 .. 2^6
        // The 24-bit integer is exact in a float, so dividing it by 2^22 does not round.
        p[i] = std::ldexp(static_cast<float>(static_cast<int64_t>(v >> 40) - (1 << 23)) /
                              static_cast<float>(1 << 22),
                          static_cast<int>(v % 13) - 6);
        break;
      case 1: {  // any sign and exponent, subnormals included
        const uint32_t b = static_cast<uint32_t>(v) & 0x807FFFFFu;
        // The remainder stops at 254, so the exponent is never all ones and `finite` needs no test
        // here.
        p[i] = from_bits(b | static_cast<uint32_t>((v >> 32) % 255) << 23);
        break;
      }
      case 2: {  // raw bit patterns, infinities and NaN among them
        const uint32_t b = static_cast<uint32_t>(v);
        p[i] = finite && (b & 0x7F800000u) == 0x7F800000u ? 0.0f : from_bits(b);
        break;
      }
      case 3: p[i] = static_cast<float>(static_cast<int>(v % 9) - 4); break;
      default: p[i] = constant; break;
    }
  }
  // With no elements, `n - 1` below would wrap and the index would run out of bounds.
  if (n == 0) return;
  for (uint64_t k = in.range(0, 8); k > 0; --k) {
    // An index may be drawn twice, so fewer elements than `k` may change.
    const size_t at = in.range(0, n - 1);
    p[at] = finite ? in.finite_float() : in.special_float();
  }
}

void fill_bf16(Input& in, uint16_t* p, size_t n) {
  Random r(in.u64());
  const uint64_t shape = in.range(0, 3);
  const uint16_t constant = kSpecialBf16[in.range(0, std::size(kSpecialBf16) - 1)];
  for (size_t i = 0; i < n; ++i) {
    const uint64_t v = r.next();
    switch (shape) {
      case 0:  // finite, exponents 110 .. 140
        // Unbiased, these exponents run from -17 to 13, so magnitudes stay below 2^14.
        p[i] = static_cast<uint16_t>((v & 0x8000) | (110 + (v >> 16) % 31) << 7 | ((v >> 40) & 0x7F));
        break;
      case 1: p[i] = static_cast<uint16_t>(v); break;  // raw patterns
      case 2:  // small integers, exact in bf16
        // Integers from -4 to 4 leave the low 16 bits of a float zero, so the shift loses nothing:
        // 3 is 0x40400000 and becomes 0x4040.
        p[i] = static_cast<uint16_t>(bits(static_cast<float>(static_cast<int>(v % 9) - 4)) >> 16);
        break;
      default: p[i] = constant; break;
    }
  }
  if (n == 0) return;
  for (uint64_t k = in.range(0, 8); k > 0; --k) {
    const size_t at = in.range(0, n - 1);
    p[at] = kSpecialBf16[in.range(0, std::size(kSpecialBf16) - 1)];
  }
}

void fill_bytes(Input& in, uint8_t* p, size_t n) {
  Random r(in.u64());
  const bool constant = in.one_in(8);
  const uint8_t c = in.byte();
  for (size_t i = 0; i < n; ++i) p[i] = constant ? c : static_cast<uint8_t>(r.next());
  if (n == 0) return;
  for (uint64_t k = in.range(0, 8); k > 0; --k) p[in.range(0, n - 1)] = in.byte();
}

// ---- canaries -----------------------------------------------------------------

void set_canary(float* p, size_t n) {
  const float c = from_bits(kCanaryF32);
  for (size_t i = 0; i < n; ++i) p[i] = c;
}

void set_canary(int32_t* p, size_t n) { std::memset(p, kCanaryByte, n * sizeof *p); }

bool untouched(const float* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Compares bits, because a NaN is unequal even to itself.
    if (bits(p[i]) != kCanaryF32) return false;
  }
  return true;
}

bool untouched(const int32_t* p, size_t n) {
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  // Goes byte by byte, so a write to part of an element shows as well.
  return std::all_of(b, b + n * sizeof *p, [](uint8_t v) { return v == kCanaryByte; });
}

// ---- injected faults ----------------------------------------------------------

void Faults::add(uint32_t order, int32_t status) {
  // The lowest order wins whatever the order of the calls, and a tie keeps the status added first.
  // A fault at order 5 followed by one at 2 leaves the status of 2. `any_` lets the first fault
  // in, since no order is below the initial 0.
  if (!any_ || order < first_) {
    first_ = order;
    status_ = status;
  }
  any_ = true;
}

// ---- checks -------------------------------------------------------------------

void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("\nFUZZ CHECK FAILED: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::fflush(stderr);
  std::abort();
}

void expect_status(int32_t got, int32_t want, const char* what) {
  if (got != want) fail("%s: status %d, expected %d", what, got, want);
}

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

bool same_value(float a, float b) {
  // Comparing bits keeps +0 and -0 apart, which == would not.
  return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b);
}

void expect_same(const float* got, const float* want, size_t n, const char* what) {
  for (size_t i = 0; i < n; ++i) {
    if (!same_value(got[i], want[i])) {
      fail("%s: element %zu is %08x (%g), the reference gives %08x (%g)", what, i, bits(got[i]),
           static_cast<double>(got[i]), bits(want[i]), static_cast<double>(want[i]));
    }
  }
}

void expect_written(const float* p, size_t n, const char* what) {
  for (size_t i = 0; i < n; ++i) {
    // Means something only if the buffer was given its canaries before the call.
    if (bits(p[i]) == kCanaryF32) fail("%s: element %zu was not written", what, i);
  }
}

std::vector<Sample> product_samples(Input& in, uint64_t rows, uint64_t batch) {
  // `rows` and `batch` must be at least 1, or the subtractions wrap. When either is 1, some
  // corners coincide and are checked more than once.
  std::vector<Sample> s = {{0, 0}, {batch - 1, rows - 1}, {0, rows - 1}, {batch - 1, 0}};
  for (uint64_t k = in.range(0, 4); k > 0; --k) {
    s.push_back({in.range(0, batch - 1), in.range(0, rows - 1)});
  }
  return s;
}

}  // namespace fuzz
