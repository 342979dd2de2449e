#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame/guard.h"
#include "frame/memory.h"
#include "pool/parallel.h"
#include "pool/pool.h"

#ifndef _WIN32
#include <dirent.h>
#endif

namespace {

TEST(RowChunks, CutsAboutFourChunksPerWorker) {
  struct Case {
    uint64_t rows, threads, size, count;
  };
  // The sizes fit rows / (4 * threads) rounded up, but at least 4. For 4097 rows on 8 threads that
  // is 4097 / 32, so 129 rows and 32 chunks; 100 rows on 16 threads would give 2, is raised to 4,
  // and makes 25 chunks.
  const Case cases[] = {
      {4096, 8, 128, 32}, {100, 16, 4, 25}, {5, 2, 4, 2},     {14336, 2, 1792, 8},
      {1, 2, 4, 1},       {4, 1024, 4, 1},  {4097, 8, 129, 32}, {17, 1, 5, 4},
  };
  for (const Case& c : cases) {
    const qel::RowChunks chunks = qel::row_chunks(c.rows, c.threads);
    EXPECT_EQ(chunks.rows_per_chunk, c.size) << c.rows << " rows, T=" << c.threads;
    EXPECT_EQ(chunks.count, c.count) << c.rows << " rows, T=" << c.threads;
  }
}

TEST(ResolveThreads, DefaultAndLimits) {
  const uint64_t d = qel::default_pool_size();
  ASSERT_GE(d, 1u);
  uint64_t t = 0;
  // A request of 0 stands for the default size; 1024 is the largest count accepted.
  EXPECT_TRUE(qel::resolve_threads(0, &t));
  EXPECT_EQ(t, d);
  EXPECT_TRUE(qel::resolve_threads(1, &t));
  EXPECT_EQ(t, 1u);
  EXPECT_TRUE(qel::resolve_threads(1024, &t));
  EXPECT_EQ(t, 1024u);
  EXPECT_FALSE(qel::resolve_threads(1025, &t));
  EXPECT_FALSE(qel::resolve_threads(UINT64_MAX, &t, false));
}

TEST(Pool, RunsEveryItemExactlyOnce) {
  qel::Pool pool(3);
  for (uint64_t n : {1u, 2u, 3u, 7u, 1000u}) {
    // Atomics cannot be moved, so the vector gets its full size here and cannot grow later.
    std::vector<std::atomic<int>> hits(n);
    pool.run(n, [&](uint64_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "item " << i << " of " << n;
  }
  pool.run(0, [](uint64_t) { FAIL() << "no item expected"; });
}

// Loops that outlast the caller's spin (a few milliseconds), so that it
// sleeps and is woken when the last item is claimed or when it ends: the
// items run once each and the results they wrote are seen by the caller,
// also when several callers share the pool.
TEST(Pool, LoopsLongerThanTheCallersSpinFinishOnce) {
  qel::Pool pool(2);
  const auto run_long = [&](uint64_t n, std::chrono::microseconds each) {
    std::vector<uint64_t> out(n, 0);
    pool.run(n, [&](uint64_t i) {
      std::this_thread::sleep_for(each);
      out[i] += i + 1;
    });
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], i + 1) << "item " << i << " of " << n;
  };
  run_long(8, std::chrono::microseconds(1500));  // the last item claimed while the caller sleeps
  run_long(2, std::chrono::microseconds(6000));  // both claimed at once, long after
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c) {
    callers.emplace_back([&] {
      for (int r = 0; r < 3; ++r) run_long(5, std::chrono::microseconds(1000));
    });
  }
  for (auto& t : callers) t.join();
}

TEST(Pool, CarriesTheFirstFailureBack) {
  qel::Pool pool(2);
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.run(64,
                        [&](uint64_t i) {
                          ran.fetch_add(1);
                          if (i == 5) throw std::runtime_error("item failed");
                        }),
               std::runtime_error);
  // Only item 5 is sure to have counted itself, just before throwing; how many others still run
  // after a failure is left open.
  EXPECT_GE(ran.load(), 1);
  // The pool stays usable.
  std::atomic<int> after{0};
  pool.run(10, [&](uint64_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 10);
}

TEST(Pool, FailureInAnItemBecomesInternalFailure) {
  const int32_t status = qel::guarded([&]() -> int32_t {
    qel::parallel_for(qel::default_pool_size(), 8, [](uint64_t i) {
      if (i == 3) throw std::logic_error("broken invariant");
    });
    return 0;
  });
  // The exception has to cross from the item to the caller of parallel_for, where guarded turns it
  // into this status.
  EXPECT_EQ(status, -7);
}

TEST(Pool, ManyCallersShareTheWorkers) {
  qel::Pool pool(2);
  constexpr int kCallers = 8, kRounds = 200;
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        // This counter lives on the caller's stack for one round, so run must not return while an
        // item can still touch it. A mix-up between callers would show as a sum other than
        // 1+2+3+4+5 = 15.
        std::atomic<uint64_t> local{0};
        pool.run(5, [&](uint64_t i) { local.fetch_add(i + 1, std::memory_order_relaxed); });
        ASSERT_EQ(local.load(), 15u);
        total.fetch_add(local.load());
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), uint64_t{kCallers} * kRounds * 15);
}

