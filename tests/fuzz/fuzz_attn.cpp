// qel_attn_decode_f32 and qel_attn_decode_bf16 under fuzzed head layouts,
// cache strides (with poisoned gaps between heads), values, scales, thread
// counts and argument faults. A successful call is held against the plain
// reference at the level and resolved thread count of this process.
#include <cmath>
#include <limits>
#include <vector>

#include "attn_reference.h"
#include "harness.h"
#include "process_level.h"
#include "qel_native.h"
#include "reference.h"

namespace {

using fuzz::Faults;
using fuzz::Input;

constexpr uint64_t kCacheElements = 40000;  // per cache, bounded for speed
// Element counts that reach this value are expected to be refused. The cases below build such
// counts by dividing and rounding up, so the product lands on the limit or just past it.
constexpr uint64_t kLimit = uint64_t{1} << 61;

// The shift goes through an integer so that it counts bytes, not elements. Moving a float pointer
// by 1 to 3 bytes always breaks its four-byte alignment.
template <class T>
T* shifted(T* p, uintptr_t bytes) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) + bytes);
}

// One set of call arguments for both entry points. The caches are untyped here because the bf16
// flag decides whether they hold uint16_t or float, and each use casts them accordingly.
struct Args {
  const float* q;
  const void* k;
  const void* v;
  uint64_t n_pos, n_heads, n_kv_heads, head_dim, k_stride, v_stride;
  float scale;
  float* out;
  uint64_t threads;
};

// A cache of n_kv heads at `stride` elements apart, exactly as long as its
// last head needs; the gaps between heads hold NaN, which no read may reach.
template <class T>
T* make_cache(Input& in, uint64_t n_kv, uint64_t stride, uint64_t per_head) {
  // The last head has no gap after it, so a read past its end leaves the buffer. With 2 heads, a
  // stride of 10 and 8 elements per head the count is 18, and elements 8 and 9 are the gap. Needs
  // n_kv of at least 1 and a stride no shorter than per_head.
  const uint64_t count = (n_kv - 1) * stride + per_head;
  T* c = fuzz::take<T>(count, in.place());
  if constexpr (sizeof(T) == 2) {
    fuzz::fill_bf16(in, c, count);
  } else {
    fuzz::fill_floats(in, c, count);
  }
  // Stops before the last head, since a gap written after that one would run past the allocation.
  for (uint64_t g = 0; g + 1 < n_kv; ++g) {
    for (uint64_t i = per_head; i < stride; ++i) {
      if constexpr (sizeof(T) == 2) {
        // The bf16 bit pattern of a quiet NaN: all exponent bits and the top mantissa bit are set.
        c[g * stride + i] = 0x7FC0;
      } else {
        c[g * stride + i] = std::numeric_limits<float>::quiet_NaN();
      }
    }
  }
  fuzz::seal(c, count * sizeof(T));
  return c;
}

