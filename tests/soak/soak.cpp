// A soak of the compute exports, called as a busy host calls them: host
// threads (16 by default) call a mix of every compute export with thread
// counts 0, 1, 2, 3, 7 and 64 until the time is up. Every result is compared
// bit for bit with the same call made once, before the soak, on one thread
// (threads = 1); attention, whose last bits depend on the resolved thread
// count, with the plain reference at that thread count. Meanwhile the
// resident memory and the thread count are sampled from /proc/self/status.
//
//   qel_soak [--seconds S] [--host-threads H] [--require-flat-memory]
//
// Exits 1 on a mismatch, a failed call, or a thread count that moves after
// the warm-up (the first tenth of the run, at least 2 s; every pool already
// exists by then); with --require-flat-memory also when the resident memory
// grows after the warm-up by more than 2 MiB or 2 %.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "attn_reference.h"
#include "delta_reference.h"
#include "mxfp4_reference.h"
#include "p12_reference.h"
#include "process_level.h"
#include "qel_native.h"
#include "random.h"
#include "reference.h"
#include "sample_reference.h"

namespace {

// Checks that the compute exports give the same bits under concurrent load as they do alone.
// make_cases binds each export to a fixed problem, and main fills in the expected words before any
// host thread starts, so the hosts read them without a lock. Each host thread then picks a random
// case and thread count, runs the call into its own buffer and hands the result to Tally::check,
// while main samples the process figures. An atomic flag stops the hosts, and they are joined
// before the counters are read. The exit status combines the tally with the figures sampled after
// the warm-up.
constexpr uint64_t kThreadCounts[] = {0, 1, 2, 3, 7, 64};
constexpr size_t kCounts = std::size(kThreadCounts);

using Words = std::vector<uint32_t>;  // a result: f32 or int32 elements as bit patterns

// One export on one problem. `run` writes the whole result into `out` (sized
// by the case) and returns the export's status. Attention also has
// `reference`, its plain single-thread form at a resolved thread count.
struct Case {
  std::string name;
  // The number of 32-bit elements that run writes, which is also the number compared. The buffer
  // handed to run may be longer, because it is sized for the largest case.
  size_t words;
  // Several host threads may call the same run at once. The lambdas stored here therefore only
  // read their problem and write nothing but out.
  std::function<int32_t(uint64_t threads, uint32_t* out)> run;
  // Left empty when one single-thread result serves for every thread count. Both want() and main
  // test this emptiness to tell the two kinds of case apart.
  std::function<void(uint64_t resolved, uint32_t* out)> reference;
  // What thread count i must give: expected[0] for every count (the
  // single-thread call), or expected[i] (the reference at its resolved count).
  Words expected[kCounts];
  // Counts the soak's calls but not the checking pass before it. The atomic makes Case neither
  // copyable nor movable, which is why the cases are held through unique_ptr.
  std::atomic<uint64_t> calls{0};

