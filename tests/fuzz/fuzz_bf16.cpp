// qel_gemv_bf16_rows and qel_gemv_bf16_group under fuzzed shapes, values,
// thread counts, group descriptors and argument faults.
#include <vector>

#include "harness.h"
#include "qel_native.h"
#include "reference.h"

namespace {

using fuzz::Faults;
using fuzz::Input;
using fuzz::Place;

constexpr uint64_t kWork = 200000;  // rows x cols x batch of one product, bounded for speed
// Products of two sizes that reach this count are expected to be refused.
constexpr uint64_t kLimit = uint64_t{1} << 61;

// As check_product indexes them, w holds rows x cols elements row by row, x holds one vector of
// cols floats per batch entry, and y holds one run of rows floats per batch entry. The struct owns
// nothing, and several products may point at the same w.
struct Product {
  uint64_t rows, cols, batch;
  const uint16_t* w;
  const float* x;
  float* y;
  // Stays at the true size when a fault changes rows or batch, so the canary check never runs past
  // the buffer.
  uint64_t y_count;  // elements of y as allocated
};

Product make_product(Input& in, uint64_t max_rows, uint64_t max_cols, uint64_t max_batch) {
  Product p;
  // Each size is drawn under the room left by those before it, so the order cols, rows, batch
  // matters. With 1100 columns and 70 rows, 200000 / 77000 leaves a batch of at most 2, even where
  // max_batch is 10.
  p.cols = in.size(1, max_cols, {1, 2, 15, 16, 17, 31, 32, 33, 511, 512, 513, 528, 600, 1040});
  p.rows = in.size(1, std::min(max_rows, kWork / p.cols), {1, 2, 3, 4, 5, 6, 7, 8, 9});
  p.batch = in.size(1, std::max<uint64_t>(1, std::min(max_batch, kWork / (p.rows * p.cols))),
                    {1, 2, 7, 8, 9});
  auto* w = fuzz::take<uint16_t>(p.rows * p.cols, in.place());
  fuzz::fill_bf16(in, w, p.rows * p.cols);
  fuzz::seal(w, p.rows * p.cols * 2);
  auto* x = fuzz::take<float>(p.batch * p.cols, in.place());
  fuzz::fill_floats(in, x, p.batch * p.cols);
  fuzz::seal(x, p.batch * p.cols * 4);
  p.y_count = p.batch * p.rows;
  p.y = fuzz::take<float>(p.y_count, in.place());
  // The canary has to be in place before the call, as both later checks depend on it: untouched
  // after a refusal and expect_written after a success.
  fuzz::set_canary(p.y, p.y_count);
  p.w = w;
  p.x = x;
  return p;
}

template <class T>
T* shifted(T* p, uintptr_t bytes) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) + bytes);
}

// One argument fault of product j, if the fuzzer asks for one.
void maybe_fault(Input& in, Product& p, uint64_t j, Faults& faults) {
  // Only the description in p is altered, never the buffers. At most one case runs per product, so
  // the divisors in cases 6 to 8 are still the valid nonzero sizes.
  if (!in.flag()) return;
  const auto null = Faults::product(j, true), bad = Faults::product(j, false);
  switch (in.range(0, 11)) {
    case 0: p.w = nullptr; faults.add(null, QEL_NULL_POINTER); break;
    case 1: p.x = nullptr; faults.add(null, QEL_NULL_POINTER); break;
    case 2: p.y = nullptr; faults.add(null, QEL_NULL_POINTER); break;
    case 3: p.rows = 0; faults.add(bad, QEL_INVALID_ARGUMENT); break;
    case 4: p.cols = 0; faults.add(bad, QEL_INVALID_ARGUMENT); break;
    case 5: p.batch = 0; faults.add(bad, QEL_INVALID_ARGUMENT); break;
    case 6:  // rows x cols at 2^61 or wrapping
      // With 512 columns the first form gives 2^52 rows and exactly 2^61 elements; the second
      // gives 2^55 rows, whose product wraps to 0. With one column the second form makes rows
      // itself 0, which is refused too.
      p.rows = in.flag() ? (kLimit + p.cols - 1) / p.cols : UINT64_MAX / p.cols + 1;
      faults.add(bad, QEL_INVALID_ARGUMENT);
      break;
    // This case overflows the size of x, batch x cols, and the next one that of y, batch x rows.
    // Each rounds up so that the product is not below the limit.
    case 7: p.batch = (kLimit + p.cols - 1) / p.cols; faults.add(bad, QEL_INVALID_ARGUMENT); break;
    case 8: p.batch = (kLimit + p.rows - 1) / p.rows; faults.add(bad, QEL_INVALID_ARGUMENT); break;
    // One byte is enough to misalign two-byte elements; a shift of 2 would leave w valid.
    case 9: p.w = shifted(p.w, 1); faults.add(bad, QEL_INVALID_ARGUMENT); break;
    case 10: p.x = shifted(p.x, in.range(1, 3)); faults.add(bad, QEL_INVALID_ARGUMENT); break;
    default: p.y = shifted(p.y, in.range(1, 3)); faults.add(bad, QEL_INVALID_ARGUMENT); break;
  }
}

