// qel_gemv_bf16_group, qel_gemv_mxfp4_group and qel_gemv_mxfp4_ggml_group
// through the public header: every product equals its single-product call,
// and no argument fault writes anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mxfp4_reference.h"
#include "qel_native.h"
#include "random.h"
#include "reference.h"

namespace {

// The products of one group call, in parallel arrays as the exports take them.
struct Group {
  // Borrowed pointers, index j of each array belonging to product j. Copying a Group copies the
  // pointers and not the data, so a test can spoil a copy and leave the matrices and outputs
  // behind it as they were.
  std::vector<const uint16_t*> bf16;
  std::vector<const uint8_t*> codes, scales, blocks;
  std::vector<uint64_t> rows, cols, batch;
  std::vector<const float*> x;
  std::vector<float*> y;

  // The product count passed on is rows.size(), so the other arrays must be at least as long as
  // rows; the fault cases overwrite entries and never resize.
  int32_t run_bf16(uint64_t threads) const {
    return qel_gemv_bf16_group(rows.size(), bf16.data(), rows.data(), cols.data(), x.data(),
                               batch.data(), y.data(), threads);
  }
  int32_t run_native(uint64_t threads) const {
    return qel_gemv_mxfp4_group(rows.size(), codes.data(), scales.data(), rows.data(),
                                cols.data(), x.data(), batch.data(), y.data(), threads);
  }
  // This layout takes one pointer per product where the native one takes codes and scales apart,
  // so a broken scales entry cannot reach it.
  int32_t run_ggml(uint64_t threads) const {
    return qel_gemv_mxfp4_ggml_group(rows.size(), blocks.data(), rows.data(), cols.data(),
                                     x.data(), batch.data(), y.data(), threads);
  }
};

// Matrices, inputs and outputs of a few products: (N, K, B, input index).
// Products naming the same input index share one input array.
struct Products {
  struct Shape {
    uint64_t N, K, B;
    // Index into `inputs`. The first product to name an index sizes that array as its B * K, so
    // later products sharing it must not need more: {64, 544, 8, 0} makes 4352 floats, of which
    // {40, 512, 8, 0} reads 4096.
    int input;
  };
  std::vector<Shape> shapes;
  std::vector<std::vector<uint16_t>> bf16;
  std::vector<ref::Mxfp4Matrix> native;
  std::vector<std::vector<uint8_t>> ggml;
  std::vector<std::vector<float>> inputs, outputs;
  // One MXFP4 expectation serves both layouts, because `ggml` is converted from the same codes and
  // scales as `native`.
  std::vector<std::vector<float>> want_bf16, want_mxfp4;

