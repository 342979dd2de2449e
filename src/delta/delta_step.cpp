// qel_delta_step: one token step of a gated delta-rule layer, one job per key
// head.
#include "delta/kernels/delta.h"
#include "frame/checks.h"
#include "frame/guard.h"
#include "frame/status.h"
#include "isa/dispatch.h"
#include "pool/parallel.h"
#include "qel_native.h"

using namespace qel;

namespace {

// 2^63 does not fit a signed 64-bit integer, hence the 128-bit type. It bounds k_heads * key_dim,
// which is later doubled because queries and keys take equal shares of the channels.
constexpr unsigned __int128 kBelow2To63 = static_cast<unsigned __int128>(1) << 63;

// The size and alignment checks after the pointer tests, in their fixed
// order; kOk when the sizes describe a consistent layer.
int32_t check_sizes(const float* const* pointers, size_t pointer_count, const float* qkv,
                    uint64_t conv_dim, uint64_t kernel, uint64_t k_heads, uint64_t v_heads,
                    uint64_t key_dim, uint64_t value_dim, float eps) {
  // Goes first because k_heads is a divisor further down and value_dim divides the mean square in
  // the kernels.
  if (conv_dim == 0 || kernel == 0 || k_heads == 0 || v_heads == 0 || key_dim == 0 ||
      value_dim == 0) {
    return kInvalidArgument;
  }
  // The kernels keep one head's query, key and per-column sums in stack arrays of kMaxHeadDim
  // floats, so a width of 256 still fits and 257 would overrun them.
  if (misaligned4(qkv) || key_dim > kMaxHeadDim || value_dim > kMaxHeadDim) {
    return kInvalidArgument;
  }
  for (size_t i = 0; i < pointer_count; ++i) {
    if (pointers[i] != nullptr && misaligned4(pointers[i])) return kInvalidArgument;
  }
  // Each job takes v_heads / k_heads value heads. With 2 key heads and 5 value heads the jobs
  // would cover heads 0 to 3 and leave head 4 uncomputed. Fewer value heads than key heads fail
  // here too.
  if (v_heads % k_heads != 0) return kInvalidArgument;
  if (product_too_large(k_heads, key_dim, kBelow2To63) || product_overflows(v_heads, value_dim)) {
    return kInvalidArgument;
  }
  if (!(eps >= 0.0f)) return kInvalidArgument;  // negative or NaN; +inf is accepted
  // Summed in 128 bits so that an oversized layout cannot wrap round to match conv_dim. For
  // example, 2 key heads of 8 and 4 value heads of 16 need 2 * 16 + 64 = 96 channels.
  const unsigned __int128 channels = 2 * (static_cast<unsigned __int128>(k_heads) * key_dim) +
                                     static_cast<unsigned __int128>(v_heads) * value_dim;
  if (channels != conv_dim) return kInvalidArgument;
  // v_heads * value_dim is a plain 64-bit product here, which relies on the overflow test above
  // having passed.
  if (product_too_large(conv_dim, kernel) || product_too_large(v_heads * value_dim, key_dim)) {
    return kInvalidArgument;
  }
  return kOk;
}

}  // namespace

extern "C" QEL_API int32_t qel_delta_step(float* qkv, float* conv_state,
                                          const float* conv_weight, const float* conv_bias,
                                          uint64_t conv_dim, uint64_t kernel, const float* gate,
                                          const float* dt, const float* beta_logit,
                                          const float* a_log, const float* dt_bias, float* state,
                                          uint64_t k_heads, uint64_t v_heads, uint64_t key_dim,
                                          uint64_t value_dim, const float* norm_weight, float eps,
                                          float* out, uint64_t threads) {
  return guarded([&]() -> int32_t {
    // conv_bias is left out because null is a valid value for it, meaning zero bias.
    if (qkv == nullptr || conv_state == nullptr || conv_weight == nullptr || gate == nullptr ||
        dt == nullptr || beta_logit == nullptr || a_log == nullptr || dt_bias == nullptr ||
        state == nullptr || norm_weight == nullptr || out == nullptr) {
      return kNullPointer;
    }
    const float* const others[] = {conv_state, conv_weight, conv_bias, gate,        dt, beta_logit,
                                   a_log,      dt_bias,     state,     norm_weight, out};
    if (const int32_t status = check_sizes(others, sizeof others / sizeof others[0], qkv, conv_dim,
                                           kernel, k_heads, v_heads, key_dim, value_dim, eps);
        status != kOk) {
      return status;
    }
    const DeltaJob job =
        by_level<DeltaJob>(isa_level(), avx512::delta_job, avx2::delta_job, portable::delta_job);
    uint64_t t;
    // The last check before any work: a call rejected up to here has changed none of the caller's
    // buffers.
    if (!resolve_threads(threads, &t)) return kInvalidArgument;

    // qkv is overwritten with the convolved, activated channels.
    const bool serial = t < 2 || k_heads == 1;
    // conv_dim is not carried along, since the jobs derive their channel offsets from the head
    // counts and widths.
    DeltaStep step{};
    step.qkv = qkv;
    step.conv_state = conv_state;
    step.conv_weight = conv_weight;
    step.conv_bias = conv_bias;
    step.kernel = kernel;
    step.gate = gate;
    step.dt = dt;
    step.beta_logit = beta_logit;
    step.a_log = a_log;
    step.dt_bias = dt_bias;
    step.state = state;
    step.k_heads = k_heads;
    step.v_heads = v_heads;
    step.key_dim = key_dim;
    step.value_dim = value_dim;
    step.norm_weight = norm_weight;
    step.eps = eps;
    step.out = out;
    step.jobs_in_order = serial;
    if (serial) {
      for (uint64_t i = 0; i < k_heads; ++i) job(step, i);
    } else {
      // Jobs can share one step without locking because each writes only its own channels,
      // windows, state matrices and output rows.
      parallel_for(t, k_heads, [&](uint64_t i) { job(step, i); });
    }
    return kOk;
  });
}
