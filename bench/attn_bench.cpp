// Attention decode over long key/value caches. The caches rotate over copies
// of more than 1 GiB so that every call streams its key and value rows from
// memory, as in a real decode step; the queries stay warm.
//
// Bytes are the key and value rows read once; multiply-adds are two per
// element per query head (score and value accumulation); the exponentials
// are one expf per query head and position. Two shares of the bound:
// x_mem_fma counts bytes and multiply-adds only, the figure to hold the
// kernel to where its exponentials run as vectors (vexp = 1); x_roofline
// also counts the exponentials as calls of the runtime's expf, the figure
// where they are such calls (vexp = 0).
//
// vexp: whether the library computes the exponentials many lanes at a
// time in this process. The library offers no query for it, so the
// benchmark finds it again from the same facts (runtime_math_reference.h):
// a vector level (QEL_NATIVE_ISA and the processor), and this runtime's
// expf giving the bits of one of glibc's two variants.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "baseline.h"
#include "qel_native.h"
#include "runtime_math_reference.h"

namespace {

// Values in [-1, 1), cheap to make in bulk.
float uniform(uint64_t i, uint64_t seed) {
  uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<float>(static_cast<int64_t>(x >> 40) - (int64_t{1} << 23)) * 0x1p-23f;
}

uint16_t bf16_of(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return static_cast<uint16_t>(bits >> 16);
}

// Both caches in one buffer: the key heads, then the value heads, dense.
template <class Elem>
std::vector<Elem> caches(uint64_t elements) {
  std::vector<Elem> c(2 * elements);
  for (uint64_t i = 0; i < c.size(); ++i) {
    const float f = uniform(i, 7);
    if constexpr (sizeof(Elem) == 2) {
      c[i] = bf16_of(f);
    } else {
      c[i] = f;
    }
  }
  return c;
}

template <class Elem>
void AttnDecode(benchmark::State& state) {
  const uint64_t head_dim = state.range(0), n_heads = state.range(1),
                 n_kv_heads = state.range(2), n_pos = state.range(3), threads = state.range(4);
  const uint64_t stride = n_pos * head_dim;
  const uint64_t elements = n_kv_heads * stride;
  auto& kv = qel_bench::kept_rotation<Elem>("kv " + std::to_string(elements),
                                            [&] { return caches<Elem>(elements); });
  std::vector<float> q(n_heads * head_dim);
  for (uint64_t i = 0; i < q.size(); ++i) q[i] = uniform(i, 3);
  std::vector<float> out(n_heads * head_dim);
  const float scale = 1.0f / __builtin_sqrtf(static_cast<float>(head_dim));
  const qel_bench::LoopTimer timer;
  for (auto _ : state) {
    const Elem* c = kv.next();
    int32_t status;
    if constexpr (sizeof(Elem) == 2) {
      status = qel_attn_decode_bf16(q.data(), c, c + elements, n_pos, n_heads, n_kv_heads,
                                    head_dim, stride, stride, scale, out.data(), threads);
    } else {
      status = qel_attn_decode_f32(q.data(), c, c + elements, n_pos, n_heads, n_kv_heads,
                                   head_dim, stride, stride, scale, out.data(), threads);
    }
    if (status != QEL_OK) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(out.data());
  }
  qel_bench::report(state, timer, 2.0 * elements * sizeof(Elem),
                    2.0 * n_heads * n_pos * head_dim, static_cast<double>(n_heads) * n_pos);
  static const bool vexp = ref::library_vector_math(/*exp=*/true);
  state.counters["vexp"] = vexp ? 1 : 0;
}

void Shapes(benchmark::internal::Benchmark* b) {
  const int64_t heads[][2] = {{64, 8}, {32, 4}};
  for (int64_t head_dim : {64, 128})
    for (const auto& h : heads)
      for (int64_t n_pos : {1024, 4096, 32768}) {
        for (int64_t threads : {1, 0}) b->Args({head_dim, h[0], h[1], n_pos, threads});
        // Two threads against one, on the longest cache.
        if (n_pos == 32768) b->Args({head_dim, h[0], h[1], n_pos, 2});
      }
  b->ArgNames({"dim", "heads", "kv", "pos", "threads"});
}

BENCHMARK(AttnDecode<float>)->Name("AttnF32")->Apply(Shapes)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(AttnDecode<uint16_t>)->Name("AttnBf16")->Apply(Shapes)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
