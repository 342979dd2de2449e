// The sampler's pieces against the plain reference: nucleus weights, the
// noise and its ceiling, the whole-row scans at every level, and whole rows
// over the paths a row can take (lists that fit, lists that overflow, ties,
// NaN) at every level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "levels.h"
#include "math/runtime_math.h"
#include "random.h"
#include "reference.h"
#include "sample/noise.h"
#include "sample/part_sums.h"
#include "sample/row.h"
#include "sample/scan.h"
#include "sample/weight.h"
#include "sample_reference.h"

namespace {

using qel::sample::Logits;

class SampleScan : public qel_test::LevelTest {
 protected:
  const qel::sample::RowKernels& kernels() const { return qel::sample::row_kernels(GetParam()); }
};
QEL_INSTANTIATE_PER_LEVEL(SampleScan);

class SampleRow : public SampleScan {};
QEL_INSTANTIATE_PER_LEVEL(SampleRow);

uint64_t block_first(const qel::sample::Blocks& blocks, uint64_t b) { return b * blocks.size; }
uint64_t block_end(const qel::sample::Blocks& blocks, uint64_t b, uint64_t n) {
  return std::min(n, (b + 1) * blocks.size);
}

float float_of(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Differences d in [-21, 0]: a stride through every float by bit pattern,
// and both sides of every rounding boundary of d * log2(e).
std::vector<float> weight_cases() {
  std::vector<float> ds;
  // A stride through every float in [-21, -0], by bit pattern.
  for (uint32_t b = 0x80000000u; b <= ref::bits_of(-21.0f); b += 997) ds.push_back(float_of(b));
  ds.push_back(-21.0f);
  ds.push_back(0.0f);
  ds.push_back(-0.0f);
  // Both sides of every rounding boundary of d * log2(e): halfway points and
  // integers.
  const float L = float_of(0x3FB8AA3Bu);
  for (int k = 0; k <= 61; ++k) {
    float d = -0.5f * static_cast<float>(k) / L;
    for (int step = 0; step < 4; ++step) d = std::nextafter(d, 0.0f);
    for (int step = 0; step < 9 && d >= -21.0f; ++step) {
      ds.push_back(d);
      d = std::nextafter(d, -INFINITY);
    }
  }
  return ds;
}

TEST(SampleWeight, MatchesReferenceOverTheWholeRange) {
  const std::vector<float> ds = weight_cases();
  for (float d : ds) {
    ASSERT_EQ(uint64_t{qel::sample::nucleus_weight(d)}, ref::nucleus_weight(d))
        << "d = " << d << " (bits " << std::hex << ref::bits_of(d) << ")";
  }
}

TEST(SampleNoise, MatchesReferenceAndItsCeilingHoldsForEveryDraw) {
  for (uint64_t seed : {0ull, 1ull, 0x0123456789ABCDEFull, ~0ull}) {
    for (uint64_t i : {0ull, 1ull, 2ull, 151935ull, 1ull << 40}) {
      const float g = qel::sample::gumbel_of(qel::sample::noise_bits(seed, i));
      ASSERT_EQ(ref::bits_of(g), ref::bits_of(ref::gumbel_noise(seed, i))) << seed << " " << i;
    }
  }
  // Skipping an entry whose v + ceiling cannot beat the best is sound only if
  // the ceiling is at least -g for every one of the 2^23 draws.
  const float top = qel::sample::noise_ceiling_max();
  for (uint32_t u = 0; u < (1u << 23); ++u) {
    const float minus_g = -qel::sample::gumbel_of(u);
    const float ceiling = qel::sample::noise_ceiling(u);
    ASSERT_GE(ceiling, minus_g) << "u = " << u;
    ASSERT_LE(ceiling, top) << "u = " << u;
    if (u >= (1u << 22)) {  // tight in the upper half, where winners come from
      ASSERT_LT(ceiling - minus_g, 0.5f) << "u = " << u;
    }
  }
}

// Rows of n entries with one special value at a few places, and a repeated
// maximum.
std::vector<std::vector<float>> scan_rows(uint64_t n) {
  const float specials[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 3.0f};
  std::vector<std::vector<float>> rows;
  for (int s = 0; s < 7; ++s) {
    for (uint64_t at : {uint64_t{0}, n / 2, n - 1}) {
      std::vector<float> x = ref::random_floats(n, static_cast<uint32_t>(n * 10 + s));
      x[at] = specials[s];
      if (s == 6 && n > 2) x[n - 2] = 3.0f;
      rows.push_back(x);
    }
  }
  rows.emplace_back(n, NAN);
  rows.emplace_back(n, -INFINITY);
  rows.emplace_back(n, -0.0f);
  std::vector<float> zeros(n, -0.0f);
  zeros[n / 2] = 0.0f;
  rows.push_back(zeros);
  return rows;
}

TEST_P(SampleScan, MaximaBlocksAndFirstGreatestFollowTheSequentialRule) {
  const uint64_t block = 16;
  float block_max[8];
  uint32_t block_top[8];
  for (uint64_t n = 1; n <= 100; ++n) {
    for (const auto& x : scan_rows(n)) {
      const qel::sample::Blocks blocks{block, (n + block - 1) / block, block_max, block_top};
      const float m = kernels().scaled_max(x.data(), n, 0.5f, blocks);
      float want = -INFINITY;
      for (uint64_t b = 0; b < blocks.count; ++b) {
        float want_block = -INFINITY;
        for (uint64_t i = block_first(blocks, b); i < block_end(blocks, b, n); ++i) {
          const float v = x[i] * 0.5f;
          if (v > want_block) want_block = v;
          ASSERT_LE(ref::order_key(v), block_top[b]) << "n=" << n << " entry " << i;
        }
        ASSERT_EQ(block_max[b], want_block) << "n=" << n << " block " << b;
        if (want_block > want) want = want_block;
      }
      ASSERT_EQ(m, want) << "n=" << n;
      ASSERT_EQ(kernels().first_greatest(x.data(), n),
                ref::sample_row(x.data(), n, 0, 0.0f, 0, 1.0f))
          << "n=" << n;
    }
  }
}

// The whole-row passes compute the weights in vectors, each level its own
// way: a row of every case of the scalar test, maximum 0, must give the
// reference's weights, bin by bin and in total.
TEST_P(SampleScan, RowWeightsMatchTheReferenceOverTheWholeRange) {
  const std::vector<float> ds = weight_cases();
  std::vector<uint64_t> even(2048, 0), odd(2048, 0), want(2048, 0);
  uint64_t total = 0;
  const uint32_t probe = ref::order_key(-3.0f);
  uint64_t above = 0;
  for (float d : ds) {
    const uint64_t weight = ref::nucleus_weight(d);
    want[ref::order_key(d) >> 21] += weight;
    total += weight;
    if (ref::order_key(d) >= probe) above += weight;
  }
  kernels().weigh_row(ds.data(), ds.size(), 1.0f, 0.0f, 0, 21, even.data(), odd.data());
  for (int b = 0; b < 2048; ++b) ASSERT_EQ(even[b] + odd[b], want[b]) << "bin " << b;
  const qel::sample::NucleusSums sums =
      kernels().nucleus_sums(ds.data(), ds.size(), 1.0f, 0.0f, 0, probe);
  EXPECT_EQ(sums.total, total);
  EXPECT_EQ(sums.above, above);
}

TEST_P(SampleScan, CollectAndWeighMatchTheScalarRules) {
  const uint64_t n = 1000, block = 64;
  std::vector<float> x = ref::model_logits(n, 3);
  x[5] = NAN;
  x[6] = -NAN;
  x[700] = INFINITY;
  x[701] = -INFINITY;
  float block_max[16];
  uint32_t block_top[16];
  const qel::sample::Blocks blocks{block, (n + block - 1) / block, block_max, block_top};
  const float scale = 1.25f;
  kernels().scaled_max(x.data(), n, scale, blocks);  // fills the blocks
  for (float cut : {-1e30f, -3.0f, 0.0f, 4.0f, 9.0f, INFINITY}) {
    const uint32_t lower = ref::order_key(cut);
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < n; ++i) {
      if (ref::order_key(x[i] * scale) >= lower) want.push_back(i);
    }
    std::vector<uint32_t> list(n);
    ASSERT_EQ(kernels().collect_at_least(x.data(), n, scale, blocks, lower, list.data(), n),
              want.size());
    list.resize(want.size());
    EXPECT_EQ(list, want) << "cut " << cut;
    if (!want.empty()) {
      EXPECT_EQ(kernels().collect_at_least(x.data(), n, scale, blocks, lower, list.data(),
                                           want.size() - 1),
                want.size())
          << "an overflowing list reports capacity + 1";
    }
    // Spans with ends inside and at the edges of a vector.
    for (const auto [first, end] : {std::pair<uint64_t, uint64_t>{0, n}, {3, 3}, {5, 21},
                                    {16, 32}, {700, 703}, {999, 1000}}) {
      std::vector<uint32_t> span_want;
      for (uint32_t i : want) {
        if (i >= first && i < end) span_want.push_back(static_cast<uint32_t>(i - first));
      }
      std::vector<uint32_t> offsets(qel::sample::kSpan);
      offsets.resize(kernels().collect_span(x.data(), first, end, scale, lower, offsets.data()));
      EXPECT_EQ(offsets, span_want) << "cut " << cut << " span " << first << ".." << end;
    }
  }
  // m is +inf here, so every difference is NaN or -inf: weigh a finite copy.
  x[700] = 30.0f;
  const float finite_m = kernels().scaled_max(x.data(), n, scale, blocks);
  // Bins of key bits 21-31 from several lower keys, and bins of bits 10-20
  // into one array for both parities.
  const std::pair<uint32_t, int> weighings[] = {
      {0, 21}, {ref::order_key(-5.0f), 21}, {ref::order_key(20.0f), 21}, {0, 10}};
  for (const auto [lower, shift] : weighings) {
    std::vector<uint64_t> even(2048, 0), odd(2048, 0), want(2048, 0);
    uint64_t* second = shift == 21 ? odd.data() : even.data();
    kernels().weigh_row(x.data(), n, scale, finite_m, lower, shift, even.data(), second);
    for (uint64_t i = 0; i < n; ++i) {
      const float v = x[i] * scale;
      const float d = v - finite_m;
      if (ref::order_key(v) >= lower && d >= -21.0f) {
        want[(ref::order_key(v) >> shift) & 0x7FF] += ref::nucleus_weight(d);
      }
    }
    for (int b = 0; b < 2048; ++b) {
      ASSERT_EQ(even[b] + (shift == 21 ? odd[b] : 0), want[b]) << "bin " << b << " shift " << shift;
    }
  }
  // Bins of the entries from a probe key alone, and the total of all, with
  // the probe above, below and at the lower key.
  const std::pair<uint32_t, uint32_t> probes[] = {{0, ref::order_key(-5.0f)},
                                                  {0, ref::order_key(2.0f)},
                                                  {ref::order_key(-5.0f), ref::order_key(4.0f)},
                                                  {ref::order_key(4.0f), ref::order_key(-5.0f)},
                                                  {ref::order_key(4.0f), ref::order_key(4.0f)}};
  for (const auto [lower, probe] : probes) {
    std::vector<uint64_t> even(2048, 0), odd(2048, 0), want(2048, 0);
    uint64_t want_total = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const float v = x[i] * scale;
      const float d = v - finite_m;
      if (ref::order_key(v) < lower || !(d >= -21.0f)) continue;
      want_total += ref::nucleus_weight(d);
      if (ref::order_key(v) >= probe) want[ref::order_key(v) >> 21] += ref::nucleus_weight(d);
    }
    EXPECT_EQ(kernels().weigh_above(x.data(), n, scale, finite_m, lower, probe, even.data(),
                                    odd.data()),
              want_total)
        << "lower " << lower << " probe " << probe;
    for (int b = 0; b < 2048; ++b) {
      ASSERT_EQ(even[b] + odd[b], want[b]) << "bin " << b << " probe " << probe;
    }
  }
  // Bands of keys: the values of their entries in index order, and a band
  // that overflows its list stops there without writing past it.
  for (const auto [low, high] : {std::pair<float, float>{2.0f, 2.5f}, {-1.0f, 0.5f},
                                 {-INFINITY, INFINITY}, {40.0f, 50.0f}}) {
    const uint32_t lower = ref::order_key(low), upper = ref::order_key(high);
    std::vector<float> want;
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t key = ref::order_key(x[i] * scale);
      if (key >= lower && key <= upper) want.push_back(x[i] * scale);
    }
    std::vector<float> got(n, 0.0f);
    const uint64_t count =
        kernels().collect_band(x.data(), n, scale, blocks, lower, upper, got.data(), n);
    ASSERT_EQ(count, want.size()) << "band " << low << ".." << high;
    for (uint64_t j = 0; j < count; ++j) {
      ASSERT_EQ(ref::bits_of(got[j]), ref::bits_of(want[j])) << "band " << low << " value " << j;
    }
    if (!want.empty()) {
      std::vector<float> small(want.size() + 16, 7.0f);
      EXPECT_EQ(kernels().collect_band(x.data(), n, scale, blocks, lower, upper, small.data(),
                                       want.size() - 1),
                want.size())
          << "an overflowing band reports capacity + 1";
      for (uint64_t j = want.size() - 1; j < small.size(); ++j) {
        ASSERT_EQ(small[j], 7.0f) << "written past the capacity at " << j;
      }
    }
  }
}

