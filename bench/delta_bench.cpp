// Delta-rule steps at the shapes of current hybrid models: 16 key heads of
// 128 with 32 or 16 value heads of 128, a four-tap convolution.
//
// "cached": one layer stepped again and again, its 1-2 MiB of state staying
// in the caches. "stream": the per-layer buffers (state, convolution window
// and weights, per-head parameters) of as many layers as make over 1 GiB of
// state, stepped in turn as a decode step walks the layers, so every state
// matrix comes from memory. The token's activations (qkv, gate, dt, beta) stay
// warm; qkv is refilled before every call, as the projection would.
//
// Bytes are the state matrices read once and written once. Multiply lanes
// count the five multiplies per state element (read-out two, update three);
// the adds run on their own pipes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "baseline.h"
#include "qel_native.h"
#include "random.h"

namespace {

constexpr uint64_t kKernel = 4;
constexpr uint64_t kDim = 128;

struct Shape {
  uint64_t k_heads, v_heads;
  uint64_t conv_dim() const { return 2 * k_heads * kDim + v_heads * kDim; }
  uint64_t state_elements() const { return v_heads * kDim * kDim; }
};

std::vector<float> uniform(uint64_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& f : v) f = d(gen);
  return v;
}

// What each layer owns.
struct Layer {
  std::vector<float> state, conv_state, conv_weight, conv_bias, a_log, dt_bias, norm_weight;
};

Layer make_layer(const Shape& s, uint32_t seed) {
  return Layer{uniform(s.state_elements(), -0.5f, 0.5f, seed),
               uniform(s.conv_dim() * kKernel, -2.0f, 2.0f, seed + 1),
               uniform(s.conv_dim() * kKernel, -0.6f, 0.6f, seed + 2),
               uniform(s.conv_dim(), -0.3f, 0.3f, seed + 3),
               uniform(s.v_heads, -3.0f, 1.0f, seed + 4),
               uniform(s.v_heads, -1.0f, 1.0f, seed + 5),
               uniform(kDim, 0.5f, 1.5f, seed + 6)};
}

// The token's activations.
struct Token {
  std::vector<float> qkv_source, qkv, gate, dt, beta_logit, out;
  explicit Token(const Shape& s)
      : qkv_source(uniform(s.conv_dim(), -3.0f, 3.0f, 11)),
        qkv(qkv_source),
        gate(uniform(s.v_heads * kDim, -4.0f, 4.0f, 12)),
        dt(uniform(s.v_heads, -3.0f, 3.0f, 13)),
        beta_logit(uniform(s.v_heads, -4.0f, 4.0f, 14)),
        out(s.v_heads * kDim) {}
};

int32_t step(const Shape& s, Token& t, Layer& l, uint64_t threads) {
  std::memcpy(t.qkv.data(), t.qkv_source.data(), t.qkv.size() * sizeof(float));
  return qel_delta_step(t.qkv.data(), l.conv_state.data(), l.conv_weight.data(), l.conv_bias.data(),
                        s.conv_dim(), kKernel, t.gate.data(), t.dt.data(), t.beta_logit.data(),
                        l.a_log.data(), l.dt_bias.data(), l.state.data(), s.k_heads, s.v_heads,
                        kDim, kDim, l.norm_weight.data(), 1e-6f, t.out.data(), threads);
}

void DeltaStep(benchmark::State& state) {
  const Shape s{static_cast<uint64_t>(state.range(0)), static_cast<uint64_t>(state.range(1))};
  const uint64_t threads = state.range(2);
  const bool streaming = state.range(3) != 0;
  const uint64_t state_bytes = s.state_elements() * sizeof(float);
  // Enough layers for over 1 GiB of state, as Rotation does for weights.
  const uint64_t layer_count =
      streaming ? ((uint64_t{1} << 30) + state_bytes - 1) / state_bytes : 1;
  std::vector<Layer> layers(layer_count, make_layer(s, 1));
  Token token(s);
  uint64_t next = 0;
  const qel_bench::LoopTimer timer;
  for (auto _ : state) {
    if (step(s, token, layers[next], threads) != QEL_OK) state.SkipWithError("call failed");
    next = next + 1 == layer_count ? 0 : next + 1;
    benchmark::DoNotOptimize(token.out.data());
  }
  const double elements = static_cast<double>(s.state_elements());
  qel_bench::report(state, timer, 2.0 * state_bytes, 5.0 * elements, 5.0 * s.v_heads);
}

void Shapes(benchmark::internal::Benchmark* b) {
  const int64_t shapes[][2] = {{16, 32}, {16, 16}};
  for (int64_t streaming : {1, 0})
    for (const auto& sh : shapes)
      for (int64_t threads : {1, 0}) b->Args({sh[0], sh[1], threads, streaming});
  b->ArgNames({"k_heads", "v_heads", "threads", "stream"});
}

BENCHMARK(DeltaStep)->Apply(Shapes)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
