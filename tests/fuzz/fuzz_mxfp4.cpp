// The four MXFP4 product exports (native and ggml layout, one matrix or a
// group) under fuzzed shapes, codes, scale bytes, inputs, thread counts,
// group descriptors and argument faults.
#include <vector>

#include "harness.h"
#include "mxfp4_reference.h"
#include "qel_native.h"
#include "reference.h"

namespace {

using fuzz::Faults;
using fuzz::Input;
using fuzz::Place;

constexpr uint64_t kWork = 200000;  // rows x cols x batch of one product, bounded for speed
// The case where a product of two dimensions reaches this value is expected to be refused. 2^61
// floats would take 2^63 bytes.
constexpr uint64_t kLimit = uint64_t{1} << 61;

// Holds the arguments of one product as they will be passed. maybe_fault may overwrite pointers
// and shape, so callers keep the original y pointer separately.
struct Product {
  bool ggml;
  uint64_t rows, cols, batch;
  const uint8_t* w;       // codes (native) or 17-byte blocks (ggml)
  const uint8_t* scales;  // native only
  const float* x;
  float* y;
  // Not touched by maybe_fault, so the output can be checked in full even after rows or batch were
  // changed.
  uint64_t y_count;  // elements of y as allocated
};

// Scale bytes near 1.0, or any byte, with the extremes (2^-127, infinity)
// placed where the fuzzer wants them.
uint8_t scale_byte(fuzz::Random& r, bool any) {
  // 127 stands for 1.0, so the narrow choice, 121 to 133, gives scales from 2^-6 to 2^6.
  return any ? static_cast<uint8_t>(r.next()) : static_cast<uint8_t>(121 + r.below(13));
}

// The stride is 17 for ggml blocks, whose first byte is the scale, and 1 for the separate native
// array. In the ggml case this must run after the codes are filled, or the random fill would
// replace the scales.
void fill_scales(Input& in, uint8_t* p, uint64_t count, uint64_t stride) {
  fuzz::Random r(in.u64());
  const bool any = in.flag();
  for (uint64_t b = 0; b < count; ++b) p[b * stride] = scale_byte(r, any);
  // Up to four later writes, which may hit the same block twice. Count must be at least 1, or
  // count - 1 would wrap.
  for (uint64_t k = in.range(0, 4); k > 0; --k) {
    p[in.range(0, count - 1) * stride] = in.pick<uint8_t>({0, 1, 126, 127, 128, 253, 254, 255});
  }
}

// A byte array placed against either guard page, at any alignment.
uint8_t* take_unaligned(Input& in, uint64_t bytes) {
  const Place where = in.place();
  // Just the start placement is shifted, by 0 to 63 bytes; other placements get shift 0.
  return fuzz::take_bytes(bytes, where, where == Place::kStart ? in.range(0, 63) : 0);
}

// Draws the shape, then allocates and fills arrays to match it, so the result is a valid call.
// Faults are put in later by maybe_fault.
Product make_product(Input& in, bool ggml, uint64_t max_rows, uint64_t max_blocks,
                     uint64_t max_batch) {
  Product p;
  p.ggml = ggml;
  p.cols = 32 * in.size(1, max_blocks, {1, 2, 15, 16, 17, 32, 33});
  p.rows = in.size(1, std::min(max_rows, kWork / p.cols), {1, 2, 3, 4, 5, 6, 7, 8, 9});
  // The batch takes what is left of the work bound: 64 rows of 1120 columns are 71680 weights,
  // which leaves a batch of at most 2. The outer max keeps the upper bound from falling to 0.
  p.batch = in.size(1, std::max<uint64_t>(1, std::min(max_batch, kWork / (p.rows * p.cols))),
                    {1, 2, 7, 8, 9});
  // A block covers 32 weights. 4 rows of 64 columns make 8 blocks: 136 bytes in the ggml layout,
  // or 128 code bytes and 8 scale bytes in the native one.
  const uint64_t blocks = p.rows * p.cols / 32;
  if (ggml) {
    uint8_t* w = take_unaligned(in, 17 * blocks);
    fuzz::fill_bytes(in, w, 17 * blocks);
    fill_scales(in, w, blocks, 17);
    // Sealing comes after the last write to the array, here after the scales.
    fuzz::seal(w, 17 * blocks);
    p.w = w;
    p.scales = nullptr;
  } else {
    uint8_t* w = take_unaligned(in, 16 * blocks);
    fuzz::fill_bytes(in, w, 16 * blocks);
    fuzz::seal(w, 16 * blocks);
    uint8_t* s = take_unaligned(in, blocks);
    fill_scales(in, s, blocks, 1);
    fuzz::seal(s, blocks);
    p.w = w;
    p.scales = s;
  }
  auto* x = fuzz::take<float>(p.batch * p.cols, in.place());
  fuzz::fill_floats(in, x, p.batch * p.cols);
  fuzz::seal(x, p.batch * p.cols * 4);
  p.x = x;
  p.y_count = p.batch * p.rows;
  p.y = fuzz::take<float>(p.y_count, in.place());
  fuzz::set_canary(p.y, p.y_count);
  return p;
}

// Moves the address by bytes, not by elements, which plain pointer arithmetic on T could not do
// for 1 to 3 bytes.
template <class T>
T* shifted(T* p, uintptr_t bytes) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) + bytes);
}