// Rows of several kinds, chosen so that thresholds fall inside wide bins,
// survivors overflow the row's list, or NaN keys sit at either end.
std::vector<float> row_of(int kind, uint64_t n, uint32_t seed) {
  std::vector<float> x = ref::model_logits(n, seed);
  switch (kind) {
    case 1:  // few distinct values: ties everywhere
      for (float& f : x) f = std::floor(f);
      break;
    case 2:  // all equal
      for (float& f : x) f = 1.25f;
      break;
    case 3:  // NaN of both signs and infinities mixed in
      for (uint64_t i = 0; i < n; i += 7) x[i] = (i / 7) % 2 == 0 ? NAN : -NAN;
      if (n > 3) x[3] = -INFINITY;
      break;
    case 4:  // narrow: everything within 1 of each other, all survive reach
      for (float& f : x) f = 0.25f * std::tanh(f);
      break;
    default:
      break;
  }
  return x;
}

TEST_P(SampleRow, MatchesReferenceOnEveryPath) {
  const uint64_t sizes[] = {1, 2, 7, 300, 9000};
  const float temperatures[] = {0.0f, 0.7f, 1.0f, 2.0f};
  const int32_t top_ks[] = {0, 1, 40, 5000, -1};
  const float top_ps[] = {-1.0f, 0.0f, 0.5f, 0.9f, 0.999f, 1.0f};
  qel::sample::RowScratch scratch;
  for (uint64_t n : sizes) {
    for (int kind = 0; kind < 5; ++kind) {
      const std::vector<float> x = row_of(kind, n, static_cast<uint32_t>(n + kind));
      for (float temperature : temperatures) {
        for (int32_t top_k : top_ks) {
          for (float top_p : top_ps) {
            for (uint64_t seed : {7ull, 0x9E3779B97F4A7C15ull}) {
              const qel::sample::Params params{temperature > 0 ? 1.0f / temperature : 0.0f,
                                               static_cast<uint32_t>(top_k), top_p, &kernels(),
                                               qel::runtime_math().logf};
              const uint64_t got =
                  qel::sample::pick_row(Logits(x.data(), n), seed, params, scratch);
              const uint64_t want =
                  ref::sample_row(x.data(), n, seed, temperature, top_k, top_p);
              ASSERT_EQ(got, want) << "n=" << n << " kind=" << kind << " T=" << temperature
                                   << " top_k=" << top_k << " top_p=" << top_p
                                   << " seed=" << seed;
            }
          }
        }
      }
    }
  }
}

