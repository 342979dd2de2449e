// Every level's delta job against the plain reference, bit for bit, and the
// reference itself against the same step in double precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "delta/kernels/delta.h"
#include "delta_reference.h"
#include "levels.h"
#include "reference.h"

namespace {

using qel::IsaLevel;

// Any level other than the two x86 vector ones falls to the portable job. The tests call the
// result once per key head, as job(step, i).
qel::DeltaJob job_for(IsaLevel level) {
  switch (level) {
    case IsaLevel::kAvx512:
      return qel::avx512::delta_job;
    case IsaLevel::kAvx2:
      return qel::avx2::delta_job;
    default:
      return qel::portable::delta_job;
  }
}

// Builds a view, not a copy: the step holds raw pointers into l, so l must outlive it and its
// vectors must not be resized meanwhile. The job's results land back in l through qkv, conv_state,
// state and out. A null bias pointer is how the step says there is no bias, whatever conv_bias
// holds.
qel::DeltaStep step_of(ref::DeltaLayer& l) {
  return qel::DeltaStep{l.qkv.data(),
                        l.conv_state.data(),
                        l.conv_weight.data(),
                        l.with_bias ? l.conv_bias.data() : nullptr,
                        l.kernel,
                        l.gate.data(),
                        l.dt.data(),
                        l.beta_logit.data(),
                        l.a_log.data(),
                        l.dt_bias.data(),
                        l.state.data(),
                        l.k_heads,
                        l.v_heads,
                        l.key_dim,
                        l.value_dim,
                        l.norm_weight.data(),
                        l.eps,
                        l.out.data()};
}

// The first differing element of two buffers, or -1.
int64_t first_difference(const std::vector<float>& a, const std::vector<float>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    // Comparing bits rather than values tells +0 from -0 and lets two NaNs of the same pattern
    // match.
    if (ref::bits_of(a[i]) != ref::bits_of(b[i])) return static_cast<int64_t>(i);
  }
  // With all of a matched, a longer b counts as differing at a.size(), the first index that a
  // lacks.
  return a.size() == b.size() ? -1 : static_cast<int64_t>(a.size());
}

// Compares the four buffers that a step writes and reports the first bad index in each, so one run
// shows whether the convolution, the state or the output went wrong.
void expect_same_layer(const ref::DeltaLayer& got, const ref::DeltaLayer& want,
                       const std::string& what) {
  const struct {
    const char* name;
    const std::vector<float>& got;
    const std::vector<float>& want;
  } buffers[] = {{"qkv", got.qkv, want.qkv},
                 {"conv_state", got.conv_state, want.conv_state},
                 {"state", got.state, want.state},
                 {"out", got.out, want.out}};
  for (const auto& b : buffers) {
    const int64_t at = first_difference(b.got, b.want);
    // The index may be -1, or one past the end of the shorter buffer, so each side is read only
    // inside its own bounds and prints 0 otherwise.
    EXPECT_EQ(at, -1) << what << ": " << b.name << "[" << at << "] want "
                      << (at >= 0 && at < static_cast<int64_t>(b.want.size()) ? b.want[at] : 0)
                      << " got "
                      << (at >= 0 && at < static_cast<int64_t>(b.got.size()) ? b.got[at] : 0);
  }
}

// In each row v_heads is a multiple of k_heads, as the value heads are shared out evenly: 2 and 6
// give three value heads to each key head.
struct Shape {
  uint64_t k_heads, v_heads, key_dim, value_dim, kernel;
  bool bias;
};

// Widths around the 8-, 4- and 1-wide spans and the 4-row blocks, groups of
// one and several value heads, kernels of 1 to 4 taps, the 256 limit.
const Shape kShapes[] = {
    {1, 1, 8, 8, 4, true},   {2, 2, 7, 13, 4, true},    {2, 6, 13, 7, 1, false},
    {3, 3, 16, 20, 3, true}, {1, 1, 1, 1, 2, true},     {2, 4, 12, 12, 4, false},
    {1, 3, 5, 3, 2, true},   {2, 4, 128, 128, 4, true}, {1, 2, 256, 256, 4, true},
    {1, 1, 256, 9, 1, true}, {1, 1, 9, 256, 4, false},  {2, 2, 33, 45, 4, true},
};

