/*
 * Checks how a byte range is turned into a plan of 4096-aligned reads, without doing any I/O. A
 * table pins the exact plan for chosen ranges, chunk sizes and thread counts, and a seeded random
 * sweep then tests the rules that must hold for every plan it draws. The range check comes first
 * in that sequence: read_plan is given ranges that end at or below kMaxRangeEnd, and the last test
 * covers the ones that are refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "direct/plan.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

TEST(ReadPlan, CutsTheAlignedSpanIntoPieces) {
  struct Case {
    const char* what;
    // A zero chunk or thread count asks for the default: 16 MiB pieces and up to 4 workers.
    uint64_t offset, len, chunk, threads;
    uint64_t aligned_start, aligned_end, piece, pieces, workers, buffer;
  };
  const uint64_t top = qel::kMaxRangeEnd;  // 2^64 - 4096
  // The span is widened to sectors, then divided by the chunk, rounding up: 40 MiB from 100
  // becomes 40 MiB + 4096, hence 3 pieces of at most 16 MiB. Workers never outnumber pieces, and
  // the buffer is the smaller of chunk and span, so a chunk capped at 256 MiB still needs just 40
  // MiB here.
  const Case cases[] = {
      {"5 + 10: one sector", 5, 10, 0, 0, 0, 4096, 16 * MiB, 1, 1, 4096},
      {"4096 + 8192: one aligned piece", 4096, 8192, 0, 0, 4096, 12288, 16 * MiB, 1, 1, 8192},
      {"8192 + 1808: one sector", 8192, 1808, 0, 0, 8192, 12288, 16 * MiB, 1, 1, 4096},
      {"40 MiB default: 16+16+8", 0, 40 * MiB, 0, 0, 0, 40 * MiB, 16 * MiB, 3, 3, 16 * MiB},
      {"40 MiB, threads 2", 0, 40 * MiB, 0, 2, 0, 40 * MiB, 16 * MiB, 3, 2, 16 * MiB},
      {"40 MiB from 100", 100, 40 * MiB, 0, 0, 0, 40 * MiB + 4096, 16 * MiB, 3, 3, 16 * MiB},
      {"chunk 1 gives 4096", 0, 40 * MiB, 1, 0, 0, 40 * MiB, 4096, 10240, 4, 4096},
      {"chunk 4095", 0, 40 * MiB, 4095, 0, 0, 40 * MiB, 4096, 10240, 4, 4096},
      {"chunk 4097 rounds up", 0, 40 * MiB, 4097, 0, 0, 40 * MiB, 8192, 5120, 4, 8192},
      {"chunk 300 MiB is capped", 0, 40 * MiB, 300 * MiB, 0, 0, 40 * MiB, 256 * MiB, 1, 1,
       40 * MiB},
      {"chunk 256 MiB + 1 is capped", 0, 1 * MiB, 256 * MiB + 1, 0, 0, 1 * MiB, 256 * MiB, 1, 1,
       1 * MiB},
      {"chunk 2^64 - 1 is capped", 0, 600 * MiB, UINT64_MAX, 0, 0, 600 * MiB, 256 * MiB, 3, 3,
       256 * MiB},
      {"threads 1", 0, 40 * MiB, 4096, 1, 0, 40 * MiB, 4096, 10240, 1, 4096},
      {"threads 32", 0, 40 * MiB, 4096, 32, 0, 40 * MiB, 4096, 10240, 32, 4096},
      {"threads 100 acts as 32", 0, 40 * MiB, 4096, 100, 0, 40 * MiB, 4096, 10240, 32, 4096},
      {"threads 2^64 - 1 acts as 32", 0, 40 * MiB, 4096, UINT64_MAX, 0, 40 * MiB, 4096, 10240,
       32, 4096},
      {"last byte below the top", top - 1, 1, 0, 0, top - 4096, top, 16 * MiB, 1, 1, 4096},
      {"the whole addressable range", 0, top, 0, 0, 0, top, 16 * MiB, uint64_t{1} << 40, 4,
       16 * MiB},
  };
  for (const Case& c : cases) {
    const qel::ReadPlan p = qel::read_plan(c.offset, c.len, c.chunk, c.threads);
    EXPECT_EQ(p.offset, c.offset) << c.what;
    // The end stays as requested, unrounded; aligned_end carries the rounded one.
    EXPECT_EQ(p.end, c.offset + c.len) << c.what;
    EXPECT_EQ(p.aligned_start, c.aligned_start) << c.what;
    EXPECT_EQ(p.aligned_end, c.aligned_end) << c.what;
    EXPECT_EQ(p.chunk, c.piece) << c.what;
    EXPECT_EQ(p.pieces, c.pieces) << c.what;
    EXPECT_EQ(p.workers, c.workers) << c.what;
    EXPECT_EQ(p.buffer_size, c.buffer) << c.what;
  }
}

TEST(ReadPlan, LastPieceIsShorterAndEndsOnASector) {
  // The aligned span is 40 MiB + 4096, so two full pieces leave 8 MiB + 4096 for the third.
  const qel::ReadPlan p = qel::read_plan(100, 40 * MiB, 0, 0);
  EXPECT_EQ(p.piece_start(0), 0u);
  EXPECT_EQ(p.piece_length(0), 16 * MiB);
  EXPECT_EQ(p.piece_start(2), 32 * MiB);
  EXPECT_EQ(p.piece_length(2), 8 * MiB + 4096);
}

// Every piece of any plan starts and ends on a multiple of 4096, is at most
// one chunk (so one request fits in 32 bits), and the pieces tile the
// aligned span without gap or overlap.
TEST(ReadPlan, PiecesTileTheSpanAlignedForAnyRange) {
  // The fixed seed makes a failing draw come back on the next run.
  std::mt19937_64 gen(7);
  const uint64_t scales[] = {1, 4096, MiB, 1ull << 32, 1ull << 50, qel::kMaxRangeEnd};
  for (int i = 0; i < 20000; ++i) {
    // Picking a scale first gives tiny and huge lengths alike; a plain 64-bit draw would nearly
    // always be huge. The length lies between 1 and kMaxRangeEnd, so the subtraction below cannot
    // wrap.
    const uint64_t len = 1 + gen() % scales[gen() % 6];
    const uint64_t room = std::min(qel::kMaxRangeEnd - len, scales[gen() % 6]);
    // A length that fills the whole range leaves no room, and a modulo by zero must be avoided.
    // Otherwise offset + len stays below kMaxRangeEnd.
    const uint64_t offset = room == 0 ? 0 : gen() % room;
    // About a third of the draws take the default; the others reach 512 MiB, past the 256 MiB cap.
    // Thread counts likewise run to 39, past the limit of 32.
    const uint64_t chunk = gen() % 3 == 0 ? 0 : gen() % (512 * MiB);
    const uint64_t threads = gen() % 40;
    ASSERT_FALSE(qel::range_end_invalid(offset, len));
    const qel::ReadPlan p = qel::read_plan(offset, len, chunk, threads);
    ASSERT_EQ(p.aligned_start % 4096, 0u);
    ASSERT_EQ(p.aligned_end % 4096, 0u);
    ASSERT_LE(p.aligned_start, offset);
    ASSERT_GE(p.aligned_end, offset + len);
    ASSERT_LT(p.aligned_end - (offset + len), 4096u);
    ASSERT_EQ(p.chunk % 4096, 0u);
    ASSERT_GE(p.chunk, 4096u);
    ASSERT_LE(p.chunk, 256 * MiB);
    ASSERT_GE(p.pieces, 1u);
    ASSERT_GE(p.workers, 1u);
    ASSERT_LE(p.workers, 32u);
    ASSERT_LE(p.workers, p.pieces);
    // Check the first, a middle and the last two pieces rather than all.
    const uint64_t ks[] = {0, p.pieces / 2, p.pieces > 1 ? p.pieces - 2 : 0, p.pieces - 1};
    // With a single piece all four indices are 0; the guard on pieces - 2 keeps it from wrapping.
    for (uint64_t k : ks) {
      const uint64_t start = p.piece_start(k), length = p.piece_length(k);
      // Starts spaced exactly one chunk apart, with every piece but the last a full chunk, leave
      // neither gap nor overlap.
      ASSERT_EQ(start, p.aligned_start + k * p.chunk);
      ASSERT_EQ(start % 4096, 0u);
      ASSERT_EQ(length % 4096, 0u);
      ASSERT_GT(length, 0u);
      ASSERT_LE(length, p.chunk);
      ASSERT_LE(length, p.buffer_size);
      if (k + 1 < p.pieces) ASSERT_EQ(length, p.chunk);
    }
    ASSERT_EQ(p.piece_start(p.pieces - 1) + p.piece_length(p.pieces - 1), p.aligned_end);
  }
}

TEST(ReadPlan, RangeEndsAboveTheTopOrWrappingAreRefused) {
  const uint64_t top = qel::kMaxRangeEnd;
  struct Case {
    uint64_t offset, len;
    bool invalid;
  };
  // Wrapping sums look small, so comparing the sum alone would accept them: 2^63 + 2^63 wraps to
  // 0, and 5 + (2^64 - 1) to 4. An empty range may sit at the top itself but not one byte above
  // it.
  const Case cases[] = {
      {0, 1, false},          {0, top, false},          {1, top, true},
      {top - 10, 10, false},  {top - 10, 11, true},     {top, 0, false},
      {top + 1, 0, true},     {UINT64_MAX, 1, true},    {1ull << 63, 1ull << 63, true},
      {5, UINT64_MAX, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qel::range_end_invalid(c.offset, c.len), c.invalid) << c.offset << " + " << c.len;
  }
}

}  // namespace