// Converts the whole cache, gaps included, so the reference can index the float copy with the same
// strides as the call under test.
std::vector<float> widened(const void* cache, bool bf16, uint64_t count) {
  std::vector<float> f(count);
  for (uint64_t i = 0; i < count; ++i) {
    f[i] = bf16 ? ref::bf16_to_f32(static_cast<const uint16_t*>(cache)[i])
                : static_cast<const float*>(cache)[i];
  }
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::begin_run();
  Input in(data, size);
  const bool bf16 = in.flag();
  Args a;
  a.n_kv_heads = in.size(1, 4, {1, 2});
  // Drawing a group size instead of a head count keeps n_heads a multiple of n_kv_heads, which the
  // call requires. The multiple is broken on purpose only in case 8.
  const uint64_t group = in.size(1, 5, {1, 2, 4, 5});
  a.n_heads = a.n_kv_heads * group;
  a.head_dim = in.size(1, 80, {1, 2, 7, 8, 15, 16, 17, 31, 32, 33, 64, 65, 80});
  // The cap on positions shrinks as heads get wider: 40000 for one head of width 1, but 125 for
  // four heads of width 80.
  a.n_pos = in.size(1, std::max<uint64_t>(1, kCacheElements / (a.n_kv_heads * a.head_dim)),
                    {1, 2, 63, 64, 65, 127, 128, 129, 200});
  const uint64_t per_head = a.n_pos * a.head_dim;
  // Heads lie either back to back or 1 to 40 elements apart. The key and value strides are drawn
  // separately, so code that used one in place of the other would be caught.
  a.k_stride = per_head + (in.flag() ? 0 : in.range(1, 40));
  a.v_stride = per_head + (in.flag() ? 0 : in.range(1, 40));

  auto* q = fuzz::take<float>(a.n_heads * a.head_dim, in.place());
  fuzz::fill_floats(in, q, a.n_heads * a.head_dim);
  fuzz::seal(q, a.n_heads * a.head_dim * 4);
  a.q = q;
  if (bf16) {
    a.k = make_cache<uint16_t>(in, a.n_kv_heads, a.k_stride, per_head);
    a.v = make_cache<uint16_t>(in, a.n_kv_heads, a.v_stride, per_head);
  } else {
    a.k = make_cache<float>(in, a.n_kv_heads, a.k_stride, per_head);
    a.v = make_cache<float>(in, a.n_kv_heads, a.v_stride, per_head);
  }
  const uint64_t out_count = a.n_heads * a.head_dim;
  // This pointer is kept apart from a.out, which a fault may null or shift. The checks after the
  // call need the real buffer.
  float* const out = fuzz::take<float>(out_count, in.place());
  fuzz::set_canary(out, out_count);
  a.out = out;
  // Either the usual attention scale, for example 0.125 for a head_dim of 64, or some other finite
  // value. Non-finite scales are left to case 9, where they must be refused.
  a.scale = in.flag() ? 1.0f / std::sqrt(static_cast<float>(a.head_dim)) : in.finite_float();
  a.threads = in.threads();
  const Args valid = a;

  Faults faults;
  const auto null = Faults::product(0, true), bad = Faults::product(0, false);
  // One switch injects at most one fault per run, so the expected status is that of the chosen
  // case. The buffers keep their true sizes; only the arguments describing them change.
  if (in.flag()) {
    switch (in.range(0, 18)) {
      case 0: a.q = nullptr; faults.add(null, QEL_NULL_POINTER); break;
      case 1: a.k = nullptr; faults.add(null, QEL_NULL_POINTER); break;
      case 2: a.v = nullptr; faults.add(null, QEL_NULL_POINTER); break;
      case 3: a.out = nullptr; faults.add(null, QEL_NULL_POINTER); break;
      case 4: a.n_pos = 0; faults.add(bad, QEL_INVALID_ARGUMENT); break;
      case 5: a.n_heads = 0; faults.add(bad, QEL_INVALID_ARGUMENT); break;
      case 6: a.n_kv_heads = 0; faults.add(bad, QEL_INVALID_ARGUMENT); break;
      case 7: a.head_dim = 0; faults.add(bad, QEL_INVALID_ARGUMENT); break;
      // The new count exceeds n_heads, so the division leaves n_heads itself as a nonzero
      // remainder. With 4 query heads it becomes 5, 6 or 7.
      case 8:  // query heads not a multiple of the key/value heads
        a.n_kv_heads = a.n_heads + in.range(1, 3);
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      case 9:
        a.scale = in.pick<float>({INFINITY, -INFINITY, NAN});
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      case 10: a.q = shifted(a.q, in.range(1, 3)); faults.add(bad, QEL_INVALID_ARGUMENT); break;
      case 11:
        // A bf16 element needs only two-byte alignment, so a shift of 2 would still be valid and 1
        // is the offset to use. A float pointer is misaligned by any of 1 to 3.
        a.k = shifted(a.k, bf16 ? 1 : in.range(1, 3));
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      case 12:
        a.v = shifted(a.v, bf16 ? 1 : in.range(1, 3));
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      case 13: a.out = shifted(a.out, in.range(1, 3)); faults.add(bad, QEL_INVALID_ARGUMENT); break;
      // Neighbouring heads would overlap by one element. The stride is expected to be refused even
      // with a single key/value head, where it would never be used to step.
      case 14:  // a head stride shorter than a head
        (in.flag() ? a.k_stride : a.v_stride) = per_head - 1;
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      case 15:  // n_pos x head_dim wrapping, or heads x head_dim at 2^61
        if (in.flag()) {
          // The smallest n_pos whose product with head_dim reaches 2^64. For a head_dim of 80 the
          // product wraps to 64, which looks like a small, plausible size. For a head_dim of 1 the
          // sum itself wraps and n_pos becomes 0, which is refused as well.
          a.n_pos = UINT64_MAX / a.head_dim + 1;
        } else {
          // Both divisions round up, and the result is still a multiple of n_kv_heads, so the size
          // alone is at fault. With 4 key/value heads of width 64, per_kv is 2^59 and n_heads
          // 2^55, which gives exactly 2^61 elements.
          const uint64_t per_kv = (kLimit + a.n_kv_heads - 1) / a.n_kv_heads;
          a.n_heads = a.n_kv_heads * ((per_kv + a.head_dim - 1) / a.head_dim);
        }
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      // Rounding up keeps the product from falling short of the limit: 3 heads give a total of
      // 2^61 + 1, while 1, 2 or 4 heads give exactly 2^61.
      case 16:  // key/value heads x stride at 2^61
        (in.flag() ? a.k_stride : a.v_stride) = (kLimit + a.n_kv_heads - 1) / a.n_kv_heads;
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      case 17:  // head_dim + 2 wrapping
        // Adding 2 turns UINT64_MAX into 1 and UINT64_MAX - 1 into 0, while UINT64_MAX - 2 lands
        // on UINT64_MAX, the last sum that does not wrap. All three widths must be refused.
        a.head_dim = UINT64_MAX - in.range(0, 2);
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      default:
        a.threads = in.bad_threads();
        faults.add(Faults::kThreads, QEL_INVALID_ARGUMENT);
        break;
    }
  }

  const int32_t status =
      bf16 ? qel_attn_decode_bf16(a.q, static_cast<const uint16_t*>(a.k),
                                  static_cast<const uint16_t*>(a.v), a.n_pos, a.n_heads,
                                  a.n_kv_heads, a.head_dim, a.k_stride, a.v_stride, a.scale,
                                  a.out, a.threads)
           : qel_attn_decode_f32(a.q, static_cast<const float*>(a.k),
                                 static_cast<const float*>(a.v), a.n_pos, a.n_heads,
                                 a.n_kv_heads, a.head_dim, a.k_stride, a.v_stride, a.scale, a.out,
                                 a.threads);
  const char* what = bf16 ? "attention bf16" : "attention f32";
  if (faults.any()) {
    fuzz::expect_status(status, faults.expected(), what);
    if (!fuzz::untouched(out, out_count)) fuzz::fail("%s: output written on failure", what);
    return 0;
  }
  fuzz::expect_status(status, QEL_OK, what);
  fuzz::expect_written(out, out_count, what);

  const Args& v = valid;
  // Must match the count in make_cache, because widened reads that many elements from the buffer.
  const uint64_t k_count = (v.n_kv_heads - 1) * v.k_stride + per_head;
  const uint64_t v_count = (v.n_kv_heads - 1) * v.v_stride + per_head;
  const std::vector<float> kf = widened(v.k, bf16, k_count), vf = widened(v.v, bf16, v_count);
  std::vector<float> want(out_count);
  // Zero threads is a valid request for the default count. It is resolved here because the
  // reference is given the actual number.
  const uint64_t resolved = v.threads == 0 ? ref::default_threads() : v.threads;
  ref::attn_decode(ref::process_level(), resolved, v.q, kf.data(), vf.data(), v.n_pos,
                   v.n_heads, v.n_kv_heads, v.head_dim, v.k_stride, v.v_stride, v.scale,
                   want.data());
  fuzz::expect_same(out, want.data(), out_count, what);
  return 0;
}
