// qel_sample_pick through the public header: the argument checks, exact
// tokens against the plain reference, the edge cases of greedy choice, cuts,
// NaN and infinities, thread counts, and the distribution of the draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel_native.h"
#include "random.h"
#include "sample_reference.h"

namespace {

// A temperature at or below zero means greedy choice, top_k = 0 means no cut by count, and top_p =
// 1 leaves the nucleus uncut.
struct Setting {
  float temperature;
  int32_t top_k;
  float top_p;
};

// std::to_string prints six decimals, so a temperature of 1e-39 appears as 0.000000, just like the
// greedy one.
std::string describe(const Setting& s) {
  return "T=" + std::to_string(s.temperature) + " top_k=" + std::to_string(s.top_k) +
         " top_p=" + std::to_string(s.top_p);
}

// Runs the library on whole rows. The row length is derived from the size, so rows must be nonzero
// and divide logits.size(). A failed call is reported with EXPECT, because ASSERT cannot be used
// in a function that returns a value.
std::vector<int32_t> pick(const std::vector<float>& logits, uint64_t rows,
                          const std::vector<uint64_t>& seeds, const Setting& s,
                          uint64_t threads) {
  const uint64_t vocab = logits.size() / rows;
  // -99 is no valid token, so a row left unwritten cannot pass for a result.
  std::vector<int32_t> out(rows, -99);
  EXPECT_EQ(qel_sample_pick(logits.data(), rows, vocab, seeds.data(), s.temperature, s.top_k,
                            s.top_p, out.data(), threads),
            QEL_OK)
      << describe(s);
  return out;
}

// The expected tokens, one row at a time: each depends on that row's logits, its own seed and the
// setting. That independence is what lets the tests demand equal tokens for every thread count.
std::vector<int32_t> reference(const std::vector<float>& logits, uint64_t rows,
                               const std::vector<uint64_t>& seeds, const Setting& s) {
  const uint64_t vocab = logits.size() / rows;
  std::vector<int32_t> out(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    out[r] = static_cast<int32_t>(
        ref::sample_row(logits.data() + r * vocab, vocab, seeds[r], s.temperature, s.top_k,
                        s.top_p));
  }
  return out;
}

std::vector<uint64_t> seeds_from(uint64_t first, uint64_t count) {
  std::vector<uint64_t> seeds(count);
  // Multiplying by an odd constant is one-to-one modulo 2^64, so distinct row numbers give
  // distinct seeds with bits spread over the whole word. The product may wrap, which is defined
  // for unsigned types.
  for (uint64_t r = 0; r < count; ++r) seeds[r] = (first + r) * 0x2545F4914F6CDD1Dull;
  return seeds;
}

TEST(SamplePick, BadArgumentsReturnFirstFailingCheckAndWriteNothing) {
  float logits[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint64_t seeds[2] = {1, 2};
  int32_t out[2];
  // 2^32 x 2^32 is 2^64, which wraps to 0, so the size check has to notice the overflow and not
  // just test the product.
  const uint64_t big = uint64_t{1} << 32;
  struct Case {
    const char* what;
    const float* logits;
    uint64_t rows, vocab;
    const uint64_t* seeds;
    float temperature, top_p;
    int32_t* out;
    uint64_t threads;
    int32_t status;
  };
  // Refusal of a long row comes last: bad threads, temperature or top_p are reported ahead of it.
  // 3 x 0x5555555555555555 is exactly 2^64 - 1, the largest product that fits, so that case passes
  // the overflow check and fails on the row length alone.
  const Case cases[] = {
      {"null logits", nullptr, 2, 4, seeds, 1, 1, out, 1, QEL_NULL_POINTER},
      {"null seeds", logits, 2, 4, nullptr, 1, 1, out, 1, QEL_NULL_POINTER},
      {"null out", logits, 2, 4, seeds, 1, 1, nullptr, 1, QEL_NULL_POINTER},
      {"null out before zero rows", logits, 0, 4, seeds, 1, 1, nullptr, 1, QEL_NULL_POINTER},
      {"zero rows", logits, 0, 4, seeds, 1, 1, out, 1, QEL_INVALID_ARGUMENT},
      {"zero vocab", logits, 2, 0, seeds, 1, 1, out, 1, QEL_INVALID_ARGUMENT},
      {"rows x vocab = 2^64", logits, big, big, seeds, 1, 1, out, 1, QEL_INVALID_ARGUMENT},
      {"rows x vocab above 2^64", logits, UINT64_MAX, 2, seeds, 1, 1, out, 1,
       QEL_INVALID_ARGUMENT},
      {"NaN temperature", logits, 2, 4, seeds, NAN, 1, out, 1, QEL_INVALID_ARGUMENT},
      {"infinite temperature", logits, 2, 4, seeds, INFINITY, 1, out, 1, QEL_INVALID_ARGUMENT},
      {"-infinite temperature", logits, 2, 4, seeds, -INFINITY, 1, out, 1,
       QEL_INVALID_ARGUMENT},
      {"NaN top_p", logits, 2, 4, seeds, 1, NAN, out, 1, QEL_INVALID_ARGUMENT},
      {"infinite top_p", logits, 2, 4, seeds, 1, INFINITY, out, 1, QEL_INVALID_ARGUMENT},
      {"-NaN top_p", logits, 2, 4, seeds, 1, -NAN, out, 1, QEL_INVALID_ARGUMENT},
      {"threads 1025", logits, 2, 4, seeds, 1, 1, out, 1025, QEL_INVALID_ARGUMENT},
      {"threads 2^64-1", logits, 2, 4, seeds, 1, 1, out, UINT64_MAX, QEL_INVALID_ARGUMENT},
      // Rows too long to have a working size in bytes are refused before
      // anything is read (the buffers here are tiny).
      {"vocab 2^61", logits, 1, uint64_t{1} << 61, seeds, 1, 1, out, 1, QEL_INTERNAL_FAILURE},
      {"vocab 2^60, greedy", logits, 1, uint64_t{1} << 60, seeds, 0, 1, out, 1,
       QEL_INTERNAL_FAILURE},
      {"rows x vocab = 2^64 - 1", logits, 3, 0x5555555555555555ull, seeds, 1, 1, out, 0,
       QEL_INTERNAL_FAILURE},
      {"threads checked before the row length", logits, 1, uint64_t{1} << 61, seeds, 1, 1, out,
       1025, QEL_INVALID_ARGUMENT},
      {"NaN temperature before the row length", logits, 1, uint64_t{1} << 61, seeds, NAN, 1, out,
       1, QEL_INVALID_ARGUMENT},
      {"non-finite top_p before the row length", logits, 1, uint64_t{1} << 61, seeds, 1,
       INFINITY, out, 1, QEL_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    out[0] = out[1] = 0x5A5A5A5A;
    // top_k is fixed at 40, far above the vocab of 4 in most cases, as no value of it is an error
    // to be tested here.
    EXPECT_EQ(qel_sample_pick(c.logits, c.rows, c.vocab, c.seeds, c.temperature, 40, c.top_p,
                              c.out, c.threads),
              c.status)
        << c.what;
    EXPECT_EQ(out[0], 0x5A5A5A5A) << c.what << ": output written";
    EXPECT_EQ(out[1], 0x5A5A5A5A) << c.what << ": output written";
  }
}

TEST(SamplePick, AcceptsPointersAtAnyByte) {
  const uint64_t rows = 3, vocab = 301;
  const auto logits = ref::model_logits(rows * vocab, 4);
  const auto seeds = seeds_from(10, rows);
  const Setting s{0.8f, 50, 0.9f};
  const auto want = reference(logits, rows, seeds, s);
  // Copies one to three bytes past an aligned start.
  std::vector<unsigned char> lbuf(logits.size() * 4 + 16), sbuf(rows * 8 + 16), obuf(rows * 4 + 16);
  for (size_t shift = 1; shift < 4; ++shift) {
    unsigned char* l = lbuf.data() + shift;
    unsigned char* sd = sbuf.data() + shift;
    unsigned char* o = obuf.data() + shift;
    std::memcpy(l, logits.data(), logits.size() * 4);
    std::memcpy(sd, seeds.data(), rows * 8);
    for (uint64_t threads : {1u, 0u}) {
      std::memset(o, 0, rows * 4);
      ASSERT_EQ(qel_sample_pick(reinterpret_cast<const float*>(l), rows, vocab,
                                reinterpret_cast<const uint64_t*>(sd), s.temperature, s.top_k,
                                s.top_p, reinterpret_cast<int32_t*>(o), threads),
                QEL_OK);
      // The tokens are copied out with memcpy because the output address is not aligned for
      // int32_t and should not be read through such a pointer here.
      std::vector<int32_t> got(rows);
      std::memcpy(got.data(), o, rows * 4);
      EXPECT_EQ(got, want) << "shift " << shift << " threads " << threads;
    }
  }
}

// Rows of several kinds: model-like, integer-valued (ties), all equal, with
// NaN of both signs and infinities, and a negative bulk.
std::vector<float> rows_of_kinds(uint64_t vocab) {
  // Five rows joined into one array, so the caller must pass rows = 5. Each kind starts from its
  // own seed.
  std::vector<float> all;
  for (int kind = 0; kind < 5; ++kind) {
    std::vector<float> x = ref::model_logits(vocab, static_cast<uint32_t>(40 + kind));
    for (uint64_t i = 0; i < vocab; ++i) {
      if (kind == 1) x[i] = std::floor(x[i]);
      if (kind == 2) x[i] = -3.5f;
      // NaN at 0, 22, 44 and so on, and -NaN at 11, 33 and so on.
      if (kind == 3 && i % 11 == 0) x[i] = i % 22 == 0 ? NAN : -NAN;
      // Runs after the NaN line and wins where both apply: index 44 is a multiple of 11 and 44 %
      // 13 is 5, so it ends up as -INFINITY. The first +INFINITY is at 5 and the first -INFINITY
      // at 18.
      if (kind == 3 && i % 13 == 5) x[i] = i % 26 == 5 ? INFINITY : -INFINITY;
      // exp(-1000) is zero even in double precision, so this row has usable weights only when
      // logits are taken relative to the largest.
      if (kind == 4) x[i] = -1000.0f + x[i];
    }
    all.insert(all.end(), x.begin(), x.end());
  }
  return all;
}

TEST(SamplePick, MatchesReferenceForEverySetting) {
  const uint64_t vocab = 1000, rows = 5;
  const auto logits = rows_of_kinds(vocab);
  // 1e-39 makes the inverse temperature +inf (0 x inf is NaN), 3e38 makes
  // it subnormal, so scaled values collapse to zeros of both signs.
  const float temperatures[] = {0.0f, -0.0f, -1.0f, 0.7f, 1.0f, 2.0f, 1e-39f, 3e38f};
  // 999, 1000 and 5000 lie just below, at and beyond the row length; 0 and -1 are the values that
  // are not positive.
  const int32_t top_ks[] = {0, 1, 40, 999, 1000, 5000, -1};
  const float top_ps[] = {-0.5f, 0.0f, 0.5f, 0.9f, 1.0f, 1.5f};
  for (float temperature : temperatures) {
    for (int32_t top_k : top_ks) {
      for (float top_p : top_ps) {
        for (uint64_t seed_base : {1u, 977u}) {
          const Setting s{temperature, top_k, top_p};
          const auto seeds = seeds_from(seed_base, rows);
          const auto want = reference(logits, rows, seeds, s);
          EXPECT_EQ(pick(logits, rows, seeds, s, 1), want) << describe(s);
          // The same call with the thread argument 0 must give the tokens of the single-threaded
          // one.
          EXPECT_EQ(pick(logits, rows, seeds, s, 0), want) << describe(s);
        }
      }
    }
  }
}

TEST(SamplePick, LongRowsMatchReference) {
  // Rows 1 and 2 are a model's, the second with ties everywhere; row 3 is
  // flat, so that tens of thousands of entries pass every threshold.
  const uint64_t vocab = 151936, rows = 3;
  std::vector<float> logits = ref::model_logits(vocab * rows, 9);
  // Halving before the floor widens each step to two units of the original logit, which makes the
  // ties more frequent.
  for (uint64_t i = vocab; i < 2 * vocab; ++i) logits[i] = std::floor(logits[i] * 0.5f);
  // tanh keeps the row within -1 and 1, so at temperature 1 no entry weighs more than e^2, about
  // 7.4 times, another.
  for (uint64_t i = 2 * vocab; i < 3 * vocab; ++i) logits[i] = std::tanh(logits[i] * 0.1f);
  const Setting settings[] = {{0.0f, 0, 1.0f},    {1.0f, 0, 1.0f},   {0.7f, 40, 0.95f},
                              {1.0f, 0, 0.9f},    {1.5f, 5000, 1.0f}, {0.6f, 1, 0.5f},
                              {2.0f, 0, 0.999f},  {0.1f, 30000, 0.9f}};
  for (const Setting& s : settings) {
    const auto seeds = seeds_from(3, rows);
    EXPECT_EQ(pick(logits, rows, seeds, s, 0), reference(logits, rows, seeds, s)) << describe(s);
  }
}

// NaN ranks below every number, even -INFINITY, and equal maxima go to the lowest index. In {-NAN,
// -5, NAN} the answer is 1; a row of nothing but NaN falls back to 0. -0 and +0 compare equal, so
// the first of them is taken.
TEST(SamplePick, GreedyTakesTheFirstLargestAndIgnoresTheSeed) {
  struct Case {
    std::vector<float> row;
    int32_t want;
  };
  const Case cases[] = {
      {{1, 3, 3, 2}, 1},
      {{NAN, 2, NAN, 2}, 1},
      {{-NAN, -5, NAN}, 1},
      {{-INFINITY, -INFINITY}, 0},
      {{NAN, NAN, NAN}, 0},
      {{NAN, -INFINITY, 7}, 2},
      {{-0.0f, 0.0f}, 0},
      {{5, INFINITY, 9, INFINITY}, 1},
      {{4}, 0},
  };
  for (const Case& c : cases) {
    for (float temperature : {0.0f, -0.0f, -2.5f}) {
      for (uint64_t seed : {0ull, 12345ull}) {
        int32_t out = -1;
        // top_k = 3 and top_p = 0.2 are passed on purpose: together with the changing seed they
        // must have no effect when the temperature is zero or below.
        ASSERT_EQ(qel_sample_pick(c.row.data(), 1, c.row.size(), &seed, temperature, 3, 0.2f, &out,
                                  1),
                  QEL_OK);
        EXPECT_EQ(out, c.want) << "row of " << c.row.size() << " at T=" << temperature;
      }
    }
  }
}

// Tokens of `rows` copies of one row, each with its own seed.
std::vector<int32_t> draws(const std::vector<float>& row, uint64_t rows, const Setting& s) {
  std::vector<float> logits;
  for (uint64_t r = 0; r < rows; ++r) logits.insert(logits.end(), row.begin(), row.end());
  return pick(logits, rows, seeds_from(100, rows), s, 0);
}

TEST(SamplePick, EdgeCasesOfTheDraw) {
  // vocab 1: always 0.
  for (int32_t t : draws({-7.0f}, 50, {0.5f, 3, 0.1f})) EXPECT_EQ(t, 0);
  // Identical logits: every index comes out, chosen by the seed alone.
  {
    const auto tokens = draws(std::vector<float>(8, 2.0f), 400, {1.0f, 0, 1.0f});
    // With equal chances, one index stays out of 400 draws with probability (7/8)^400, around
    // 10^-23, so a missing index points to a fault.
    for (int i = 0; i < 8; ++i) EXPECT_NE(std::count(tokens.begin(), tokens.end(), i), 0) << i;
  }
  // A logit more than 21 x temperature above all others always wins.
  {
    std::vector<float> row = ref::model_logits(300, 5);
    for (float& f : row) f = std::min(f, 10.0f);
    // The other logits are capped at 10, so this one, 52.01, leads by 42.01, or 21.005 after
    // dividing by the temperature of 2. Each rival then weighs less than e^-21, about 8 x 10^-10.
    row[123] = 10.0f + 21.0f * 2.0f + 0.01f;
    // top_k = 300 equals the row length: it cuts nothing but asks for a cut, so the same result is
    // expected with and without one.
    for (const Setting& s : {Setting{2.0f, 0, 1.0f}, Setting{2.0f, 300, 1.0f}}) {
      for (int32_t t : draws(row, 200, s)) ASSERT_EQ(t, 123) << describe(s);
    }
  }
  // top_k 1 with several equal maxima: the seed decides among them only.
  {
    std::vector<float> row = {1, 5, 2, 5, 5, 0};
    // Greedy choice would return 1 each time. Here the cut at one entry must keep every logit
    // equal to the largest, so 3 and 4 come out as well.
    const auto tokens = draws(row, 300, {0.9f, 1, 1.0f});
    for (int32_t t : tokens) ASSERT_TRUE(t == 1 || t == 3 || t == 4) << t;
    for (int32_t i : {1, 3, 4}) EXPECT_NE(std::count(tokens.begin(), tokens.end(), i), 0) << i;
  }
  // top_p at or below 0 keeps only the largest key.
  for (float top_p : {0.0f, -3.0f}) {
    // At temperature 5 the logits 4 and 3.9 weigh almost the same, 1 to 0.98, so without the cut
    // index 2 would turn up nearly as often as index 1.
    const auto tokens = draws({1, 4, 3.9f, 2}, 100, {5.0f, 0, top_p});
    for (int32_t t : tokens) ASSERT_EQ(t, 1);
  }
  // NaN logits never win; a row of only NaN gives 0; +inf wins over numbers.
  {
    const auto tokens = draws({NAN, 1, -NAN, 1.5f, NAN}, 300, {3.0f, 0, 1.0f});
    for (int32_t t : tokens) ASSERT_TRUE(t == 1 || t == 3) << t;
    for (int32_t t : draws({NAN, -NAN, NAN}, 20, {1.0f, 0, 0.5f})) EXPECT_EQ(t, 0);
    // Two infinities have no usable ratio, since inf - inf is NaN, so the first one is taken
    // whatever the seed, unlike finite ties, which the seed decides.
    for (int32_t t : draws({3, INFINITY, 2, INFINITY}, 50, {1.0f, 0, 0.9f})) EXPECT_EQ(t, 1);
  }
  // Seeds alone make draws differ; the same seed repeats its token.
  {
    std::vector<float> row(64);
    for (size_t i = 0; i < row.size(); ++i) row[i] = std::sin(static_cast<float>(i));
    const Setting s{1.5f, 0, 1.0f};
    const auto first = draws(row, 100, s);
    EXPECT_EQ(draws(row, 100, s), first);
    // Guards against a sampler that repeats itself but ignores its seed, which the comparison
    // above would accept.
    EXPECT_GT(std::set<int32_t>(first.begin(), first.end()).size(), 5u);
  }
}

TEST(SamplePick, SameTokensForEveryThreadCount) {
  const uint64_t vocab = 20000, rows = 13;
  const auto logits = ref::model_logits(vocab * rows, 21);
  const auto seeds = seeds_from(77, rows);
  for (const Setting& s : {Setting{0.0f, 0, 1.0f}, Setting{0.8f, 40, 0.95f}, Setting{1.2f, 0, 0.8f}}) {
    const auto want = pick(logits, rows, seeds, s, 1);
    // The single-threaded tokens are tied to the reference once, so the loop below can blame a
    // mismatch on the thread count.
    EXPECT_EQ(want, reference(logits, rows, seeds, s)) << describe(s);
    // 1024 is the largest count accepted and far more than the 13 rows; 2, 3 and 7 do not divide
    // 13 evenly.
    for (uint64_t threads : {2u, 3u, 7u, 0u, 1024u}) {
      EXPECT_EQ(pick(logits, rows, seeds, s, threads), want) << describe(s) << " threads " << threads;
    }
  }
}

TEST(SamplePick, ManyHostThreadsAtOnce) {
  const uint64_t vocab = 5000, rows = 6;
  const auto logits = ref::model_logits(vocab * rows, 31);
  const auto seeds = seeds_from(5, rows);
  const Setting s{0.9f, 40, 0.9f};
  const auto want = reference(logits, rows, seeds, s);
  std::vector<std::thread> hosts;
  // One int per host thread: each thread writes its own element, so no lock is needed. A
  // vector<bool> would pack them into shared words and make the writes race.
  std::vector<int> failures(6, 0);
  for (int h = 0; h < 6; ++h) {
    // h is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, which are joined before the function ends.
    hosts.emplace_back([&, h] {
      for (int round = 0; round < 10; ++round) {
        std::vector<int32_t> out(rows);
        // h % 3 gives the thread arguments 0, 1 and 2 to two hosts each, so calls with different
        // settings overlap.
        if (qel_sample_pick(logits.data(), rows, vocab, seeds.data(), s.temperature, s.top_k,
                            s.top_p, out.data(), static_cast<uint64_t>(h % 3)) != QEL_OK ||
            out != want) {
          ++failures[h];
        }
      }
    });
  }
  for (auto& t : hosts) t.join();
  for (int h = 0; h < 6; ++h) EXPECT_EQ(failures[h], 0) << "host thread " << h;
}

// The draws follow the temperature-scaled softmax restricted to the top-k and
// nucleus set: a chi-square bound over many seeds (fixed, so the test is
// deterministic). The rows are built so that the cuts fall far from any
// rounding question.
TEST(SamplePick, DrawsFollowTheRestrictedSoftmax) {
  struct Config {
    Setting s;
    uint64_t vocab;
  };
  const Config configs[] = {{{0.7f, 20, 0.9f}, 64}, {{2.0f, 0, 1.0f}, 12}, {{1.0f, 0, 0.6f}, 40}};
  const uint64_t n = 40000;
  for (const Config& c : configs) {
    std::vector<float> row(c.vocab);
    for (uint64_t i = 0; i < c.vocab; ++i) row[i] = 3.0f * std::sin(static_cast<float>(i) * 1.7f);
    // The expected set: the top k by value, then the shortest prefix whose
    // mass reaches top_p.
    std::vector<uint64_t> order(c.vocab);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return row[a] > row[b]; });
    const double inv_t = 1.0 / c.s.temperature;
    // The loops below index order up to keep, so a config's top_k must not exceed its vocab.
    const uint64_t keep = c.s.top_k > 0 ? static_cast<uint64_t>(c.s.top_k) : c.vocab;
    std::vector<double> p(c.vocab, 0.0);
    double total = 0;
    // Exponents are taken relative to the largest logit, so the first term is 1 and the sum cannot
    // overflow.
    for (uint64_t j = 0; j < keep; ++j) total += std::exp((row[order[j]] - row[order[0]]) * inv_t);
    double mass = 0;
    uint64_t kept = 0;
    // The entry that crosses the threshold is kept: shares of 0.5, 0.3 and 0.2 with top_p = 0.6
    // keep two entries.
    for (; kept < keep && mass < c.s.top_p * total; ++kept) {
      mass += std::exp((row[order[kept]] - row[order[0]]) * inv_t);
    }
    // Skipped for top_p = 1, where the mass is the same sum as the total and the distance is zero
    // by design. Otherwise a cut closer than 0.1% of the total could fall differently through
    // rounding in the library.
    if (c.s.top_p < 1.0f) {
      ASSERT_GT(std::abs(mass - c.s.top_p * total), 1e-3 * total) << "cut too close to call";
    }
    for (uint64_t j = 0; j < kept; ++j) {
      // Divided by the kept mass and not by the total, so that the probabilities of the kept set
      // add up to 1.
      p[order[j]] = std::exp((row[order[j]] - row[order[0]]) * inv_t) / mass;
    }
    const auto tokens = draws(row, n, c.s);
    std::vector<double> count(c.vocab, 0.0);
    for (int32_t t : tokens) count[static_cast<size_t>(t)] += 1;
    double chi2 = 0;
    for (uint64_t i = 0; i < c.vocab; ++i) {
      if (p[i] == 0) {
        // A single draw here is an error, not chance. Skipping the index also avoids dividing by
        // an expected count of zero.
        EXPECT_EQ(count[i], 0) << "index " << i << " is outside the cut set";
        continue;
      }
      const double expected = p[i] * n;
      chi2 += (count[i] - expected) * (count[i] - expected) / expected;
    }
    // The kept counts must add up to n, which takes away one degree of freedom. A chi-square value
    // has mean df and variance 2 df, hence the form of the bound: 12 kept entries give df = 11 and
    // a limit of about 11 + 32.8 + 10 = 53.8.
    const double df = static_cast<double>(kept) - 1;
    // Far in the tail: a correct sampler fails this about once in 10^6.
    EXPECT_LT(chi2, df + 7.0 * std::sqrt(2.0 * df) + 10.0)
        << describe(c.s) << " kept " << kept << " chi2 " << chi2;
  }
}

// Small enough to run under emulation of older processors.
TEST(EmulatedSmoke, SamplePick) {
  const uint64_t vocab = 37, rows = 3;
  const auto logits = ref::model_logits(vocab * rows, 2);
  const auto seeds = seeds_from(1, rows);
  // One greedy setting, one with both cuts and one plain draw, so a short run still passes through
  // the three ways of choosing a token.
  for (const Setting& s : {Setting{0.0f, 0, 1.0f}, Setting{0.9f, 5, 0.8f}, Setting{1.0f, 0, 1.0f}}) {
    const auto want = reference(logits, rows, seeds, s);
    for (uint64_t threads : {1u, 2u, 0u}) EXPECT_EQ(pick(logits, rows, seeds, s, threads), want);
  }
}

}  // namespace