// Puts at most one fault into product j and records the status it calls for. The key carries j and
// whether it is a null pointer, so faults.expected() can choose among faults in several products.
void maybe_fault(Input& in, Product& p, uint64_t j, Faults& faults) {
  if (!in.flag()) return;
  const auto null = Faults::product(j, true), bad = Faults::product(j, false);
  switch (in.range(0, 12)) {
    case 0: p.w = nullptr; faults.add(null, QEL_NULL_POINTER); break;
    case 1: p.x = nullptr; faults.add(null, QEL_NULL_POINTER); break;
    case 2: p.y = nullptr; faults.add(null, QEL_NULL_POINTER); break;
    case 3:
      // The ggml layout has no scales, so this draw leaves the product valid and the call is
      // expected to succeed.
      if (p.ggml) return;
      p.scales = nullptr;
      faults.add(null, QEL_NULL_POINTER);
      break;
    case 4:  // cols not a multiple of 32 (below or above the real width)
      // cols starts as a multiple of 32, so adding 1 to 31 cannot give another multiple.
      p.cols = in.flag() ? in.range(1, 31) : p.cols + in.range(1, 31);
      faults.add(bad, QEL_INVALID_ARGUMENT);
      break;
    case 5: p.rows = 0; faults.add(bad, QEL_INVALID_ARGUMENT); break;
    case 6: p.cols = 0; faults.add(bad, QEL_INVALID_ARGUMENT); break;
    case 7: p.batch = 0; faults.add(bad, QEL_INVALID_ARGUMENT); break;
    case 8:  // rows x cols at 2^61 or wrapping
      // The first form rounds up to the smallest row count that reaches 2^61, for 64 columns 2^55.
      // The second makes the 64-bit product wrap: 2^58 rows of 64 columns come out as 0, so a
      // check on the multiplied value alone would miss it.
      p.rows = in.flag() ? (kLimit + p.cols - 1) / p.cols : UINT64_MAX / p.cols + 1;
      faults.add(bad, QEL_INVALID_ARGUMENT);
      break;
    // Here the size of x, batch x cols, reaches the limit; the next case does the same for the
    // size of y, batch x rows.
    case 9: p.batch = (kLimit + p.cols - 1) / p.cols; faults.add(bad, QEL_INVALID_ARGUMENT); break;
    case 10: p.batch = (kLimit + p.rows - 1) / p.rows; faults.add(bad, QEL_INVALID_ARGUMENT); break;
    // One to three bytes break the 4-byte alignment of a float.
    case 11: p.x = shifted(p.x, in.range(1, 3)); faults.add(bad, QEL_INVALID_ARGUMENT); break;
    default: p.y = shifted(p.y, in.range(1, 3)); faults.add(bad, QEL_INVALID_ARGUMENT); break;
  }
}