// The draw over a whole row screens every entry with the noise of its own
// index (hashed many lanes at a time) and takes the logarithms of the few
// that may win in batches: over many seeds, with the runtime's logf called
// entry by entry and many at a time, the token is the reference's.
TEST_P(SampleRow, WholeRowDrawsMatchReferenceOverManySeeds) {
  const uint64_t n = 20011;  // not a multiple of any width
  const std::vector<float> x = ref::model_logits(n, 5);
  qel::sample::RowScratch scratch;
  for (qel::MathVariant logf : {qel::MathVariant::kRuntime, qel::runtime_math().logf}) {
    for (float temperature : {1.0f, 3.0f}) {
      for (uint64_t seed = 0; seed < 64; ++seed) {
        const qel::sample::Params params{1.0f / temperature, 0, 1.0f, &kernels(), logf};
        ASSERT_EQ(qel::sample::pick_row(Logits(x.data(), n), seed, params, scratch),
                  ref::sample_row(x.data(), n, seed, temperature, 0, 1.0f))
            << "T=" << temperature << " seed=" << seed;
      }
    }
  }
}

// Top-p alone over model rows of a real vocabulary size: peaked rows, where
// a few entries above the probe carry the nucleus, and flatter ones (seeds 5
// and 6), where it runs deep into the bulk and the row is binned from a key
// that a sample of it puts below the threshold.
TEST_P(SampleRow, VocabularyRowsWithTopPAloneMatchReference) {
  const uint64_t n = 201088;
  qel::sample::RowScratch scratch;
  for (const uint32_t row : {3u, 5u, 6u, 10u}) {
    const std::vector<float> x = ref::model_logits(n, row);
    for (const float top_p : {0.5f, 0.9f, 0.95f}) {
      for (uint64_t seed = 0; seed < 4; ++seed) {
        const qel::sample::Params params{1.0f, 0, top_p, &kernels(), qel::runtime_math().logf};
        ASSERT_EQ(qel::sample::pick_row(Logits(x.data(), n), seed, params, scratch),
                  ref::sample_row(x.data(), n, seed, 1.0f, 0, top_p))
            << "row " << row << " top_p=" << top_p << " seed=" << seed;
      }
    }
  }
}

