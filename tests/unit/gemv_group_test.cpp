// The task list of the grouped products: one chunk length from the total
// row count, tasks product by product, and where they run.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "gemv/group.h"

namespace {

struct Product {
  uint64_t rows;
};

struct Ran {
  uint64_t product, first, end;
  bool on_caller;
  bool operator<(const Ran& o) const {
    return std::tie(product, first) < std::tie(o.product, o.first);
  }
};

// Runs the group with a kernel that records what it was asked to do.
std::vector<Ran> run(const std::vector<Product>& products, uint64_t threads) {
  uint64_t total = 0;
  for (const Product& p : products) total += p.rows;
  std::mutex mu;
  std::vector<Ran> ran;
  const std::thread::id caller = std::this_thread::get_id();
  qel::run_group(products.data(), products.size(), total, threads,
                 [&](const Product& p, uint64_t first, uint64_t end) {
                   std::lock_guard<std::mutex> lock(mu);
                   ran.push_back({static_cast<uint64_t>(&p - products.data()), first, end,
                                  std::this_thread::get_id() == caller});
                 });
  std::sort(ran.begin(), ran.end());
  return ran;
}

TEST(GemvGroupTasks, ChunkFromTheTotalRowCount) {
  // 4096 + 1024 + 1024 rows with T = 8: chunk 192, 22 + 6 + 6 tasks.
  EXPECT_EQ(qel::group_chunk(6144, 8), 192u);
  const auto ran = run({{4096}, {1024}, {1024}}, 8);
  ASSERT_EQ(ran.size(), 34u);
  EXPECT_EQ(std::count_if(ran.begin(), ran.end(), [](const Ran& r) { return r.product == 0; }),
            22);
  const Ran& last_of_first = ran[21];
  EXPECT_EQ(last_of_first.product, 0u);
  EXPECT_EQ(last_of_first.first, 4032u);
  EXPECT_EQ(last_of_first.end, 4096u);

  // 3 + 5 + 100 rows with T = 4: chunk max(4, ceil(108 / 16)) = 7; products
  // shorter than a chunk are one task each: 1 + 1 + 15 tasks.
  const auto small = run({{3}, {5}, {100}}, 4);
  ASSERT_EQ(small.size(), 17u);
  EXPECT_EQ(small[0].end, 3u);
  EXPECT_EQ(small[1].end, 5u);
  for (size_t i = 2; i < small.size(); ++i) {
    EXPECT_EQ(small[i].product, 2u);
    EXPECT_EQ(small[i].first, 7 * (i - 2));
    EXPECT_EQ(small[i].end, std::min<uint64_t>(7 * (i - 1), 100));
  }
}

TEST(GemvGroupTasks, ChunkNeverBelowOneTileAndNeverWraps) {
  EXPECT_EQ(qel::group_chunk(1, 1024), 4u);
  EXPECT_EQ(qel::group_chunk(100, 16), 4u);
  EXPECT_EQ(qel::group_chunk(UINT64_MAX, 1), (uint64_t{1} << 62));
  EXPECT_EQ(qel::group_chunk(UINT64_MAX, 1024), UINT64_MAX / 4096 + 1);
}

TEST(GemvGroupTasks, SerialBelowTwoThreadsAndPooledFromTwo) {
  // T = 1: every product whole, in order, on the calling thread.
  const auto serial = run({{10}, {1}, {7}}, 1);
  ASSERT_EQ(serial.size(), 3u);
  for (uint64_t j = 0; j < 3; ++j) {
    EXPECT_EQ(serial[j].product, j);
    EXPECT_EQ(serial[j].first, 0u);
    EXPECT_TRUE(serial[j].on_caller);
  }
  // T = 2: even one product of one row goes to the pool.
  const auto pooled = run({{1}}, 2);
  ASSERT_EQ(pooled.size(), 1u);
  EXPECT_EQ(pooled[0].end, 1u);
  EXPECT_FALSE(pooled[0].on_caller);
}

}  // namespace
