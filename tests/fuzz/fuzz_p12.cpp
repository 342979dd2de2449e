// qel_gemv_p12_rows under fuzzed shapes (odd widths included), planes,
// high-byte tables, exception lists (valid ones, and unsorted, repeated,
// negative or out-of-range ones that must be refused), inputs, thread counts
// and argument faults.
#include <algorithm>
#include <vector>

#include "harness.h"
#include "qel_native.h"
#include "reference.h"

namespace {

using fuzz::Faults;
using fuzz::Input;
using fuzz::Place;

// At the largest shape, 70 rows of 1100 columns, this leaves a batch of at most 2.
constexpr uint64_t kWork = 200000;  // rows x cols x batch, bounded for speed
constexpr uint64_t kLimit = uint64_t{1} << 61;

// A weight is a bf16 word in two parts: its low byte sits in low, one per weight, and its high
// byte is looked up in a 16-entry table through a 4-bit code, unless an exception supplies it.
struct Call {
  const uint8_t *low, *codes, *table;
  // Weight positions in strictly ascending order; exc_high holds the high byte for the same index.
  const int32_t* exc_pos;
  const uint8_t* exc_high;
  uint64_t n_exc, rows, cols;
  const float* x;
  uint64_t batch;
  float* y;
};

// The bf16 word of weight p as the format defines it (the list is valid).
uint16_t weight(const Call& c, uint64_t p) {
  const int32_t* end = c.exc_pos + c.n_exc;
  // Finds the first exception at or after p. It compares in 64 bits, so p is not narrowed to the
  // list's 32-bit type.
  const int32_t* at = std::lower_bound(c.exc_pos, end, static_cast<int64_t>(p),
                                       [](int32_t e, int64_t v) { return e < v; });
  uint8_t high;
  // An empty list may come with a null or misaligned pointer, so it must not be dereferenced; the
  // count is tested first.
  if (c.n_exc > 0 && at != end && *at == static_cast<int64_t>(p)) {
    high = c.exc_high[at - c.exc_pos];
  } else {
    const uint8_t byte = c.codes[p / 2];
    // Even positions use the low four bits and odd ones the high four. Weight 5 takes the upper
    // half of codes[2]; if that selects 0x3F and the low byte is 0x80, the word is 0x3F80, which
    // is 1.0.
    high = c.table[p % 2 == 0 ? byte & 0x0F : byte >> 4];
  }
  return static_cast<uint16_t>(high << 8 | c.low[p]);
}

uint8_t* take_unaligned(Input& in, uint64_t bytes) {
  const Place where = in.place();
  return fuzz::take_bytes(bytes, where, where == Place::kStart ? in.range(0, 63) : 0);
}

template <class T>
T* shifted(T* p, uintptr_t bytes) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) + bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::begin_run();
  Input in(data, size);
  Call c;
  // With an odd width every second row starts in the upper half of a code byte.
  c.cols = in.size(1, 1100, {1, 2, 3, 15, 16, 17, 31, 33, 511, 512, 513, 527, 1025});
  c.rows = in.size(1, std::min<uint64_t>(70, kWork / c.cols), {1, 2, 3, 4, 5, 6, 7, 8, 9});
  c.batch = in.size(1, std::max<uint64_t>(1, std::min<uint64_t>(10, kWork / (c.rows * c.cols))),
                    {1, 2, 7, 8, 9});
  // At most 70 x 1100 = 77000, so weight positions fit the int32_t list.
  const uint64_t n = c.rows * c.cols;

  uint8_t* low = take_unaligned(in, n);
  fuzz::fill_bytes(in, low, n);
  // Rounded up: with an odd number of weights the last byte carries just one code.
  uint8_t* codes = take_unaligned(in, (n + 1) / 2);
  fuzz::fill_bytes(in, codes, (n + 1) / 2);
  uint8_t* table = take_unaligned(in, 16);
  if (in.flag()) {
    for (int i = 0; i < 16; ++i) table[i] = in.byte();
  } else {  // the high bytes of trained weights, either sign
    // Codes 0 to 7 give 0x38 to 0x3F. Codes 8 to 15 give 0xB8 to 0xBF, since 8 shifted left by 4
    // is the sign bit 0x80.
    for (int i = 0; i < 16; ++i) table[i] = static_cast<uint8_t>((i & 8) << 4 | (0x38 + (i & 7)));
  }

  // A sorted list of distinct positions, with the first and last weight and
  // the start of a row among them when the fuzzer asks.
  std::vector<int32_t> pos;
  fuzz::Random r(in.u64());
  for (uint64_t k = in.range(0, std::min<uint64_t>(n, 64)); k > 0; --k) {
    pos.push_back(static_cast<int32_t>(r.below(n)));
  }
  if (in.flag()) pos.push_back(0);
  if (in.flag()) pos.push_back(static_cast<int32_t>(n - 1));
  if (in.flag()) pos.push_back(static_cast<int32_t>(in.range(0, c.rows - 1) * c.cols));
  // unique drops adjacent repeats only, so the sort has to come first. Once distinct, the list
  // cannot be longer than n.
  std::sort(pos.begin(), pos.end());
  pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
  c.n_exc = pos.size();
  auto* exc_pos = fuzz::take<int32_t>(c.n_exc, in.place());
  std::copy(pos.begin(), pos.end(), exc_pos);
  uint8_t* exc_high = take_unaligned(in, c.n_exc);
  fuzz::fill_bytes(in, exc_high, c.n_exc);

  auto* x = fuzz::take<float>(c.batch * c.cols, in.place());
  fuzz::fill_floats(in, x, c.batch * c.cols);
  const uint64_t y_count = c.batch * c.rows;
  float* const y = fuzz::take<float>(y_count, in.place());
  fuzz::set_canary(y, y_count);
  // The list is sealed further down, not here, because some of the faults below write into
  // exc_pos.
  c.low = low, c.codes = codes, c.table = table, c.exc_pos = exc_pos, c.exc_high = exc_high;
  c.x = x, c.y = y;

  Faults faults;
  const auto null = Faults::product(0, true), bad = Faults::product(0, false);
  if (c.n_exc == 0 && in.flag()) {  // an empty list needs neither pointer nor alignment
    // No fault is recorded, so with an empty list the call must succeed with these pointers unless
    // another fault is added.
    c.exc_pos = in.flag() ? nullptr : shifted(c.exc_pos, in.range(1, 3));
    c.exc_high = in.flag() ? nullptr : c.exc_high;
  }
  if (in.flag()) {
    const uint64_t last = c.n_exc == 0 ? 0 : c.n_exc - 1;
    switch (in.range(0, 17)) {
      case 0: c.low = nullptr; faults.add(null, QEL_NULL_POINTER); break;
      case 1: c.codes = nullptr; faults.add(null, QEL_NULL_POINTER); break;
      case 2: c.table = nullptr; faults.add(null, QEL_NULL_POINTER); break;
      case 3: c.x = nullptr; faults.add(null, QEL_NULL_POINTER); break;
      case 4: c.y = nullptr; faults.add(null, QEL_NULL_POINTER); break;
      case 5:
        // With an empty list a null pointer is allowed, so nothing is changed and no fault is
        // recorded. The cases below that need entries leave early in the same way.
        if (c.n_exc == 0) break;
        c.exc_pos = nullptr;
        faults.add(null, QEL_NULL_POINTER);
        break;
      case 6:
        if (c.n_exc == 0) break;
        c.exc_high = nullptr;
        faults.add(null, QEL_NULL_POINTER);
        break;
      case 7: c.rows = 0; faults.add(bad, QEL_INVALID_ARGUMENT); break;
      case 8: c.cols = 0; faults.add(bad, QEL_INVALID_ARGUMENT); break;
      case 9: c.batch = 0; faults.add(bad, QEL_INVALID_ARGUMENT); break;
      case 10:
        // Either the smallest row count that reaches 2^61, or one whose product wraps: for 512
        // columns, 2^55 rows multiply to 2^64, which is 0 in 64 bits.
        c.rows = in.flag() ? (kLimit + c.cols - 1) / c.cols : UINT64_MAX / c.cols + 1;
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      case 11: c.x = shifted(c.x, in.range(1, 3)); faults.add(bad, QEL_INVALID_ARGUMENT); break;
      case 12: c.y = shifted(c.y, in.range(1, 3)); faults.add(bad, QEL_INVALID_ARGUMENT); break;
      case 13:  // more exceptions than weights (a missing list is reported first)
        // The arrays still hold pos.size() entries, so the refusal has to come from the count,
        // before the list is walked to its claimed end.
        c.n_exc = n + in.range(1, 3);
        // The pointers can be null here because the list was empty and the step above dropped
        // them; the larger count now makes them required.
        if (c.exc_pos == nullptr || c.exc_high == nullptr) {
          faults.add(null, QEL_NULL_POINTER);
        } else {
          faults.add(bad, QEL_INVALID_ARGUMENT);
        }
        break;
      case 14:
        if (c.n_exc == 0) break;
        c.exc_pos = shifted(c.exc_pos, in.range(1, 3));
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      case 15:  // out of order or repeated
        if (c.n_exc < 2) break;
        {
          // Stops at n_exc - 2 so that i + 1 is still an entry. The list is strictly ascending, so
          // a swap puts a larger position first and a copy makes two equal.
          const uint64_t i = in.range(0, c.n_exc - 2);
          if (in.flag()) {
            std::swap(exc_pos[i], exc_pos[i + 1]);
          } else {
            exc_pos[i + 1] = exc_pos[i];
          }
        }
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      case 16:  // negative
        if (c.n_exc == 0) break;
        exc_pos[in.range(0, last)] = in.pick<int32_t>({-1, INT32_MIN});
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      default:  // at or past the last weight
        if (c.n_exc == 0) break;
        // n is the first position past the end, as n - 1 is the last weight. Changing the last
        // entry keeps the list in order, so the range is the sole thing wrong with it.
        exc_pos[last] = in.flag() ? static_cast<int32_t>(n) : INT32_MAX;
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
    }
  }
  uint64_t threads = in.threads();
  if (in.one_in(8)) {
    threads = in.bad_threads();
    faults.add(Faults::kThreads, QEL_INVALID_ARGUMENT);
  }
  fuzz::seal(low, n);
  fuzz::seal(codes, (n + 1) / 2);
  fuzz::seal(table, 16);
  // Uses pos.size(), the entries allocated, because n_exc may have been raised above it.
  fuzz::seal(exc_pos, pos.size() * 4);
  fuzz::seal(exc_high, pos.size());
  fuzz::seal(x, c.batch * c.cols * 4);

  const int32_t status = qel_gemv_p12_rows(c.low, c.codes, c.table, c.exc_pos, c.exc_high,
                                           c.n_exc, c.rows, c.cols, c.x, c.batch, c.y, threads);
  if (faults.any()) {
    fuzz::expect_status(status, faults.expected(), "p12 rows with a fault");
    // y still points at the allocation even when c.y was nulled or shifted.
    if (!fuzz::untouched(y, y_count)) fuzz::fail("p12 rows: output written on failure");
    return 0;
  }
  fuzz::expect_status(status, QEL_OK, "p12 rows");
  fuzz::expect_written(y, y_count, "p12 rows");
  std::vector<float> row(c.cols);
  for (const auto [b, r] : fuzz::product_samples(in, c.rows, c.batch)) {
    // Positions run across the whole matrix, not per row: with 3 columns, row 1 starts at weight
    // 3, the upper half of codes[1].
    for (uint64_t k = 0; k < c.cols; ++k) row[k] = ref::bf16_to_f32(weight(c, r * c.cols + k));
    const float want = ref::lane_dot(row.data(), x + b * c.cols, c.cols);
    fuzz::expect_same(&y[b * c.rows + r], &want, 1, "p12 rows");
  }
  return 0;
}