std::string describe(const Shape& s, IsaLevel level) {
  return std::string(qel::level_name(level)) + " k_heads=" + std::to_string(s.k_heads) +
         " v_heads=" + std::to_string(s.v_heads) + " key_dim=" + std::to_string(s.key_dim) +
         " value_dim=" + std::to_string(s.value_dim) + " kernel=" + std::to_string(s.kernel) +
         (s.bias ? "" : " no bias");
}

class DeltaKernel : public qel_test::LevelTest {};

TEST_P(DeltaKernel, MatchesReference) {
  for (const Shape& s : kShapes) {
    // The seed follows the dimensions, so a failing shape gets the same numbers on a rerun: 7 and
    // 13 give 7 * 7 + 13 = 62.
    ref::DeltaLayer want =
        ref::random_delta_layer(s.k_heads, s.v_heads, s.key_dim, s.value_dim, s.kernel,
                                static_cast<uint32_t>(s.key_dim * 7 + s.value_dim));
    want.with_bias = s.bias;
    // Copied after with_bias is set, so that the job and the reference agree on whether there is a
    // bias.
    const ref::DeltaLayer start = want;
    // Two steps, so that the second reads a window and a state the first wrote.
    ref::delta_step(want.args());
    // The first step overwrote want.qkv with its activations, so fresh input is drawn from the
    // starting values in another order. With 24 elements, i = 0, 1 and 5 take elements 1, 6 and 26
    // % 24 = 2.
    for (size_t i = 0; i < want.qkv.size(); ++i)
      want.qkv[i] = start.qkv[(i * 5 + 1) % want.qkv.size()];
    // Taken before the second reference step, which overwrites qkv; the job needs the same input
    // below.
    const ref::DeltaLayer second_input = want;
    ref::delta_step(want.args());

    const qel::DeltaJob job = job_for(GetParam());
    ref::DeltaLayer got = start;
    // Key heads in reverse: each job depends on nothing the others write.
    for (uint64_t i = s.k_heads; i-- > 0;) job(step_of(got), i);
    // Only the input is replaced. The window and the state stay as the job left them, so an error
    // made in the first step carries into the final comparison.
    got.qkv = second_input.qkv;
    for (uint64_t i = s.k_heads; i-- > 0;) job(step_of(got), i);
    expect_same_layer(got, want, describe(s, GetParam()));
  }
}

// With one tap of weight 1 and no bias the convolution passes its input
// through unchanged (0 + 1 * x), so qkv comes back as SiLU(x): a sweep of x
// checks the activation at every width, tails included.
TEST_P(DeltaKernel, SiluMatchesReference) {
  // The hand-picked values sit at the edges: both neighbours of -88, where the activation is cut
  // to zero, 88.7 and 88.8 on either side of where e^x overflows a float, subnormals of 1e-40, and
  // the infinities.
  std::vector<float> xs = {0.0f,
                           -0.0f,
                           1.0f,
                           -1.0f,
                           -88.0f,
                           std::nextafter(-88.0f, 0.0f),
                           std::nextafter(-88.0f, -100.0f),
                           -88.7f,
                           88.7f,
                           88.8f,
                           104.0f,
                           -104.5f,
                           200.0f,
                           -200.0f,
                           1e-30f,
                           -1e-30f,
                           1e-40f,
                           -1e-40f,
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()};
  for (float x = -110.0f; x < 110.0f; x += 0.0371f) xs.push_back(x);
  // A layer here has 3 * 256 = 768 channels while first moves by 256, so a value is tried in more
  // than one of the query, key and value parts: xs[256] is at channel 256 in the first round and
  // at channel 0 in the next. The modulo refills the last rounds from the front.
  for (size_t first = 0; first < xs.size(); first += 256) {
    ref::DeltaLayer l = ref::random_delta_layer(1, 1, 256, 256, 1, 3);
    l.with_bias = false;
    for (float& w : l.conv_weight) w = 1.0f;
    for (size_t c = 0; c < l.conv_dim; ++c) l.qkv[c] = xs[(first + c) % xs.size()];
    // The job writes the activations over qkv, so the input is kept for the comparison.
    const std::vector<float> input = l.qkv;
    job_for(GetParam())(step_of(l), 0);
    for (size_t c = 0; c < l.conv_dim; ++c) {
      const float y = input[c] == 0.0f ? 0.0f : input[c];  // 0 + (-0) is +0
      ASSERT_EQ(ref::bits_of(l.qkv[c]), ref::bits_of(ref::delta_silu(y))) << "x=" << input[c];
    }
  }
}