  explicit Products(std::vector<Shape> s) : shapes(std::move(s)) {
    for (size_t j = 0; j < shapes.size(); ++j) {
      const Shape& p = shapes[j];
      // The index is mixed in so that products of equal shape still get different seeds: three
      // products of 4 rows use 4, 105 and 206. Results landing in the wrong product's output can
      // then be told apart.
      const auto seed = static_cast<uint32_t>(j * 101 + p.N);
      bf16.push_back(ref::random_bf16(p.N * p.K, seed));
      // One block covers 32 weights, so K has to be a multiple of 32 for the division to match
      // whole rows: 40 x 64 gives 80 blocks.
      native.push_back(ref::random_mxfp4(p.N * p.K / 32, seed));
      ggml.push_back(ref::native_to_ggml(native[j].codes.data(), native[j].scales.data(),
                                         p.N * p.K / 32));
      // Growing `inputs` here is harmless to the pointers in a Group, since those are taken by
      // group() after construction.
      if (static_cast<size_t>(p.input) >= inputs.size()) inputs.resize(p.input + 1);
      if (inputs[p.input].empty()) inputs[p.input] = ref::random_floats(p.B * p.K, seed + 7);
      // NaN marks an output as not yet written, which untouched() relies on.
      outputs.emplace_back(p.B * p.N, std::nanf(""));
      want_bf16.emplace_back(p.B * p.N);
      want_mxfp4.emplace_back(p.B * p.N);
    }
    compute_wants();
  }
  // Each product's single call on one thread, from the inputs as they are.
  void compute_wants() {
    // The reference is the library's own single-product call, so the tests prove that group and
    // single calls agree, not that the arithmetic is right. The want buffers are overwritten in
    // place, so this may be run again whenever the inputs change.
    for (size_t j = 0; j < shapes.size(); ++j) {
      const Shape& p = shapes[j];
      const float* x = inputs[p.input].data();
      EXPECT_EQ(qel_gemv_bf16_rows(bf16[j].data(), p.N, p.K, x, p.B, want_bf16[j].data(), 1),
                QEL_OK);
      EXPECT_EQ(qel_gemv_mxfp4_rows(native[j].codes.data(), native[j].scales.data(), p.N, p.K,
                                    x, p.B, want_mxfp4[j].data(), 1),
                QEL_OK);
    }
  }
  // The result points into this object's vectors. It stays usable while the object lives and those
  // vectors are not reallocated; refilling inputs or outputs in place is fine.
  Group group() {
    Group g;
    for (size_t j = 0; j < shapes.size(); ++j) {
      g.bf16.push_back(bf16[j].data());
      g.codes.push_back(native[j].codes.data());
      g.scales.push_back(native[j].scales.data());
      g.blocks.push_back(ggml[j].data());
      g.rows.push_back(shapes[j].N);
      g.cols.push_back(shapes[j].K);
      g.batch.push_back(shapes[j].B);
      g.x.push_back(inputs[shapes[j].input].data());
      g.y.push_back(outputs[j].data());
    }
    return g;
  }
  void clear_outputs() {
    // Filling keeps each buffer at its address, so the y pointers of an existing Group remain
    // valid.
    for (auto& o : outputs) std::fill(o.begin(), o.end(), std::nanf(""));
  }
  void expect(const std::vector<std::vector<float>>& want, const std::string& what) const {
    for (size_t j = 0; j < shapes.size(); ++j) {
      // The comparison is of bits, so even 0.0 against -0.0 fails. A failed ASSERT here leaves
      // this helper, not the test that called it.
      ASSERT_EQ(std::memcmp(outputs[j].data(), want[j].data(), want[j].size() * sizeof(float)),
                0)
          << what << ", product " << j;
    }
  }
  // Meaningful on outputs still holding the NaN fill, from the constructor or clear_outputs(). A
  // written value shows up by not being NaN.
  bool untouched() const {
    for (const auto& o : outputs)
      for (float v : o)
        if (!std::isnan(v)) return false;
    return true;
  }
};

TEST(GemvGroup, EveryProductEqualsItsSingleCall) {
  // A query/key/value-like group sharing one input, a product of one row and
  // products of other widths and batches.
  Products p({{40, 64, 3, 0}, {8, 64, 3, 0}, {8, 64, 3, 0}, {1, 96, 1, 1}, {13, 544, 9, 2},
              {6, 32, 8, 3}});
  Group g = p.group();
  // A thread count of 0 is accepted too and must give the same bits as the explicit counts.
  for (uint64_t threads : {1u, 2u, 3u, 7u, 0u}) {
    const std::string t = " threads=" + std::to_string(threads);
    p.clear_outputs();
    ASSERT_EQ(g.run_bf16(threads), QEL_OK);
    p.expect(p.want_bf16, "bf16" + t);
    p.clear_outputs();
    ASSERT_EQ(g.run_native(threads), QEL_OK);
    p.expect(p.want_mxfp4, "native" + t);
    // Native and ggml share their expected values, so without this the native results left in the
    // outputs would let a ggml call that wrote nothing pass.
    p.clear_outputs();
    ASSERT_EQ(g.run_ggml(threads), QEL_OK);
    p.expect(p.want_mxfp4, "ggml" + t);
  }
}

// Workers keep the inputs they put in a decoder's order from one row chunk
// of a call to the next: inputs rewritten in place between two calls of the
// same kind, and one input array read at other widths or batches in the
// same call, must each be taken as they are.
TEST(GemvGroup, InputsRewrittenBetweenCallsOrSharedAtOtherWidths) {
  // All four products read input 0. At 544 columns its second vector starts at float 544, at 512
  // columns at float 512, so an input prepared for one width is wrong for the other. The last
  // product has the first one's width and batch again, after two that differ.
  Products p({{64, 544, 8, 0}, {40, 512, 8, 0}, {24, 544, 3, 0}, {48, 544, 8, 0}});
  Group g = p.group();
  // Makes the same products as separate calls on three threads, through the same x and y pointers
  // as the group, and stops at the first status that is not QEL_OK.
  const auto single = [&](bool bf16) {
    for (size_t j = 0; j < p.shapes.size(); ++j) {
      const auto& s = p.shapes[j];
      const int32_t status =
          bf16 ? qel_gemv_bf16_rows(p.bf16[j].data(), s.N, s.K, g.x[j], s.B, g.y[j], 3)
               : qel_gemv_mxfp4_rows(p.native[j].codes.data(), p.native[j].scales.data(), s.N,
                                     s.K, g.x[j], s.B, g.y[j], 3);
      if (status != QEL_OK) return status;
    }
    // Spelled as int32_t so that both return statements deduce the same type for the lambda.
    return int32_t{QEL_OK};
  };
  struct Kind {
    const char* what;
    std::function<int32_t()> run;
    bool bf16;
  };
  const Kind kinds[] = {{"bf16 group", [&] { return g.run_bf16(3); }, true},
                        {"native group", [&] { return g.run_native(3); }, false},
                        {"ggml group", [&] { return g.run_ggml(3); }, false},
                        {"bf16 single calls", [&] { return single(true); }, true},
                        {"native single calls", [&] { return single(false); }, false}};
  // Carried on across kinds and rounds, 99 to 108 in all, so no run repeats the seed of an earlier
  // one.
  uint32_t seed = 99;
  for (const Kind& k : kinds) {
    for (int round = 0; round < 2; ++round) {
      const std::vector<float> fresh = ref::random_floats(p.inputs[0].size(), seed++);
      // Copying into the existing storage is the point: the address stays the same while the
      // contents change, so an input remembered by its address would give old results. Replacing
      // the vector could also leave g.x dangling.
      std::copy(fresh.begin(), fresh.end(), p.inputs[0].begin());  // the same array
      // Has to follow the copy, because the expected values depend on the new inputs.
      p.compute_wants();
      p.clear_outputs();
      ASSERT_EQ(k.run(), QEL_OK);
      p.expect(k.bf16 ? p.want_bf16 : p.want_mxfp4,
               std::string(k.what) + (round == 0 ? "" : ", inputs rewritten"));
    }
  }
}

TEST(GemvGroup, OneProductOfOneRowInParallelMode) {
  // Two threads for a single row: there are fewer rows than threads to share them.
  Products p({{1, 64, 2, 0}});
  Group g = p.group();
  ASSERT_EQ(g.run_bf16(2), QEL_OK);
  p.expect(p.want_bf16, "bf16");
  ASSERT_EQ(g.run_ggml(2), QEL_OK);
  p.expect(p.want_mxfp4, "ggml");
}

// Each case breaks one argument of a valid three-product group; nothing of
// any product may be written.
TEST(GemvGroup, BadArgumentsReturnFirstFailingCheckAndWriteNothing) {
  Products p({{4, 32, 1, 0}, {4, 32, 1, 0}, {4, 32, 1, 0}});
  alignas(16) float spare[8];
  // The array is aligned to 16, so two bytes in is exactly 2 mod 4, misaligned for a float. The
  // test itself never dereferences this pointer.
  float* y_2 = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(spare) + 2);
  struct Fault {
    const char* what;
    // A plain function pointer suffices because the lambdas capture nothing; the misaligned
    // address is therefore handed in as an argument.
    void (*apply)(Group&, float* misaligned);
    int32_t bf16, mxfp4;  // statuses; 0 means "not applicable"
    uint64_t threads = 1;
  };
  // Cases with two faults fix the order of checks: product 0 with 0 rows is reported before
  // product 1's null x, and null weights before a bad thread count. The size cases reach 2^61 by
  // different routes: 2^56 rows x 32 cols, and 2^30 vectors x 2^31 rows, where rows x cols is just
  // 2^36 and so the batch is what makes it too large.
  const Fault faults[] = {
      {"product 0 x null", [](Group& g, float*) { g.x[0] = nullptr; }, QEL_NULL_POINTER,
       QEL_NULL_POINTER},
      {"product 2 y null", [](Group& g, float*) { g.y[2] = nullptr; }, QEL_NULL_POINTER,
       QEL_NULL_POINTER},
      {"product 1 weights null", [](Group& g, float*) { g.bf16[1] = nullptr; g.codes[1] = nullptr; g.blocks[1] = nullptr; },
       QEL_NULL_POINTER, QEL_NULL_POINTER},
      {"product 1 scales null", [](Group& g, float*) { g.scales[1] = nullptr; }, 0,
       QEL_NULL_POINTER},
      {"product 1 cols 40", [](Group& g, float*) { g.cols[1] = 40; }, 0, QEL_INVALID_ARGUMENT},
      {"product 2 rows 0", [](Group& g, float*) { g.rows[2] = 0; }, QEL_INVALID_ARGUMENT,
       QEL_INVALID_ARGUMENT},
      {"product 1 batch 0", [](Group& g, float*) { g.batch[1] = 0; }, QEL_INVALID_ARGUMENT,
       QEL_INVALID_ARGUMENT},
      {"product 0 cols 0 before product 1 y null",
       [](Group& g, float*) { g.cols[0] = 0; g.y[1] = nullptr; }, QEL_INVALID_ARGUMENT,
       QEL_INVALID_ARGUMENT},
      {"product 0 rows 0 hides product 1 x null",
       [](Group& g, float*) { g.rows[0] = 0; g.x[1] = nullptr; }, QEL_INVALID_ARGUMENT,
       QEL_INVALID_ARGUMENT},
      {"product 1 x null before product 2 batch 0",
       [](Group& g, float*) { g.x[1] = nullptr; g.batch[2] = 0; }, QEL_NULL_POINTER,
       QEL_NULL_POINTER},
      {"product 2 y at 2 mod 4", [](Group& g, float* m) { g.y[2] = m; }, QEL_INVALID_ARGUMENT,
       QEL_INVALID_ARGUMENT},
      {"product 1 rows x cols = 2^61", [](Group& g, float*) { g.rows[1] = uint64_t{1} << 56; },
       QEL_INVALID_ARGUMENT, QEL_INVALID_ARGUMENT},
      {"product 1 batch x rows = 2^61",
       [](Group& g, float*) { g.rows[1] = uint64_t{1} << 31; g.batch[1] = uint64_t{1} << 30; },
       QEL_INVALID_ARGUMENT, QEL_INVALID_ARGUMENT},
      {"threads 1025", [](Group&, float*) {}, QEL_INVALID_ARGUMENT, QEL_INVALID_ARGUMENT, 1025},
      {"product 0 weights null before threads 5000",
       [](Group& g, float*) { g.bf16[0] = nullptr; g.codes[0] = nullptr; g.blocks[0] = nullptr; },
       QEL_NULL_POINTER, QEL_NULL_POINTER, 5000},
  };
  for (const Fault& f : faults) {
    // A new Group for each case keeps one fault from carrying over into the next.
    Group g = p.group();
    f.apply(g, y_2);
    p.clear_outputs();
    if (f.bf16 != 0) {
      EXPECT_EQ(g.run_bf16(f.threads), f.bf16) << f.what << " (bf16)";
      EXPECT_TRUE(p.untouched()) << f.what << " (bf16): output written";
    }
    EXPECT_EQ(g.run_native(f.threads), f.mxfp4) << f.what << " (native)";
    EXPECT_TRUE(p.untouched()) << f.what << " (native): output written";
    // The ggml call takes no scales, so with this fault it would be a valid call and would write
    // its outputs. The match is on the text, so it must stay equal to the table entry.
    if (std::string(f.what) != "product 1 scales null") {
      EXPECT_EQ(g.run_ggml(f.threads), f.mxfp4) << f.what << " (ggml)";
      EXPECT_TRUE(p.untouched()) << f.what << " (ggml): output written";
    }
  }
}