// Recomputes sampled outputs from the reference decoder. p must be free of faults, since its
// pointers and shape are used to index the arrays.
void check_product(Input& in, const Product& p, const char* what) {
  fuzz::expect_written(p.y, p.y_count, what);
  std::vector<float> row(p.cols);
  const uint64_t per_row = p.cols / 32;
  // Sampled pairs of input vector b and row n, so that the slow reference does not have to redo
  // the whole product.
  for (const auto [b, n] : fuzz::product_samples(in, p.rows, p.batch)) {
    for (uint64_t i = 0; i < per_row; ++i) {
      if (p.ggml) {
        // Rows follow one another without padding, so block i of row n is block n * per_row + i of
        // the matrix.
        ref::mxfp4_ggml_block(p.w, n * per_row + i, row.data() + 32 * i);
      } else {
        ref::mxfp4_native_block(p.w, p.scales, n * per_row + i, row.data() + 32 * i);
      }
    }
    const float want = ref::lane_dot(row.data(), p.x + b * p.cols, p.cols);
    // Outputs are grouped by input vector: with 3 rows, vector 2 and row 1 land in y[7].
    fuzz::expect_same(&p.y[b * p.rows + n], &want, 1, what);
  }
}

// One call in eight or so gets a refused thread count, recorded under its own key so that it is
// ranked against product faults.
uint64_t call_threads(Input& in, Faults& faults) {
  if (!in.one_in(8)) return in.threads();
  faults.add(Faults::kThreads, QEL_INVALID_ARGUMENT);
  return in.bad_threads();
}

void fuzz_rows(Input& in, bool ggml) {
  Product p = make_product(in, ggml, 64, 35, 10);
  // Saved before maybe_fault, which may null or shift p.y; the check for untouched output needs
  // the real buffer.
  const float* y_alloc = p.y;
  Faults faults;
  maybe_fault(in, p, 0, faults);
  const uint64_t threads = call_threads(in, faults);
  const char* what = ggml ? "mxfp4 ggml rows" : "mxfp4 rows";
  const int32_t status =
      ggml ? qel_gemv_mxfp4_ggml_rows(p.w, p.rows, p.cols, p.x, p.batch, p.y, threads)
           : qel_gemv_mxfp4_rows(p.w, p.scales, p.rows, p.cols, p.x, p.batch, p.y, threads);
  if (faults.any()) {
    fuzz::expect_status(status, faults.expected(), what);
    if (!fuzz::untouched(y_alloc, p.y_count)) fuzz::fail("%s: output written on failure", what);
    return;
  }
  fuzz::expect_status(status, QEL_OK, what);
  check_product(in, p, what);
}