TEST_P(DeltaKernel, NaNPassesThroughTheActivation) {
  ref::DeltaLayer l = ref::random_delta_layer(1, 1, 8, 8, 1, 4);
  l.with_bias = false;
  for (float& w : l.conv_weight) w = 1.0f;
  // A NaN with its sign set goes in, and the exact pattern is checked afterwards, so the sign must
  // be dropped too; isnan alone would not show that.
  l.qkv[3] = -std::numeric_limits<float>::quiet_NaN();
  job_for(GetParam())(step_of(l), 0);
  EXPECT_EQ(ref::bits_of(l.qkv[3]), 0x7FC00000u) << "the canonical NaN";
}

// Runs key head 1 of 3 alone. With six value heads it owns value heads 2 and 3, and everything
// belonging to heads 0 and 2 must come back untouched.
TEST_P(DeltaKernel, TouchesOnlyItsKeyHead) {
  ref::DeltaLayer l = ref::random_delta_layer(3, 6, 12, 10, 4, 5);
  const ref::DeltaLayer before = l;
  std::fill(l.out.begin(), l.out.end(), 7.0f);
  job_for(GetParam())(step_of(l), 1);
  const uint64_t kd = l.key_dim, vd = l.value_dim, K = l.kernel;
  // Channels are laid out as all queries, then all keys, then all values. Here key head 1 owns
  // queries 12 to 23, keys 48 to 59 and values 92 to 111.
  auto mine = [&](uint64_t c) {
    const uint64_t qk = l.k_heads * kd;
    if (c < qk) return c / kd == 1;
    if (c < 2 * qk) return (c - qk) / kd == 1;
    return (c - 2 * qk) / (2 * vd) == 1;  // two value heads per key head
  };
  for (uint64_t c = 0; c < l.conv_dim; ++c) {
    EXPECT_EQ(l.qkv[c] != before.qkv[c], mine(c)) << "qkv channel " << c;
    // The last slot of a channel's window takes the incoming sample, so finding the old qkv value
    // there shows that the window was shifted.
    EXPECT_EQ(l.conv_state[c * K + K - 1] == before.qkv[c], mine(c)) << "window " << c;
  }
  // One element stands for each head: the first of its output and the first of its state block.
  for (uint64_t h = 0; h < l.v_heads; ++h) {
    const bool own = h / 2 == 1;
    EXPECT_EQ(l.out[h * vd] != 7.0f, own) << "out head " << h;
    EXPECT_EQ(l.state[h * kd * vd] != before.state[h * kd * vd], own) << "state head " << h;
  }
}

QEL_INSTANTIATE_PER_LEVEL(DeltaKernel);