// Rows whose nucleus runs deep into the bulk, where the row is binned from
// a key that a sample puts below the threshold, and binned whole when the
// key turns out too high: a flat row with NaN and -inf mixed in, the same
// row under a top-k cut that leaves more entries than a list holds, and a
// row whose sampled spans hold its largest value and the rest values at
// least 2 lower, so that the sample puts the whole weight at the largest
// while the rest of the row carries a sixth of it (top-p 0.5 stays there,
// 0.9 and 0.99 do not; the draws over many seeds tell their cuts apart).
TEST_P(SampleRow, DeepNucleusRowsMatchReference) {
  const uint64_t n = 65536, spans = qel::sample::kDeepSpans;
  const uint64_t span = qel::sample::PartSums::kSpanLength, stride = qel::sample::deep_stride(n);
  std::vector<float> flat = ref::model_logits(n, 5);
  for (float& f : flat) f = std::min(f, 6.0f);  // no entry far above the bulk
  for (uint64_t i = 3; i < n; i += 4099) flat[i] = i % 2 != 0 ? NAN : -INFINITY;
  std::vector<float> misleading = ref::model_logits(n, 6);
  for (float& f : misleading) f = std::min(0.5f * f, 2.0f);
  for (uint64_t j = 0; j < spans; ++j) {
    for (uint64_t i = j * stride; i < j * stride + span; ++i) misleading[i] = 4.0f;
  }
  struct Case {
    const std::vector<float>* x;
    int32_t top_k;
    uint64_t seeds;
  };
  const Case cases[] = {{&flat, 0, 3}, {&flat, 20000, 3}, {&misleading, 0, 24}};
  qel::sample::RowScratch scratch;
  for (const Case& c : cases) {
    for (const float top_p : {0.5f, 0.9f, 0.99f}) {
      for (uint64_t seed = 0; seed < c.seeds; ++seed) {
        const qel::sample::Params params{1.0f, static_cast<uint32_t>(c.top_k), top_p, &kernels(),
                                         qel::runtime_math().logf};
        ASSERT_EQ(qel::sample::pick_row(Logits(c.x->data(), n), seed, params, scratch),
                  ref::sample_row(c.x->data(), n, seed, 1.0f, c.top_k, top_p))
            << (c.x == &flat ? "flat" : "misleading") << " top_k=" << c.top_k
            << " top_p=" << top_p << " seed=" << seed;
      }
    }
  }
}

