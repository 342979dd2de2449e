// qel_sample_pick under fuzzed rows of logits (model-like, NaN, infinities,
// ties), seeds, temperatures, top-k and top-p settings, pointer alignments,
// thread counts and argument faults. Every row of a successful call must pick
// the token the plain reference picks.
#include <cmath>
#include <cstring>
#include <vector>

#include "harness.h"
#include "qel_native.h"
#include "sample_reference.h"

namespace {

using fuzz::Faults;
using fuzz::Input;
using fuzz::Place;

// Even with 8 rows this leaves a vocab of up to 2500, the largest of the listed sizes.
constexpr uint64_t kElements = 20000;  // rows x vocab, bounded for speed

// No pointer of this export needs alignment: place each anywhere.
uint8_t* take_any(Input& in, uint64_t bytes) {
  // An odd shift leaves floats and 64-bit seeds misaligned, so this file fills and reads the
  // buffers through memcpy or single bytes.
  const Place where = in.place();
  return fuzz::take_bytes(bytes, where, where == Place::kStart ? in.range(0, 7) : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::begin_run();
  Input in(data, size);
  uint64_t rows = in.size(1, 8, {1, 2, 3});
  uint64_t vocab =
      in.size(1, kElements / rows, {1, 2, 3, 7, 8, 9, 16, 17, 2047, 2048, 2049, 2500});
  const uint64_t n = rows * vocab;

  uint8_t* logit_bytes = take_any(in, n * 4);
  if (in.flag()) {
    const std::vector<float> l = ref::model_logits(n, static_cast<uint32_t>(in.u64()));
    std::memcpy(logit_bytes, l.data(), n * 4);
    // Drops up to four special values into otherwise model-like rows, so they compete with
    // ordinary logits.
    for (uint64_t k = in.range(0, 4); k > 0; --k) {
      const float v = in.special_float();
      std::memcpy(logit_bytes + 4 * in.range(0, n - 1), &v, 4);
    }
  } else {
    std::vector<float> l(n);
    fuzz::fill_floats(in, l.data(), n);
    std::memcpy(logit_bytes, l.data(), n * 4);
  }
  fuzz::seal(logit_bytes, n * 4);
  uint8_t* seed_bytes = take_any(in, rows * 8);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t s = in.u64();
    std::memcpy(seed_bytes + 8 * r, &s, 8);
  }
  fuzz::seal(seed_bytes, rows * 8);
  uint8_t* out_bytes = take_any(in, rows * 4);
  std::memset(out_bytes, fuzz::kCanaryByte, rows * 4);

  // Zero, negative and tiny temperatures are passed without recording a fault: a finite value has
  // to be accepted and give the reference's pick.
  float temperature = in.flag() ? in.pick<float>({0.0f, -0.0f, -1.0f, 1e-45f, 1e-6f, 0.3f, 0.7f,
                                                  1.0f, 1.5f, 100.0f, 3.4e38f})
                                : in.finite_float();
  // Negative values and values above vocab are likewise valid input, and the reference decides
  // what they mean.
  int32_t top_k = in.flag() ? in.pick<int32_t>({0, 1, 2, 5, 40, INT32_MAX, INT32_MIN, -1})
                            : static_cast<int32_t>(in.range(0, vocab + 2));
  float top_p = in.flag() ? in.pick<float>({-1.0f, 0.0f, -0.0f, 1e-45f, 1e-6f, 0.1f, 0.5f, 0.9f,
                                            0.95f, 0.999999f, 1.0f, 1.5f, 3.4e38f})
                          : in.finite_float();
  uint64_t threads = in.threads();
  // Kept because faults below change rows, while the output buffer still has this many entries to
  // check.
  const uint64_t valid_rows = rows;

  // These pointers may be misaligned. They are handed to the call and not dereferenced here; later
  // reads go through the byte buffers.
  const float* logits = reinterpret_cast<const float*>(logit_bytes);
  const uint64_t* seeds = reinterpret_cast<const uint64_t*>(seed_bytes);
  int32_t* out = reinterpret_cast<int32_t*>(out_bytes);
  Faults faults;
  // Kept apart from faults because this case expects a status of its own, QEL_INTERNAL_FAILURE.
  bool internal = false;
  const auto null = Faults::product(0, true), bad = Faults::product(0, false);
  if (in.flag()) {
    switch (in.range(0, 9)) {
      case 0: logits = nullptr; faults.add(null, QEL_NULL_POINTER); break;
      case 1: seeds = nullptr; faults.add(null, QEL_NULL_POINTER); break;
      case 2: out = nullptr; faults.add(null, QEL_NULL_POINTER); break;
      case 3: rows = 0; faults.add(bad, QEL_INVALID_ARGUMENT); break;
      case 4: vocab = 0; faults.add(bad, QEL_INVALID_ARGUMENT); break;
      case 5:  // rows x vocab past 2^64 - 1
        // With vocab 1 the division gives UINT64_MAX and adding 1 wraps to 0, so no overflow would
        // result. With 2 it gives 2^63 rows, and the product reaches 2^64.
        if (vocab == 1) vocab = 2;
        rows = UINT64_MAX / vocab + 1 + in.range(0, 3);
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      case 6:
        temperature = in.pick<float>({INFINITY, -INFINITY, NAN});
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      case 7:
        top_p = in.pick<float>({INFINITY, -INFINITY, NAN});
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      case 8:
        threads = in.bad_threads();
        faults.add(Faults::kThreads, QEL_INVALID_ARGUMENT);
        break;
      default:  // rows too long for any working buffer: refused before a read
        vocab = (uint64_t{1} << 61) + in.range(0, 5);
        // Seven rows of 2^61 + 5 still fit in 64 bits, but eight would wrap and be the invalid
        // argument of case 5 instead of this failure.
        rows = std::min<uint64_t>(rows, 7);
        internal = true;
        break;
    }
  }

  const int32_t status =
      qel_sample_pick(logits, rows, vocab, seeds, temperature, top_k, top_p, out, threads);
  // Tested before faults.any(), since this case records no fault and would otherwise be taken for
  // a call that must succeed.
  if (internal) {
    fuzz::expect_status(status, QEL_INTERNAL_FAILURE, "sample pick with rows of 2^61");
    return 0;
  }
  if (faults.any()) {
    fuzz::expect_status(status, faults.expected(), "sample pick with a fault");
    // Scans the allocated bytes through out_bytes, because out may be null and rows may be 0 or
    // huge by now.
    for (uint64_t i = 0; i < valid_rows * 4; ++i) {
      if (out_bytes[i] != fuzz::kCanaryByte) fuzz::fail("sample pick: output written on failure");
    }
    return 0;
  }
  fuzz::expect_status(status, QEL_OK, "sample pick");
  // No fault reaches this point, so rows and vocab still describe the buffers.
  for (uint64_t r = 0; r < rows; ++r) {
    int32_t got;
    std::memcpy(&got, out_bytes + 4 * r, 4);
    // The reference gets an aligned copy of the row, cut out at 4 * r * vocab bytes.
    std::vector<float> row(vocab);
    std::memcpy(row.data(), logit_bytes + 4 * r * vocab, vocab * 4);
    uint64_t seed;
    std::memcpy(&seed, seed_bytes + 8 * r, 8);
    const uint64_t want = ref::sample_row(row.data(), vocab, seed, temperature, top_k, top_p);
    // Going through uint32_t turns a negative pick into a large number: -1 becomes 4294967295,
    // which cannot equal an index below vocab, at most 20000 here.
    if (static_cast<uint64_t>(static_cast<uint32_t>(got)) != want) {
      fuzz::fail("sample pick: row %lu of %lu (vocab %lu, temperature %g, top_k %d, top_p %g) "
                 "chose %d, the reference %lu",
                 static_cast<unsigned long>(r), static_cast<unsigned long>(rows),
                 static_cast<unsigned long>(vocab), static_cast<double>(temperature), top_k,
                 static_cast<double>(top_p), got, static_cast<unsigned long>(want));
    }
  }
  return 0;
}