// The reference against the same step computed in double precision with the
// exact SiLU: a check on the reading of every formula, within a tolerance
// that the polynomial and the float roundings leave.
TEST(DeltaReference, AgreesWithDoublePrecisionStep) {
  ref::DeltaLayer l = ref::random_delta_layer(2, 4, 24, 20, 4, 9);
  // The step updates its layer in place, so the double computation reads this untouched copy.
  const ref::DeltaLayer in = l;
  ref::delta_step(l.args());

  const uint64_t K = in.kernel, kd = in.key_dim, vd = in.value_dim, G = 2;
  auto silu = [](double y) { return y / (1.0 + std::exp(-y)); };
  std::vector<double> x(in.conv_dim);
  for (uint64_t c = 0; c < in.conv_dim; ++c) {
    double y = in.conv_bias[c];
    for (uint64_t j = 0; j < K; ++j) {
      // The window moves down by one: with four taps, slots 0 to 2 take old slots 1 to 3, slot 3
      // takes the new sample, and old slot 0 drops out.
      const double slot = j + 1 < K ? in.conv_state[c * K + j + 1] : in.qkv[c];
      y += in.conv_weight[c * K + j] * slot;
      // Samples are moved, not computed, so this must hold exactly, without a tolerance.
      EXPECT_EQ(l.conv_state[c * K + j], static_cast<float>(slot));
    }
    x[c] = silu(y);
    EXPECT_NEAR(l.qkv[c], x[c], 1e-5 * (1 + std::fabs(x[c])));
  }
  for (uint64_t h = 0; h < in.v_heads; ++h) {
    const uint64_t i = h / G;
    const double* q = &x[i * kd];
    const double* k = &x[in.k_heads * kd + i * kd];
    const double* v = &x[2 * in.k_heads * kd + h * vd];
    // Starting the sums of squares at 1e-6 keeps the division below finite for an all-zero query
    // or key.
    double qq = 1e-6, kk = 1e-6;
    for (uint64_t j = 0; j < kd; ++j) {
      qq += q[j] * q[j];
      kk += k[j] * k[j];
    }
    const double beta = 1 / (1 + std::exp(-in.beta_logit[h]));
    // The inner log1p(exp()) is positive and so is the factor before it, so the decay never
    // exceeds 1 and the old state cannot grow by it.
    const double decay =
        std::exp(-std::exp(in.a_log[h]) * std::log1p(std::exp(in.dt[h] + in.dt_bias[h])));
    std::vector<double> S(in.state.begin() + h * kd * vd, in.state.begin() + (h + 1) * kd * vd);
    std::vector<double> o(vd, 0.0);
    for (uint64_t c = 0; c < vd; ++c) {
      double r = 0;
      // The whole column is read, decayed, before the loop below changes any of it; the output
      // then uses the updated entries.
      for (uint64_t j = 0; j < kd; ++j) r += S[j * vd + c] * decay * k[j] / std::sqrt(kk);
      const double delta = (v[c] - r) * beta;
      for (uint64_t j = 0; j < kd; ++j) {
        S[j * vd + c] = S[j * vd + c] * decay + delta * k[j] / std::sqrt(kk);
        o[c] += S[j * vd + c] * q[j] / std::sqrt(qq) / std::sqrt(static_cast<double>(kd));
        const float got = l.state[h * kd * vd + j * vd + c];
        EXPECT_NEAR(got, S[j * vd + c], 1e-4 * (1 + std::fabs(S[j * vd + c])));
      }
    }
    double oo = 0;
    for (double e : o) oo += e * e;
    // Scales by the root mean square of the head's output: a mean square of 0.25 with a tiny eps
    // gives a factor of about 2.
    const double inverse = 1 / std::sqrt(oo / vd + in.eps);
    for (uint64_t c = 0; c < vd; ++c) {
      const double want = o[c] * inverse * in.norm_weight[c] * silu(in.gate[h * vd + c]);
      EXPECT_NEAR(l.out[h * vd + c], want, 1e-4 * (1 + std::fabs(want))) << "h=" << h << " c=" << c;
    }
  }
}

TEST(DeltaReference, SiluIsCloseToExact) {
  for (float y = -87.9f; y < 110.0f; y += 0.0137f) {
    const double exact = y / (1.0 + std::exp(-static_cast<double>(y)));
    const double got = ref::delta_silu(y);
    // The absolute term matters at the low end: at -87.9 the exact value is about -6e-37, where a
    // relative bound alone would be far finer than floats can resolve.
    ASSERT_NEAR(got, exact, 4e-7 * std::fabs(exact) + 1e-37) << "y=" << y;
  }
  // Below the cut-off the result is exactly +0, though the true value is about -3e-37.
  EXPECT_EQ(ref::bits_of(ref::delta_silu(-88.5f)), 0u);
  EXPECT_EQ(ref::delta_silu(std::numeric_limits<float>::infinity()),
            std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(ref::delta_silu(std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