// Rows of more than a million entries have blocks of more than 1024 entries
// (here 1072), which the draw screens in several stretches: a model row,
// and the same row with two entries raised far above the rest, one at the
// maximum (offered before the scan) and one 1.25 below it at either side of
// a stretch's end, which only the scan offers and which wins some draws.
TEST_P(SampleRow, RowsWithLongBlocksMatchReference) {
  const uint64_t n = (uint64_t{1} << 20) + 40013, block = 1072;
  std::vector<float> x = ref::model_logits(n, 11);
  const float top = *std::max_element(x.begin(), x.end());
  qel::sample::RowScratch scratch;
  const auto draw = [&](float temperature, uint32_t top_k, uint64_t seed) {
    const qel::sample::Params params{1.0f / temperature, top_k, 1.0f, &kernels(),
                                     qel::runtime_math().logf};
    const uint64_t got = qel::sample::pick_row(Logits(x.data(), n), seed, params, scratch);
    EXPECT_EQ(got, ref::sample_row(x.data(), n, seed, temperature, top_k, 1.0f))
        << "T=" << temperature << " k=" << top_k << " seed=" << seed;
    return got;
  };
  for (uint64_t seed = 0; seed < 4; ++seed) {
    draw(1.0f, 0, seed);
    draw(2.0f, 20000, seed);
  }
  x[10 * block + 5] = top + 30.0f;
  for (const uint64_t at : {600 * block + 1023, 600 * block + 1024, 601 * block - 1}) {
    const float saved = x[at];
    x[at] = top + 28.75f;
    int wins = 0;
    for (uint64_t seed = 0; seed < 24; ++seed) wins += draw(1.0f, 0, seed) == at;
    EXPECT_GT(wins, 0) << "entry " << at;
    x[at] = saved;
  }
}

}  // namespace
