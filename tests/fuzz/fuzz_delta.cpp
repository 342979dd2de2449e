// qel_delta_step under fuzzed head layouts, widths (up to the 256 limit),
// convolution lengths, values, eps, an optional bias, thread counts and
// argument faults. A successful call must update qkv, the convolution
// window, the state and the output exactly as the plain reference does; a
// refused one must leave all four as they were.
#include <cmath>
#include <cstring>
#include <vector>

#include "delta_reference.h"
#include "harness.h"
#include "qel_native.h"

namespace {

using fuzz::Faults;
using fuzz::Input;

constexpr uint64_t kStateElements = 65536;  // bounded for speed

template <class T>
T* shifted(T* p, uintptr_t bytes) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) + bytes);
}

// For buffers that the step only reads. The ones it updates are allocated separately below and are
// not sealed, since the call has to write to them.
float* input(Input& in, uint64_t count) {
  float* p = fuzz::take<float>(count, in.place());
  fuzz::fill_floats(in, p, count);
  fuzz::seal(p, count * 4);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::begin_run();
  Input in(data, size);
  // Value-initialised, so every field starts as zero or null before being set.
  ref::DeltaArgs a{};
  a.key_dim = in.size(1, 256, {1, 3, 7, 8, 9, 16, 17, 64, 128, 256});
  a.value_dim = in.size(1, 256, {1, 3, 7, 8, 9, 16, 17, 64, 128, 256});
  // The number of value heads that fit the state bound. Widths of 256 x 256 leave room for one,
  // and 128 x 64 for eight.
  const uint64_t heads_room = std::max<uint64_t>(1, kStateElements / (a.key_dim * a.value_dim));
  a.k_heads = in.size(1, std::min<uint64_t>(4, heads_room), {1, 2});
  // Drawn as a multiple of k_heads, as the call requires, and kept within heads_room. With room
  // for 8 and 4 key heads the factor is at most 2, so there are at most 8 value heads.
  a.v_heads = a.k_heads * in.size(1, std::max<uint64_t>(1, std::min<uint64_t>(3, heads_room / a.k_heads)), {1, 2});
  a.kernel = in.size(1, 6, {1, 2, 4});
  // The call expects exactly this sum. One key head of width 8 and two value heads of width 16
  // give 2 * 8 + 32 = 48.
  a.conv_dim = 2 * a.k_heads * a.key_dim + a.v_heads * a.value_dim;
  const uint64_t cd = a.conv_dim, hv = a.v_heads * a.value_dim;
  const uint64_t state_count = a.v_heads * a.key_dim * a.value_dim;

  // The updated buffers, and copies of what they held.
  float* qkv = fuzz::take<float>(cd, in.place());
  fuzz::fill_floats(in, qkv, cd);
  float* conv_state = fuzz::take<float>(cd * a.kernel, in.place());
  fuzz::fill_floats(in, conv_state, cd * a.kernel);
  float* state = fuzz::take<float>(state_count, in.place());
  fuzz::fill_floats(in, state, state_count);
  float* out = fuzz::take<float>(hv, in.place());
  fuzz::set_canary(out, hv);
  // Taken before the call and used in two ways: to show that a refused call changed nothing, and
  // as the reference's starting point after a successful one.
  const std::vector<float> qkv0(qkv, qkv + cd), conv0(conv_state, conv_state + cd * a.kernel),
      state0(state, state + state_count);

  a.qkv = qkv;
  a.conv_state = conv_state;
  a.state = state;
  a.out = out;
  a.conv_weight = input(in, cd * a.kernel);
  // A null bias is a valid choice, not a fault. That is why conv_bias is missing from the list of
  // inputs that may be nulled below.
  a.conv_bias = in.flag() ? nullptr : input(in, cd);
  a.gate = input(in, hv);
  a.dt = input(in, a.v_heads);
  a.beta_logit = input(in, a.v_heads);
  a.a_log = input(in, a.v_heads);
  a.dt_bias = input(in, a.v_heads);
  a.norm_weight = input(in, a.value_dim);
  // Zero, a subnormal and infinity all count as valid here. Only negative values and NaN are
  // refused, as in case 9.
  a.eps = in.pick<float>({0.0f, 1e-6f, 1e-5f, 1.0f, 1e-45f, 3.4e38f, INFINITY});
  uint64_t threads = in.threads();
  const ref::DeltaArgs valid = a;

  Faults faults;
  const auto null = Faults::product(0, true), bad = Faults::product(0, false);
  if (in.flag()) {
    // Pointers to the fields of a, so that one draw picks which argument to damage. The local
    // buffer pointers and the copy in valid stay intact for the checks.
    const float** inputs[] = {&a.conv_weight, &a.gate, &a.dt, &a.beta_logit,
                                    &a.a_log, &a.dt_bias, &a.norm_weight};
    float** updated[] = {&a.qkv, &a.conv_state, &a.state, &a.out};
    uint64_t* sizes[] = {&a.conv_dim, &a.kernel, &a.k_heads, &a.v_heads, &a.key_dim,
                         &a.value_dim};
    switch (in.range(0, 11)) {
      case 0: *updated[in.range(0, 3)] = nullptr; faults.add(null, QEL_NULL_POINTER); break;
      case 1:
        *inputs[in.range(0, 6)] = nullptr;
        faults.add(null, QEL_NULL_POINTER);
        break;
      case 2: *sizes[in.range(0, 5)] = 0; faults.add(bad, QEL_INVALID_ARGUMENT); break;
      case 3: {
        float** p = updated[in.range(0, 3)];
        *p = shifted(*p, in.range(1, 3));
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      }
      case 4: {
        const float** p = inputs[in.range(0, 6)];
        *p = shifted(*p, in.range(1, 3));
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      }
      case 5:
        // With no bias there is nothing to misalign. No fault is recorded, so the call is expected
        // to succeed.
        if (a.conv_bias == nullptr) break;
        a.conv_bias = shifted(a.conv_bias, in.range(1, 3));
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      // conv_dim is not recomputed, so it no longer matches the widths either; both errors give
      // the same status.
      case 6:  // wider than the 256 the scratch holds
        (in.flag() ? a.key_dim : a.value_dim) = 257 + in.range(0, 1);
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      case 7:  // value heads not a multiple of the key heads
        if (in.flag()) {
          // More key heads than value heads always leaves a remainder.
          a.k_heads = a.v_heads + in.range(1, 2);
        } else {
          // Adding one to a multiple of k_heads leaves a remainder of 1, for example 5 value heads
          // over 2 key heads. With one key head every count is a multiple, so the arguments stay
          // valid and the case ends before a fault is recorded.
          a.v_heads = a.v_heads + (a.k_heads == 1 ? 0 : 1);
          if (a.k_heads == 1) break;
        }
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      case 8:  // conv_dim off by one
        // The smallest valid conv_dim is 3, so subtracting one never gives zero and this stays
        // apart from the zero sizes of case 2.
        a.conv_dim = in.flag() ? a.conv_dim + 1 : a.conv_dim - 1;
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      case 9:
        a.eps = in.pick<float>({-1e-6f, -INFINITY, NAN, -NAN, -1e-45f});
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      case 10:  // head counts whose products wrap
        // Equal head counts satisfy the multiple rule, leaving only the overflow. For a key_dim of
        // 256 each count is 2^55 + 1, and 2 * k_heads * key_dim wraps to 512.
        a.k_heads = a.v_heads = (uint64_t{1} << 63) / a.key_dim + 1;
        faults.add(bad, QEL_INVALID_ARGUMENT);
        break;
      default:
        threads = in.bad_threads();
        faults.add(Faults::kThreads, QEL_INVALID_ARGUMENT);
        break;
    }
  }

  const int32_t status = qel_delta_step(
      a.qkv, a.conv_state, a.conv_weight, a.conv_bias, a.conv_dim, a.kernel, a.gate, a.dt,
      a.beta_logit, a.a_log, a.dt_bias, a.state, a.k_heads, a.v_heads, a.key_dim, a.value_dim,
      a.norm_weight, a.eps, a.out, threads);
  if (faults.any()) {
    fuzz::expect_status(status, faults.expected(), "delta step with a fault");
    if (!fuzz::untouched(out, hv)) fuzz::fail("delta step: output written on failure");
    // Compares bits rather than float values, so an unchanged NaN counts as equal and a change in
    // the sign of zero is noticed. The size comes from valid.kernel because a fault may have set
    // a.kernel to 0.
    if (std::memcmp(qkv, qkv0.data(), cd * 4) != 0 ||
        std::memcmp(conv_state, conv0.data(), cd * valid.kernel * 4) != 0 ||
        std::memcmp(state, state0.data(), state_count * 4) != 0) {
      fuzz::fail("delta step: qkv, window or state changed on failure");
    }
    return 0;
  }
  fuzz::expect_status(status, QEL_OK, "delta step");
  fuzz::expect_written(out, hv, "delta step");

  std::vector<float> r_qkv = qkv0, r_conv = conv0, r_state = state0, r_out(hv);
  // The reference shares the read-only inputs but gets its own four updated buffers; otherwise it
  // would overwrite the results being checked.
  ref::DeltaArgs r = valid;
  r.qkv = r_qkv.data();
  r.conv_state = r_conv.data();
  r.state = r_state.data();
  r.out = r_out.data();
  // Takes no thread count, so the call must give the same result however many threads it was asked
  // to use.
  ref::delta_step(r);
  fuzz::expect_same(qkv, r_qkv.data(), cd, "delta step: qkv");
  fuzz::expect_same(conv_state, r_conv.data(), cd * valid.kernel, "delta step: window");
  fuzz::expect_same(state, r_state.data(), state_count, "delta step: state");
  fuzz::expect_same(out, r_out.data(), hv, "delta step: out");
  return 0;
}