  // Without a reference, slots 1 to 5 stay empty. Indexing them by i would compare zero words and
  // accept any result, so the choice of slot has to be made here.
  const Words& want(size_t i) const { return expected[reference ? i : 0]; }
};

// ---- the problems -------------------------------------------------------------
// Shapes of a small model's layers, a few hundred microseconds a call, with
// tails in every dimension the kernels cut. All data is finite: NaN payloads
// are not part of what the soak compares.

struct Bf16Problem {
  // x holds batch input vectors of cols elements one after another, so a result has rows * batch
  // elements.
  uint64_t rows, cols, batch;
  std::vector<uint16_t> w;
  std::vector<float> x;
  // The weights and the inputs use neighbouring seeds so that they are not drawn from the same
  // random sequence.
  Bf16Problem(uint64_t r, uint64_t c, uint64_t b, uint32_t seed)
      : rows(r), cols(c), batch(b), w(ref::random_bf16(r * c, seed)),
        x(ref::random_floats(b * c, seed + 1)) {}
};

struct Mxfp4Problem {
  uint64_t rows, cols, batch;
  ref::Mxfp4Matrix m;
  // The same matrix as m in the other layout, converted once here so that the soak's calls do not
  // pay for it.
  std::vector<uint8_t> ggml;
  std::vector<float> x;
  // The matrix is counted in units of 32 elements, so r * c must be a multiple of 32. The shapes
  // used have cols a multiple of 32: 130 x 544 gives 130 * 17 = 2210 units.
  Mxfp4Problem(uint64_t r, uint64_t c, uint64_t b, uint32_t seed)
      : rows(r), cols(c), batch(b), m(ref::random_mxfp4(r * c / 32, seed)),
        ggml(ref::native_to_ggml(m.codes.data(), m.scales.data(), r * c / 32)),
        x(ref::random_floats(b * c, seed + 1)) {}
};

struct AttnProblem {
  // stride counts the elements from one key/value head to the next. It is 24 more than a head
  // needs, so heads are not contiguous: 700 positions of 64 give 44800 + 24 = 44824.
  uint64_t n_pos, n_heads, n_kv, head_dim, stride;
  float scale;
  std::vector<float> q, k, v;  // k and v hold exactly the bf16 values
  std::vector<uint16_t> kb, vb;
  AttnProblem(uint64_t p, uint64_t h, uint64_t kv, uint64_t d, uint32_t seed)
      : n_pos(p), n_heads(h), n_kv(kv), head_dim(d), stride(p * d + 24),
        scale(1.0f / std::sqrt(static_cast<float>(d))), q(ref::random_floats(h * d, seed)) {
    // The bf16 caches are drawn first and then widened, never the other way round. The widening is
    // exact, so one reference that reads floats serves both the f32 and the bf16 export.
    kb = ref::random_bf16(kv * stride, seed + 1);
    vb = ref::random_bf16(kv * stride, seed + 2);
    k = ref::widen_bf16(kb);
    v = ref::widen_bf16(vb);
  }
};

std::vector<std::unique_ptr<Case>> make_cases() {
  std::vector<std::unique_ptr<Case>> cases;
  // Each lambda passed as run captures its problem by shared_ptr. That keeps the problem alive
  // after make_cases returns, for as long as the case exists.
  auto add = [&](std::string name, size_t words, auto run) {
    auto c = std::make_unique<Case>();
    c->name = std::move(name);
    c->words = words;
    c->run = run;
    cases.push_back(std::move(c));
  };
  // Registers the export and its reference on the same problem. There is one output vector of
  // head_dim floats per query head: 8 heads of 64 give 512 words.
  auto add_attention = [&](std::string name, std::shared_ptr<AttnProblem> p, bool bf16) {
    add(std::move(name), p->n_heads * p->head_dim, [p, bf16](uint64_t t, uint32_t* out) {
      auto* o = reinterpret_cast<float*>(out);
      return bf16 ? qel_attn_decode_bf16(p->q.data(), p->kb.data(), p->vb.data(), p->n_pos,
                                         p->n_heads, p->n_kv, p->head_dim, p->stride, p->stride,
                                         p->scale, o, t)
                  : qel_attn_decode_f32(p->q.data(), p->k.data(), p->v.data(), p->n_pos,
                                        p->n_heads, p->n_kv, p->head_dim, p->stride, p->stride,
                                        p->scale, o, t);
    });
    // This relies on add having just appended the case, so back() is the one registered above.
    cases.back()->reference = [p](uint64_t resolved, uint32_t* out) {
      ref::attn_decode(ref::process_level(), resolved, p->q.data(), p->k.data(), p->v.data(),
                       p->n_pos, p->n_heads, p->n_kv, p->head_dim, p->stride, p->stride,
                       p->scale, reinterpret_cast<float*>(out));
    };
  };

  for (const auto& shape : {std::array<uint64_t, 3>{512, 1024, 1}, {77, 600, 9}}) {
    auto p = std::make_shared<Bf16Problem>(shape[0], shape[1], shape[2], 11 + shape[0]);
    add("bf16 rows " + std::to_string(p->rows) + "x" + std::to_string(p->cols) + " batch " +
            std::to_string(p->batch),
        p->rows * p->batch, [p](uint64_t t, uint32_t* out) {
          return qel_gemv_bf16_rows(p->w.data(), p->rows, p->cols, p->x.data(), p->batch,
                                    reinterpret_cast<float*>(out), t);
        });
  }
  {  // q, k and v projections of one layer in one call
    auto q = std::make_shared<Bf16Problem>(256, 512, 2, 21);
    auto k = std::make_shared<Bf16Problem>(64, 512, 2, 23);
    auto v = std::make_shared<Bf16Problem>(66, 512, 2, 25);
    add("bf16 group of 3", (256 + 64 + 66) * 2, [q, k, v](uint64_t t, uint32_t* out) {
      auto* y = reinterpret_cast<float*>(out);
      const uint16_t* w[] = {q->w.data(), k->w.data(), v->w.data()};
      const uint64_t rows[] = {256, 64, 66}, cols[] = {512, 512, 512}, batch[] = {2, 2, 2};
      const float* x[] = {q->x.data(), k->x.data(), v->x.data()};
      // The three outputs lie end to end in out, at rows * batch floats each. q takes 256 * 2 =
      // 512, k takes 64 * 2 = 128 and so ends at 640, and v takes 66 * 2 = 132, ending at 772, the
      // size given to add. A change of shape must be made in the problems, the size, the rows and
      // these offsets together.
      float* ys[] = {y, y + 512, y + 640};
      return qel_gemv_bf16_group(3, w, rows, cols, x, batch, ys, t);
    });
  }
  for (const auto& shape : {std::array<uint64_t, 3>{512, 1024, 1}, {130, 544, 3}}) {
    auto p = std::make_shared<Mxfp4Problem>(shape[0], shape[1], shape[2], 31 + shape[0]);
    const std::string dims = std::to_string(p->rows) + "x" + std::to_string(p->cols) +
                             " batch " + std::to_string(p->batch);
    // This case and the ggml one below share a problem but not an expected result: each export is
    // compared with its own single-thread call.
    add("mxfp4 rows " + dims, p->rows * p->batch, [p](uint64_t t, uint32_t* out) {
      return qel_gemv_mxfp4_rows(p->m.codes.data(), p->m.scales.data(), p->rows, p->cols,
                                 p->x.data(), p->batch, reinterpret_cast<float*>(out), t);
    });
    add("mxfp4 ggml rows " + dims, p->rows * p->batch, [p](uint64_t t, uint32_t* out) {
      return qel_gemv_mxfp4_ggml_rows(p->ggml.data(), p->rows, p->cols, p->x.data(), p->batch,
                                      reinterpret_cast<float*>(out), t);
    });
  }
  {  // gate and up projections of one expert
    auto a = std::make_shared<Mxfp4Problem>(192, 640, 1, 41);
    auto b = std::make_shared<Mxfp4Problem>(97, 640, 1, 43);
    const size_t words = 192 + 97;
    add("mxfp4 group of 2", words, [a, b](uint64_t t, uint32_t* out) {
      auto* y = reinterpret_cast<float*>(out);
      const uint8_t* w[] = {a->m.codes.data(), b->m.codes.data()};
      const uint8_t* s[] = {a->m.scales.data(), b->m.scales.data()};
      const uint64_t rows[] = {192, 97}, cols[] = {640, 640}, batch[] = {1, 1};
      const float* x[] = {a->x.data(), b->x.data()};
      // The second output starts after the first one's 192 rows, and its 97 rows end at word 289.
      // The ggml group below uses the same layout.
      float* ys[] = {y, y + 192};
      return qel_gemv_mxfp4_group(2, w, s, rows, cols, x, batch, ys, t);
    });
    add("mxfp4 ggml group of 2", words, [a, b](uint64_t t, uint32_t* out) {
      auto* y = reinterpret_cast<float*>(out);
      const uint8_t* w[] = {a->ggml.data(), b->ggml.data()};
      const uint64_t rows[] = {192, 97}, cols[] = {640, 640}, batch[] = {1, 1};
      const float* x[] = {a->x.data(), b->x.data()};
      float* ys[] = {y, y + 192};
      return qel_gemv_mxfp4_ggml_group(2, w, rows, cols, x, batch, ys, t);
    });
  }
  for (const auto e : {ref::P12Exceptions::kFew, ref::P12Exceptions::kMany}) {
    struct P12Problem {
      ref::P12Case c;
      std::vector<float> x;
      uint64_t batch;
    };
    // The two exception kinds also differ in shape, so the second brings odd sizes and a batch: 61
    // rows by 5 vectors make 305 words.
    const uint64_t rows = e == ref::P12Exceptions::kFew ? 384 : 61;
    const uint64_t cols = e == ref::P12Exceptions::kFew ? 1024 : 777;
    const uint64_t batch = e == ref::P12Exceptions::kFew ? 1 : 5;
    auto p = std::make_shared<P12Problem>(P12Problem{ref::p12_test_case(e, rows, cols, 51),
                                                     ref::random_floats(batch * cols, 52), batch});
    add(std::string("p12 rows ") + ref::name_of(e) + " exceptions " + std::to_string(rows) + "x" +
            std::to_string(cols),
        rows * batch, [p](uint64_t t, uint32_t* out) {
          const ref::P12Matrix& m = p->c.matrix;
          // One length, that of exc_pos, is passed for both exception arrays, so exc_high must
          // have an entry for each position.
          return qel_gemv_p12_rows(m.low_bytes.data(), m.codes.data(), m.high_table,
                                   m.exc_pos.data(), m.exc_high.data(), m.exc_pos.size(), m.rows,
                                   m.cols, p->x.data(), p->batch, reinterpret_cast<float*>(out),
                                   t);
        });
  }
  add_attention("attention f32 700 positions", std::make_shared<AttnProblem>(700, 8, 2, 64, 61),
                false);
  add_attention("attention bf16 1500 positions",
                std::make_shared<AttnProblem>(1500, 16, 4, 72, 62), true);
  {  // the step updates qkv, its window and its state: each call starts from a copy
    auto layer = std::make_shared<ref::DeltaLayer>(ref::random_delta_layer(4, 8, 64, 64, 4, 71));
    const ref::DeltaLayer& l = *layer;
    // The updated qkv, window and state are compared along with the output, so a step that returns
    // the right output but leaves a wrong state still counts as a mismatch.
    const size_t words = l.qkv.size() + l.conv_state.size() + l.state.size() + l.out.size();
    add("delta step 4/8 heads 64x64", words, [layer](uint64_t t, uint32_t* out) {
      const ref::DeltaLayer& l = *layer;
      // out is cut into qkv, window, state and output, in the order of the sum above. The step
      // works in place on the first three parts, so the shared layer stays unchanged for other
      // host threads running this case. The output part is not initialised: it holds whatever an
      // earlier call left there.
      auto* qkv = reinterpret_cast<float*>(out);
      float* conv = qkv + l.qkv.size();
      float* state = conv + l.conv_state.size();
      float* o = state + l.state.size();
      std::memcpy(qkv, l.qkv.data(), l.qkv.size() * 4);
      std::memcpy(conv, l.conv_state.data(), l.conv_state.size() * 4);
      std::memcpy(state, l.state.data(), l.state.size() * 4);
      return qel_delta_step(qkv, conv, l.conv_weight.data(), l.conv_bias.data(), l.conv_dim,
                            l.kernel, l.gate.data(), l.dt.data(), l.beta_logit.data(),
                            l.a_log.data(), l.dt_bias.data(), state, l.k_heads, l.v_heads,
                            l.key_dim, l.value_dim, l.norm_weight.data(), l.eps, o, t);
    });
  }
  {
    struct SampleProblem {
      std::vector<float> logits;
      std::vector<uint64_t> seeds;
    };
    // One buffer serves both sampling cases, since 6 * 32000 = 3 * 64000 = 192000. The 32 lifts of
    // model_logits are spread over the whole buffer, so a row of 32000 gets about five of them.
    // There is one seed per row, and the second case uses the first three.
    auto p = std::make_shared<SampleProblem>(
        SampleProblem{ref::model_logits(6 * 32000, 81), {1, 2, 3, 4, 5, 6}});
    add("sample 6 rows of 32000, top-k 40, top-p 0.9", 6, [p](uint64_t t, uint32_t* out) {
      // The chosen indices are int32 values, written straight into the result words, one per row.
      return qel_sample_pick(p->logits.data(), 6, 32000, p->seeds.data(), 0.8f, 40, 0.9f,
                             reinterpret_cast<int32_t*>(out), t);
    });
    add("sample 3 rows of 64000, top-p 0.95", 3, [p](uint64_t t, uint32_t* out) {
      return qel_sample_pick(p->logits.data(), 3, 64000, p->seeds.data(), 1.1f, 0, 0.95f,
                             reinterpret_cast<int32_t*>(out), t);
    });
  }
  return cases;
}

// ---- process figures ------------------------------------------------------------

struct ProcessFigures {
  // Sizes are in the kernel's kB units. A figure stays 0 if its line is not found.
  uint64_t rss_kb = 0, hwm_kb = 0, threads = 0;
};

ProcessFigures read_process() {
  ProcessFigures f;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // strtoull skips the blanks after the key and stops at the unit, so a line with 12345 kB
    // yields 12345.
    const auto value = [&](const char* key) {
      return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
    };
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = value("VmRSS:");
    if (line.rfind("VmHWM:", 0) == 0) f.hwm_kb = value("VmHWM:");
    if (line.rfind("Threads:", 0) == 0) f.threads = value("Threads:");
  }
  return f;
}