void fuzz_group(Input& in, bool ggml) {
  // The products of a group have separate shapes but share one layout, because each layout has its
  // own export.
  const uint64_t count = in.range(1, 6);
  std::vector<Product> products;
  std::vector<float*> y_alloc;
  for (uint64_t j = 0; j < count; ++j) {
    products.push_back(make_product(in, ggml, 40, 20, 9));
    y_alloc.push_back(products.back().y);
  }
  Faults faults;
  for (uint64_t j = 0; j < count; ++j) maybe_fault(in, products[j], j, faults);

  const Place where = in.place();
  auto* ws = fuzz::take<const uint8_t*>(count, where);
  // Stays null for ggml, which has no scales array; the uses of ss below allow for that.
  auto* ss = ggml ? nullptr : fuzz::take<const uint8_t*>(count, where);
  auto* rows = fuzz::take<uint64_t>(count, where);
  auto* cols = fuzz::take<uint64_t>(count, where);
  auto* xs = fuzz::take<const float*>(count, where);
  auto* batch = fuzz::take<uint64_t>(count, where);
  auto* ys = fuzz::take<float*>(count, where);
  for (uint64_t j = 0; j < count; ++j) {
    // Copied after the faults were put in, so the descriptor arrays carry the faulty values into
    // the call.
    const Product& p = products[j];
    ws[j] = p.w, rows[j] = p.rows, cols[j] = p.cols, xs[j] = p.x, batch[j] = p.batch, ys[j] = p.y;
    if (ss != nullptr) ss[j] = p.scales;
  }
  for (const void* a : {static_cast<const void*>(ws), static_cast<const void*>(ss),
                        static_cast<const void*>(rows), static_cast<const void*>(cols),
                        static_cast<const void*>(xs), static_cast<const void*>(batch),
                        static_cast<const void*>(ys)}) {
    // Eight bytes per entry holds for the pointer arrays and the uint64_t arrays alike on a 64-bit
    // target.
    if (a != nullptr) fuzz::seal(a, count * 8);
  }
  // These copies are what the call receives. A fault replaces one of them and leaves the arrays
  // themselves alone.
  const uint8_t* const* a_ws = ws;
  const uint8_t* const* a_ss = ss;
  const uint64_t *a_rows = rows, *a_cols = cols, *a_batch = batch;
  const float* const* a_xs = xs;
  float* const* a_ys = ys;
  uint64_t a_count = count;
  if (in.one_in(8)) {
    switch (in.range(0, 7)) {
      case 0: a_ws = nullptr; break;
      case 1: a_rows = nullptr; break;
      case 2: a_cols = nullptr; break;
      case 3: a_xs = nullptr; break;
      case 4: a_batch = nullptr; break;
      case 5: a_ys = nullptr; break;
      // For ggml this choice changes nothing, and the test below then records no fault.
      case 6: a_ss = ggml ? a_ss : nullptr; break;
      default: a_count = 0; break;
    }
    // One choice is made per call, so a zero count and a null array do not occur together here.
    // They are recorded under neighbouring keys with different statuses.
    if (a_count == 0) {
      faults.add(Faults::kArrays + 1, QEL_INVALID_ARGUMENT);
    } else if (a_ws == nullptr || a_rows == nullptr || a_cols == nullptr || a_xs == nullptr ||
               a_batch == nullptr || a_ys == nullptr || (!ggml && a_ss == nullptr)) {
      faults.add(Faults::kArrays, QEL_NULL_POINTER);
    }
  }
  const uint64_t threads = call_threads(in, faults);
  const char* what = ggml ? "mxfp4 ggml group" : "mxfp4 group";
  const int32_t status =
      ggml ? qel_gemv_mxfp4_ggml_group(a_count, a_ws, a_rows, a_cols, a_xs, a_batch, a_ys, threads)
           : qel_gemv_mxfp4_group(a_count, a_ws, a_ss, a_rows, a_cols, a_xs, a_batch, a_ys,
                                  threads);
  if (faults.any()) {
    fuzz::expect_status(status, faults.expected(), what);
    // A fault in one product must keep the whole group from writing, so the outputs of the valid
    // products are checked too.
    for (uint64_t j = 0; j < count; ++j) {
      if (!fuzz::untouched(y_alloc[j], products[j].y_count)) {
        fuzz::fail("%s: output of product %lu written on failure", what,
                   static_cast<unsigned long>(j));
      }
    }
    return;
  }
  fuzz::expect_status(status, QEL_OK, what);
  for (const Product& p : products) check_product(in, p, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::begin_run();
  Input in(data, size);
  // The layout and the kind of call are drawn separately, which gives the four exports.
  const bool ggml = in.flag();
  if (in.flag()) {
    fuzz_rows(in, ggml);
  } else {
    fuzz_group(in, ggml);
  }
  return 0;
}