TEST(GemvGroup, NullArraysAndZeroCount) {
  Products p({{4, 32, 1, 0}});
  Group g = p.group();
  const uint64_t n = 1;
  // The array pointers come before the count.
  EXPECT_EQ(qel_gemv_bf16_group(n, nullptr, g.rows.data(), g.cols.data(), g.x.data(),
                                g.batch.data(), g.y.data(), 1),
            QEL_NULL_POINTER);
  EXPECT_EQ(qel_gemv_bf16_group(n, g.bf16.data(), g.rows.data(), g.cols.data(), g.x.data(),
                                g.batch.data(), nullptr, 1),
            QEL_NULL_POINTER);
  // Two faults at once, a null array and a count of 0: the null pointer is the one reported.
  EXPECT_EQ(qel_gemv_mxfp4_group(0, g.codes.data(), nullptr, g.rows.data(), g.cols.data(),
                                 g.x.data(), g.batch.data(), g.y.data(), 1),
            QEL_NULL_POINTER)
      << "scales array null with count 0";
  EXPECT_EQ(qel_gemv_mxfp4_group(n, nullptr, g.scales.data(), g.rows.data(), g.cols.data(),
                                 g.x.data(), g.batch.data(), g.y.data(), 1),
            QEL_NULL_POINTER);
  EXPECT_EQ(qel_gemv_mxfp4_ggml_group(n, g.blocks.data(), nullptr, g.cols.data(), g.x.data(),
                                      g.batch.data(), g.y.data(), 1),
            QEL_NULL_POINTER);
  EXPECT_EQ(qel_gemv_mxfp4_ggml_group(n, g.blocks.data(), g.rows.data(), g.cols.data(),
                                      g.x.data(), nullptr, g.y.data(), 1),
            QEL_NULL_POINTER);
  // With every array present, a count of 0 is itself an invalid argument.
  EXPECT_EQ(qel_gemv_bf16_group(0, g.bf16.data(), g.rows.data(), g.cols.data(), g.x.data(),
                                g.batch.data(), g.y.data(), 1),
            QEL_INVALID_ARGUMENT);
  EXPECT_EQ(qel_gemv_mxfp4_group(0, g.codes.data(), g.scales.data(), g.rows.data(),
                                 g.cols.data(), g.x.data(), g.batch.data(), g.y.data(), 1),
            QEL_INVALID_ARGUMENT);
  EXPECT_EQ(qel_gemv_mxfp4_ggml_group(0, g.blocks.data(), g.rows.data(), g.cols.data(),
                                      g.x.data(), g.batch.data(), g.y.data(), 1),
            QEL_INVALID_ARGUMENT);
  // One look at the end covers all the calls above, since the outputs have held NaN since
  // construction.
  EXPECT_TRUE(p.untouched());
}