double mib(uint64_t kb) { return static_cast<double>(kb) / 1024.0; }

// Counts shared by the host threads; the first few faults are printed.
struct Tally {
  // Relaxed increments are enough, because main reads the totals after joining the host threads.
  std::atomic<uint64_t> calls{0}, mismatches{0}, failures{0};
  std::mutex print;
  int printed = 0;

  // got must belong to the calling thread, since it is read here without a lock. A call that
  // failed is counted as a failure and its output is not compared.
  void check(const Case& c, size_t i, int32_t status, const uint32_t* got) {
    calls.fetch_add(1, std::memory_order_relaxed);
    const Words& want = c.want(i);
    const char* fault = nullptr;
    size_t at = 0;
    if (status != QEL_OK) {
      failures.fetch_add(1, std::memory_order_relaxed);
      fault = "failed";
    } else if (std::memcmp(got, want.data(), want.size() * 4) != 0) {
      mismatches.fetch_add(1, std::memory_order_relaxed);
      // memcmp has found a difference within want.size() words, so the scan below stops at the
      // first differing word and needs no bound.
      fault = "mismatch";
      while (got[at] == want[at]) ++at;
    }
    if (fault == nullptr) return;
    // Guards printed and keeps the pieces of one report together, as a line is built from several
    // printf calls.
    std::lock_guard<std::mutex> lock(print);
    // Only the first ten faults are printed. Later ones have already been counted above, so they
    // still decide the exit status.
    if (++printed > 10) return;
    std::printf("soak: %s: %s at threads %" PRIu64 " (status %d", c.name.c_str(), fault,
                kThreadCounts[i], status);
    // at is meaningful only for a mismatch, so the words are left out when the call itself failed.
    if (status == QEL_OK) {
      std::printf(", word %zu is %08" PRIx32 ", expected %08" PRIx32, at, got[at], want[at]);
    }
    std::printf(")\n");
  }
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int hosts = 16;
  bool require_flat_memory = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option given last without its value fails this test and ends in the usage message.
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--host-threads" && i + 1 < argc) {
      hosts = std::atoi(argv[++i]);
    } else if (a == "--require-flat-memory") {
      require_flat_memory = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds S] [--host-threads H] [--require-flat-memory]\n",
                   argv[0]);
      // Status 2 keeps a wrong command line apart from a soak that found a fault, which gives 1.
      return 2;
    }
  }
  using Clock = std::chrono::steady_clock;
  // Measured on the steady clock, so a change of the system time does not shorten or stretch the
  // run.
  const auto since = [](Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  };

  // Before the soak, on this thread alone: the expected results, then every
  // case at every thread count once, which also builds every pool.
  std::vector<std::unique_ptr<Case>> cases = make_cases();
  Tally tally;
  // The size of the largest result. With it each thread can allocate one buffer up front and reuse
  // it for any case, so the harness adds no result buffers while memory is being watched.
  size_t most_words = 0;
  for (auto& c : cases) {
    most_words = std::max(most_words, c->words);
    if (c->reference) {
      for (size_t i = 0; i < kCounts; ++i) {
        // The reference takes a resolved count, so 0 is replaced by the default it stands for. The
        // result is still stored in slot i, where want() looks for it.
        const uint64_t t = kThreadCounts[i] == 0 ? ref::default_threads() : kThreadCounts[i];
        c->expected[i].resize(c->words);
        c->reference(t, c->expected[i].data());
      }
    } else {
      // This call supplies the expected words, so there is nothing to compare it with and it does
      // not go through the tally. If it fails the soak has no basis, and main can return directly
      // because no host thread exists yet.
      c->expected[0].resize(c->words);
      const int32_t status = c->run(1, c->expected[0].data());
      if (status != QEL_OK) {
        std::printf("soak: %s: status %d on one thread\n", c->name.c_str(), status);
        return 1;
      }
    }
  }
  {
    Words out(most_words);
    for (auto& c : cases) {
      // A fault found here does not stop the run. It stays in the tally and makes the final status
      // 1.
      for (size_t i = 0; i < kCounts; ++i) tally.check(*c, i, c->run(kThreadCounts[i], out.data()), out.data());
    }
  }
  // Taken before the host threads are created, so the count does not include them.
  const ProcessFigures before = read_process();
  std::printf("soak: %zu cases at thread counts 0 1 2 3 7 64 (0 = %" PRIu64
              "), %d host threads, %.0f s; %" PRIu64 " threads before the soak\n",
              cases.size(), ref::default_threads(), hosts, seconds, before.threads);

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int h = 0; h < hosts; ++h) {
    threads.emplace_back([&, h] {
      // Each host has its own seed, so the hosts make different picks and a given host repeats its
      // sequence of picks from run to run. How the hosts interleave still varies.
      std::mt19937_64 pick(0x5EED0000u + h);
      Words out(most_words);
      // The flag carries no data, so a relaxed load is enough. It is read between calls, so a call
      // under way is always finished and checked.
      while (!stop.load(std::memory_order_relaxed)) {
        Case& c = *cases[pick() % cases.size()];
        const size_t i = pick() % kCounts;
        tally.check(c, i, c.run(kThreadCounts[i], out.data()), out.data());
        c.calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  // Resident memory and threads, sampled until the time is up.
  struct Sample {
    double at;
    ProcessFigures f;
  };
  std::vector<Sample> samples;
  // A 10 s run warms up for 2 s, a 60 s run for 6 s.
  const double warm_up = std::max(2.0, seconds / 10);
  const auto start = Clock::now();
  for (;;) {
    // The sample is taken before the time is tested, so there is at least one. The last is taken
    // while the hosts are still running, so its thread count includes them.
    samples.push_back({since(start), read_process()});
    if (samples.back().at >= seconds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  // The hosts use main's locals by reference, so they must be joined before main reads the
  // counters or returns.
  for (auto& t : threads) t.join();
  const double elapsed = since(start);

  // Finds the first sample at or after the warm-up, or the last sample if there is none. A 1 s run
  // ends inside the 2 s warm-up, so its last sample is compared with itself.
  size_t w = 0;
  while (w + 1 < samples.size() && samples[w].at < warm_up) ++w;
  const ProcessFigures warm = samples[w].f, end = samples.back().f;
  uint64_t rss_max = 0, threads_min = UINT64_MAX, threads_max = 0;
  // Starts at the warm sample itself, so the loop runs at least once and rss_max is never below
  // warm.rss_kb.
  for (size_t k = w; k < samples.size(); ++k) {
    rss_max = std::max(rss_max, samples[k].f.rss_kb);
    threads_min = std::min(threads_min, samples[k].f.threads);
    threads_max = std::max(threads_max, samples[k].f.threads);
  }
  // VmHWM is the kernel's high-water mark for the life of the process, so the peak may date from
  // the setup. It is printed but takes no part in the verdict.
  const uint64_t peak = std::max(rss_max, end.hwm_kb);
  const uint64_t growth = rss_max > warm.rss_kb ? rss_max - warm.rss_kb : 0;
  // The larger allowance applies, in kB. Up to 100 MiB after the warm-up it is 2048 kB; at 500 MiB
  // it is 512000 / 50 = 10240 kB, or 10 MiB.
  const bool memory_flat = growth <= std::max<uint64_t>(2048, warm.rss_kb / 50);
  // No tolerance here: a single sample with one thread more or less fails the run.
  const bool threads_flat = threads_min == threads_max;

  for (const auto& c : cases) {
    std::printf("  %-46s %9" PRIu64 " calls\n", c->name.c_str(), c->calls.load());
  }
  // The tally also holds the checking pass before the soak, so its calls exceed the sum of the
  // per-case counts by 16 cases * 6 thread counts = 96.
  const uint64_t calls = tally.calls.load(), mismatches = tally.mismatches.load(),
                 failures = tally.failures.load();
  std::printf("soak: %" PRIu64 " calls in %.1f s (%.0f/s), %" PRIu64 " mismatches, %" PRIu64
              " failed calls\n",
              calls, elapsed, static_cast<double>(calls) / elapsed, mismatches, failures);
  std::printf("soak: resident memory %.1f MiB after the %.0f s warm-up, at most %.1f MiB later, "
              "%.1f MiB at the end, peak %.1f MiB: %s\n",
              mib(warm.rss_kb), warm_up, mib(rss_max), mib(end.rss_kb), mib(peak),
              memory_flat ? "flat" : "GROWING");
  std::printf("soak: threads %" PRIu64 " after the warm-up, %" PRIu64 " to %" PRIu64
              " later (%d host threads and this one among them): %s\n",
              warm.threads, threads_min, threads_max, hosts, threads_flat ? "flat" : "MOVING");
  // Prints the figures again as one finished sentence. The string built for a moving thread count
  // is a temporary that lives until the end of this statement, so its c_str() stays valid during
  // the call.
  std::printf("README: A %.0f-second soak (%d host threads, thread counts 0, 1, 2, 3, 7 and 64) "
              "made %" PRIu64 " calls with %" PRIu64 " mismatches; resident memory was %.1f MiB "
              "after the warm-up and %.1f MiB at the end (peak %.1f MiB, %s), and the process had "
              "%" PRIu64 " threads after the warm-up and %s.\n",
              elapsed, hosts, calls, mismatches, mib(warm.rss_kb), mib(end.rss_kb), mib(peak),
              memory_flat ? "flat" : "growing", warm.threads,
              threads_flat ? "the same number throughout"
                           : ("between " + std::to_string(threads_min) + " and " +
                              std::to_string(threads_max) + " later").c_str());
  // Memory growth is reported either way, but it fails the run only when --require-flat-memory was
  // given.
  const bool ok = mismatches == 0 && failures == 0 && threads_flat &&
                  (memory_flat || !require_flat_memory);
  return ok ? 0 : 1;
}
