// One token step of a gated delta-rule layer, cut into jobs by key head, one
// job routine per instruction-set level.
#pragma once

#include <cstdint>

namespace qel {

// The per-job scratch holds 256 floats per array, which bounds both widths.
inline constexpr uint64_t kMaxHeadDim = 256;

// The buffers and sizes of one call, already checked. Channel layout of
// qkv, conv_state and conv_weight: the k_heads * key_dim query channels, the
// k_heads * key_dim key channels, then the v_heads * value_dim value
// channels; a channel's window and taps are `kernel` consecutive floats.
struct DeltaStep {
  float* qkv;         // read, then overwritten with the activated convolution
  float* conv_state;  // updated: slot kernel - 1 is the newest input
  const float* conv_weight;
  const float* conv_bias;  // null: zero bias
  uint64_t kernel;
  const float* gate;  // v_heads x value_dim
  const float* dt;    // the per-value-head scalars
  const float* beta_logit;
  const float* a_log;
  const float* dt_bias;
  float* state;  // v_heads matrices of key_dim rows of value_dim, updated
  uint64_t k_heads, v_heads, key_dim, value_dim;
  const float* norm_weight;  // value_dim, shared by all heads
  float eps;
  float* out;  // v_heads x value_dim
  // The jobs run one after another in key-head order on one thread, so a
  // job may warm the first state matrix of the next one. Workers of a pool
  // take jobs in no fixed order; warming key head i + T on a guess measured
  // slower than warming nothing across jobs.
  bool jobs_in_order;
};

// The whole job of key head `key_head`: the convolution of its query, key and
// value channels, then the recurrence of each value head of its group. It
// touches only those channels, those heads' state matrices and out rows.
// Every level performs the same single-rounding operations in the same order,
// so all give identical bits.
using DeltaJob = void (*)(const DeltaStep&, uint64_t key_head);

namespace avx512 {
void delta_job(const DeltaStep& step, uint64_t key_head);
}
namespace avx2 {
void delta_job(const DeltaStep& step, uint64_t key_head);
}
namespace portable {
void delta_job(const DeltaStep& step, uint64_t key_head);
}

}  // namespace qel