// Products each valid on their own whose row counts add up to 2^64: 16 bf16
// products of 2^60 rows, 512 MXFP4 products of 2^55 rows. Nothing is read
// from the (tiny) buffers because the check fails first.
TEST(GemvGroup, RowTotalPastTwoToTheSixtyFour) {
  alignas(16) uint16_t w[32] = {};
  alignas(16) float x[32] = {}, y[32];
  const auto* wb = reinterpret_cast<const uint8_t*>(w);
  for (bool bf16 : {true, false}) {
    // 16 x 2^60 and 512 x 2^55 are both exactly 2^64, which wraps to 0 in a uint64_t; a plain sum
    // of the rows would look like no work at all.
    const uint64_t count = bf16 ? 16 : 512;
    const uint64_t rows = bf16 ? uint64_t{1} << 60 : uint64_t{1} << 55;
    std::vector<const uint16_t*> ws(count, w);
    std::vector<const uint8_t*> bs(count, wb);
    // The widths keep each product at 2^60 weights, under the 2^61 refused elsewhere: 2^60 x 1 for
    // bf16 and 2^55 x 32 for MXFP4, whose rows are whole blocks of 32.
    std::vector<uint64_t> r(count, rows), c(count, bf16 ? 1 : 32), b(count, 1);
    std::vector<const float*> xs(count, x);
    std::vector<float*> ys(count, y);
    if (bf16) {
      EXPECT_EQ(qel_gemv_bf16_group(count, ws.data(), r.data(), c.data(), xs.data(), b.data(),
                                    ys.data(), 1),
                QEL_INVALID_ARGUMENT);
    } else {
      // The same bytes stand in for codes and scales; the pointers need only be non-null and
      // aligned for the call to get as far as the row total.
      EXPECT_EQ(qel_gemv_mxfp4_group(count, bs.data(), bs.data(), r.data(), c.data(), xs.data(),
                                     b.data(), ys.data(), 1),
                QEL_INVALID_ARGUMENT);
      EXPECT_EQ(qel_gemv_mxfp4_ggml_group(count, bs.data(), r.data(), c.data(), xs.data(),
                                          b.data(), ys.data(), 1),
                QEL_INVALID_ARGUMENT);
    }
  }
}

// Small enough to run under emulation of older processors.
TEST(EmulatedSmoke, GemvGroups) {
  // A small mix that still has a shared input, a single-row product and a batch of 9.
  Products p({{9, 64, 2, 0}, {5, 64, 2, 0}, {1, 32, 9, 1}});
  Group g = p.group();
  for (uint64_t threads : {1u, 2u}) {
    ASSERT_EQ(g.run_bf16(threads), QEL_OK);
    p.expect(p.want_bf16, "bf16");
    ASSERT_EQ(g.run_native(threads), QEL_OK);
    p.expect(p.want_mxfp4, "native");
    ASSERT_EQ(g.run_ggml(threads), QEL_OK);
    p.expect(p.want_mxfp4, "ggml");
  }
}

}  // namespace