// Status 0: every output written, and the sampled ones as the reference has them.
void check_product(Input& in, const Product& p, const char* what) {
  // Every output is checked for having been written, but only the sampled ones are recomputed.
  // Call this only for a product without a fault, since its sizes and pointers are used as they
  // stand.
  fuzz::expect_written(p.y, p.y_count, what);
  std::vector<float> row(p.cols);
  // Each sample is a pair of batch entry b and row n. With 3 rows, entry 2 and row 1 meet at y[2 *
  // 3 + 1], which is y[7].
  for (const auto [b, n] : fuzz::product_samples(in, p.rows, p.batch)) {
    for (uint64_t k = 0; k < p.cols; ++k) row[k] = ref::bf16_to_f32(p.w[n * p.cols + k]);
    const float want = ref::lane_dot(row.data(), p.x + b * p.cols, p.cols);
    fuzz::expect_same(&p.y[b * p.rows + n], &want, 1, what);
  }
}

void fuzz_rows(Input& in) {
  Product p = make_product(in, 70, 1100, 10);
  // Saved before maybe_fault, which may null or shift p.y.
  const float* y_alloc = p.y;
  Faults faults;
  maybe_fault(in, p, 0, faults);
  uint64_t threads = in.threads();
  // Drawn independently of the product's fault, so one call can carry both. The expected status
  // then depends on which of them faults.expected() ranks first.
  if (in.one_in(8)) {
    threads = in.bad_threads();
    faults.add(Faults::kThreads, QEL_INVALID_ARGUMENT);
  }
  const int32_t status = qel_gemv_bf16_rows(p.w, p.rows, p.cols, p.x, p.batch, p.y, threads);
  if (faults.any()) {
    fuzz::expect_status(status, faults.expected(), "bf16 rows with a fault");
    if (!fuzz::untouched(y_alloc, p.y_count)) fuzz::fail("bf16 rows: output written on failure");
    return;
  }
  fuzz::expect_status(status, QEL_OK, "bf16 rows");
  check_product(in, p, "bf16 rows");
}

// Nine products of 2^61 - 1 rows each: the row total wraps at the ninth,
// which must be refused before anything is read.
void fuzz_group_row_total(Input& in) {
  // Eight products add up to 2^64 - 8 rows, which still fits; the ninth takes the sum past 2^64
  // and it wraps to 2^61 - 9. At least nine are therefore needed.
  const uint64_t count = in.range(9, 12);
  // One element per buffer is enough because the call must be refused before it reads any data.
  // The pointers are still real and aligned, so no pointer fault can hide the row total.
  auto* w = fuzz::take<uint16_t>(1, Place::kEnd);
  auto* x = fuzz::take<float>(1, Place::kEnd);
  auto* y = fuzz::take<float>(1, Place::kEnd);
  fuzz::set_canary(y, 1);
  auto* ws = fuzz::take<const uint16_t*>(count, Place::kEnd);
  auto* rows = fuzz::take<uint64_t>(count, Place::kEnd);
  auto* cols = fuzz::take<uint64_t>(count, Place::kEnd);
  auto* xs = fuzz::take<const float*>(count, Place::kEnd);
  auto* batch = fuzz::take<uint64_t>(count, Place::kEnd);
  auto* ys = fuzz::take<float*>(count, Place::kEnd);
  for (uint64_t j = 0; j < count; ++j) {
    // Each product alone passes the size limit, as 2^61 - 1 rows of one column stay one below it.
    // Sharing a single y is fine here because nothing may be written.
    ws[j] = w, rows[j] = kLimit - 1, cols[j] = 1, xs[j] = x, batch[j] = 1, ys[j] = y;
  }
  const int32_t status = qel_gemv_bf16_group(count, ws, rows, cols, xs, batch, ys, in.threads());
  fuzz::expect_status(status, QEL_INVALID_ARGUMENT, "bf16 group whose rows add up past 2^64");
  if (!fuzz::untouched(y, 1)) fuzz::fail("bf16 group: output written on failure");
}