// More callers than a pool has loop slots: the ones beyond wait for a slot
// to free up, and every loop still runs each of its items once.
TEST(Pool, MoreCallersThanSlotsWaitForOne) {
  qel::Pool pool(3);
  constexpr int kCallers = qel::Pool::kSlots + 16, kRounds = 4;
  std::atomic<int> ready{0};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      ready.fetch_add(1);
      while (ready.load() < kCallers) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        const uint64_t n = 1 + (c + r) % 9;
        std::vector<std::atomic<int>> hits(n);
        pool.run(n, [&](uint64_t i) {
          hits[i].fetch_add(1, std::memory_order_relaxed);
          // Slow items keep every caller's loop open at once.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "caller " << c;
        total.fetch_add(n);
      }
    });
  }
  for (auto& t : callers) t.join();
  uint64_t want = 0;
  for (int c = 0; c < kCallers; ++c) {
    for (int r = 0; r < kRounds; ++r) want += 1 + (c + r) % 9;
  }
  EXPECT_EQ(total.load(), want);
}

TEST(DedicatedPool, BuiltOnceWhenTwoThreadsAskAtOnce) {
  constexpr uint64_t kWorkers = 5;
  std::atomic<bool> go{false};
  std::shared_ptr<qel::Pool> a, b;
  std::thread ta([&] {
    // Both threads spin until the flag is set, so that their requests come as close together as
    // possible.
    while (!go.load()) {
    }
    a = qel::dedicated_pool(kWorkers);
  });
  std::thread tb([&] {
    while (!go.load()) {
    }
    b = qel::dedicated_pool(kWorkers);
  });
  go.store(true);
  ta.join();
  tb.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->size(), kWorkers);
  EXPECT_EQ(qel::dedicated_pool(kWorkers), a);
  EXPECT_EQ(qel::pool_for(kWorkers), a);
}

#ifdef __linux__
// Worker names as the system shows them; Linux keeps 15 bytes of a name.
std::multiset<std::string> thread_names() {
  // A multiset, since shortened names can coincide and the test below counts the repeats.
  std::multiset<std::string> names;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
    }
    closedir(dir);
  }
  return names;
}

TEST(DedicatedPool, WorkersCarryTheirNames) {
  auto pool = qel::dedicated_pool(3);
  ASSERT_NE(pool, nullptr);
  auto names = thread_names();
  for (const char* name : {"qel-gemv-3-0", "qel-gemv-3-1", "qel-gemv-3-2"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }

  auto big = qel::dedicated_pool(1000);
  ASSERT_NE(big, nullptr);
  std::atomic<int> started{0};
  big->run(1000, [&](uint64_t) { started.fetch_add(1); });
  names = thread_names();
  // "qel-gemv-1000-" + index is cut after its first digit: 1, 10-19 and
  // 100-199 all show as qel-gemv-1000-1.
  EXPECT_EQ(names.count("qel-gemv-1000-1"), 111u);
  // Only index 0 starts with the digit 0, so this shortened name stays unique.
  EXPECT_EQ(names.count("qel-gemv-1000-0"), 1u);
}
#endif

// A user finds what it left in the thread's buffer only when nothing else
// took the buffer in between, the buffer did not move and its key is equal
// and not empty.
TEST(Memory, KeyedThreadBufferKeepsOnlyWhatItsLastUserLeft) {
  const qel::FloatsKey a{{7, 1, 2, 3, 4}}, b{{7, 1, 2, 3, 5}}, empty{{0, 1, 2, 3, 4}};
  // On a thread of its own, whose buffer starts empty.
  std::thread([&] {
    bool kept = true;
    float* p = qel::thread_floats(64, a, &kept);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(kept) << "first use";
    EXPECT_EQ(qel::thread_floats(64, a, &kept), p);
    EXPECT_TRUE(kept) << "same key again";
    qel::thread_floats(64, b, &kept);
    EXPECT_FALSE(kept) << "another key";
    qel::thread_floats(64, a, &kept);
    EXPECT_FALSE(kept) << "after another key";
    qel::thread_floats(64);
    qel::thread_floats(64, a, &kept);
    EXPECT_FALSE(kept) << "after an unkeyed use";
    qel::thread_floats(64, empty, &kept);
    qel::thread_floats(64, empty, &kept);
    EXPECT_FALSE(kept) << "a key of call 0 matches nothing";
    qel::thread_floats(64, a, &kept);
    std::thread([&] {
      bool other = true;
      qel::thread_floats(64, a, &other);
      EXPECT_FALSE(other) << "another thread has a buffer of its own";
    }).join();
    qel::thread_floats(64, a, &kept);
    EXPECT_TRUE(kept) << "another thread's use leaves this one's";
    qel::thread_floats(4096, a, &kept);
    EXPECT_FALSE(kept) << "after the buffer grew";
  }).join();
  EXPECT_NE(qel::unique_call_id(), qel::unique_call_id());
}

TEST(Memory, UnrepresentableRequestIsRaised) {
  // The product 2^63 is one past the largest size accepted; the next line's 2^63 - 4 still fits.
  EXPECT_THROW(qel::checked_bytes(uint64_t{1} << 62, 2), std::length_error);
  EXPECT_EQ(qel::checked_bytes((uint64_t{1} << 61) - 1, 4), (uint64_t{1} << 63) - 4);
  EXPECT_THROW(qel::allocate(uint64_t{1} << 63), std::length_error);
  qel::Scratch<float> s(16);
  s[15] = 1.0f;
  EXPECT_EQ(s.size(), 16u);
}

TEST(MemoryDeathTest, HeapExhaustionEndsTheProcessWithOneLine) {
  // This style starts the test binary afresh for the child, where a bare fork would copy only the
  // calling thread and could leave locks held by others.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One byte below the size that throws above, so the request passes the length check and fails in
  // the allocation itself, which ends the process.
  EXPECT_DEATH(qel::allocate((uint64_t{1} << 63) - 1),
               "memory allocation of 9223372036854775807 bytes failed");
}

}  // namespace