void fuzz_group(Input& in) {
  if (in.one_in(16)) return fuzz_group_row_total(in);
  const uint64_t count = in.range(1, 8);
  std::vector<Product> products;
  std::vector<float*> y_alloc;
  Faults faults;
  for (uint64_t j = 0; j < count; ++j) {
    // The first product has no predecessor, and back() on an empty vector is undefined. The copy
    // keeps w, rows and cols but gets its own x, batch and y, so matrices are shared while outputs
    // never overlap.
    if (j > 0 && in.one_in(4)) {  // shares the previous product's matrix
      Product p = products.back();
      p.batch = in.range(1, 9);
      auto* x = fuzz::take<float>(p.batch * p.cols, in.place());
      fuzz::fill_floats(in, x, p.batch * p.cols);
      fuzz::seal(x, p.batch * p.cols * 4);
      p.x = x;
      p.y_count = p.batch * p.rows;
      p.y = fuzz::take<float>(p.y_count, in.place());
      fuzz::set_canary(p.y, p.y_count);
      products.push_back(p);
    } else {
      products.push_back(make_product(in, 40, 600, 9));
    }
    y_alloc.push_back(products.back().y);
  }
  // Faults go in only once all products exist. Otherwise a product sharing its predecessor's
  // matrix could inherit a null pointer or a zero size, and its buffers would be allocated from
  // broken sizes.
  for (uint64_t j = 0; j < count; ++j) maybe_fault(in, products[j], j, faults);

  const Place where = in.place();
  auto* ws = fuzz::take<const uint16_t*>(count, where);
  auto* rows = fuzz::take<uint64_t>(count, where);
  auto* cols = fuzz::take<uint64_t>(count, where);
  auto* xs = fuzz::take<const float*>(count, where);
  auto* batch = fuzz::take<uint64_t>(count, where);
  auto* ys = fuzz::take<float*>(count, where);
  for (uint64_t j = 0; j < count; ++j) {
    const Product& p = products[j];
    ws[j] = p.w, rows[j] = p.rows, cols[j] = p.cols, xs[j] = p.x, batch[j] = p.batch, ys[j] = p.y;
  }
  for (void* a : {static_cast<void*>(ws), static_cast<void*>(rows), static_cast<void*>(cols),
                  static_cast<void*>(xs), static_cast<void*>(batch), static_cast<void*>(ys)}) {
    // All six arrays hold eight-byte elements, either uint64_t or pointers on a 64-bit target.
    fuzz::seal(a, count * 8);
  }
  // Separate variables for what is passed, so that a fault can null an array or zero the count
  // while the real arrays and count stay usable for the checks.
  const uint16_t* const* a_ws = ws;
  const uint64_t *a_rows = rows, *a_cols = cols, *a_batch = batch;
  const float* const* a_xs = xs;
  float* const* a_ys = ys;
  uint64_t a_count = count;
  if (in.one_in(8)) {
    switch (in.range(0, 6)) {
      case 0: a_ws = nullptr; break;
      case 1: a_rows = nullptr; break;
      case 2: a_cols = nullptr; break;
      case 3: a_xs = nullptr; break;
      case 4: a_batch = nullptr; break;
      case 5: a_ys = nullptr; break;
      default: a_count = 0; break;
    }
    // A zero count is an invalid argument and not a null pointer, so it is recorded under its own
    // rank. Product faults may already be recorded here, and expected() has to rank this one
    // against them.
    if (a_count == 0) {
      faults.add(Faults::kArrays + 1, QEL_INVALID_ARGUMENT);
    } else {
      faults.add(Faults::kArrays, QEL_NULL_POINTER);
    }
  }
  uint64_t threads = in.threads();
  if (in.one_in(8)) {
    threads = in.bad_threads();
    faults.add(Faults::kThreads, QEL_INVALID_ARGUMENT);
  }

  const int32_t status =
      qel_gemv_bf16_group(a_count, a_ws, a_rows, a_cols, a_xs, a_batch, a_ys, threads);
  if (faults.any()) {
    fuzz::expect_status(status, faults.expected(), "bf16 group with a fault");
    // A fault in one product must keep the whole group from writing, so all outputs are checked.
    // The loop uses count because a_count may have been set to 0.
    for (uint64_t j = 0; j < count; ++j) {
      if (!fuzz::untouched(y_alloc[j], products[j].y_count)) {
        fuzz::fail("bf16 group: output of product %lu written on failure",
                   static_cast<unsigned long>(j));
      }
    }
    return;
  }
  fuzz::expect_status(status, QEL_OK, "bf16 group");
  // With no fault recorded, the products still hold their original pointers and sizes.
  for (const Product& p : products) check_product(in, p, "bf16 group");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::begin_run();
  Input in(data, size);
  // The first flag picks the entry point to test; the rest of the input is read by the chosen
  // function.
  if (in.flag()) {
    fuzz_rows(in);
  } else {
    fuzz_group(in);
  }
  return 0;
}
