// A host that forks after using the library: the child has none of the
// parent's worker threads, so its calls must build pools of their own
// (Linux; Windows has no fork).
#include <gtest/gtest.h>

#ifdef __linux__

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qel_native.h"
#include "random.h"
#include "reference.h"

// Creating threads in the child of a multi-threaded process is what these
// tests are about; the thread sanitizer refuses it unless told otherwise.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace {

// Runs `body` in a forked child that must end within `seconds` (a hang is
// a failure, not a stuck suite). Returns a description of what went wrong,
// or an empty string.
std::string in_child(const std::function<int()>& body, unsigned seconds = 20) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::alarm(seconds);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "waitpid failed";
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGALRM ? "the child hung" : "the child died by a signal";
  }
  if (WEXITSTATUS(status) != 0) return "child check " + std::to_string(WEXITSTATUS(status));
  return {};
}

// One product, one attention call and one file read with four readers
// (on a pool of three), each with its expected output at every thread count
// the tests use (attention's depends on the count).
struct Work {
  static constexpr uint64_t N = 96, K = 64, B = 2;
  static constexpr uint64_t n_pos = 300, n_heads = 4, n_kv = 2, dim = 32;
  std::vector<uint16_t> w = ref::random_bf16(N * K, 1);
  std::vector<float> x = ref::random_floats(B * K, 2);
  std::vector<float> q = ref::random_floats(n_heads * dim, 3);
  std::vector<float> k = ref::random_floats(n_kv * n_pos * dim, 4);
  std::vector<float> v = ref::random_floats(n_kv * n_pos * dim, 5);
  std::vector<float> product_want = std::vector<float>(B * N);
  std::vector<std::vector<float>> attn_want;
  static constexpr uint64_t kThreads[] = {0, 1, 2, 3, 5};

  static constexpr uint64_t kFileBytes = 1 << 16;
  std::string path;
  int64_t file = 0;

  Work() {
    ref::bf16_rows(w.data(), N, K, x.data(), B, product_want.data());
    for (uint64_t t : kThreads) {
      attn_want.emplace_back(n_heads * dim);
      EXPECT_EQ(attention(t, attn_want.back().data()), QEL_OK);
    }
    char name[] = "/tmp/qel-fork-XXXXXX";
    const int fd = ::mkstemp(name);
    std::vector<uint8_t> bytes(kFileBytes);
    for (uint64_t i = 0; i < kFileBytes; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    path = name;
    const std::u16string wide(path.begin(), path.end());
    file = qel_open(reinterpret_cast<const uint16_t*>(wide.c_str()));
    EXPECT_GT(file, 0);
  }
  ~Work() {
    qel_close(static_cast<uint64_t>(file));
    ::unlink(path.c_str());
  }
  // Bytes 5 to the end in pieces of 4096, four readers, through a bounce
  // buffer.
  bool read_matches() const {
    std::vector<uint8_t> got(kFileBytes - 5);
    if (qel_read_at(static_cast<uint64_t>(file), 5, got.size(), got.data(), 4096, 4) != QEL_OK) {
      return false;
    }
    for (uint64_t i = 0; i < got.size(); ++i) {
      if (got[i] != static_cast<uint8_t>((i + 5) * 7 + (i + 5) / 251)) return false;
    }
    return true;
  }
  int32_t product(uint64_t threads, float* y) const {
    return qel_gemv_bf16_rows(w.data(), N, K, x.data(), B, y, threads);
  }
  int32_t attention(uint64_t threads, float* out) const {
    return qel_attn_decode_f32(q.data(), k.data(), v.data(), n_pos, n_heads, n_kv, dim,
                               n_pos * dim, n_pos * dim, 0.125f, out, threads);
  }
  // 0 when every call at every thread count gives its expected bits;
  // otherwise a number that tells which call failed.
  int check_all() const {
    if (!read_matches()) return 100;
    int which = 1;
    for (size_t i = 0; i < std::size(kThreads); ++i, which += 2) {
      std::vector<float> y(B * N), out(n_heads * dim);
      if (product(kThreads[i], y.data()) != QEL_OK ||
          std::memcmp(y.data(), product_want.data(), y.size() * sizeof(float)) != 0) {
        return which;
      }
      if (attention(kThreads[i], out.data()) != QEL_OK ||
          std::memcmp(out.data(), attn_want[i].data(), out.size() * sizeof(float)) != 0) {
        return which + 1;
      }
    }
    return 0;
  }
};

TEST(Fork, ChildBuildsPoolsOfItsOwn) {
  const Work work;
  // The parent has the global pool and dedicated pools of 2, 3 and 5.
  ASSERT_EQ(work.check_all(), 0);
  EXPECT_EQ(in_child([&] { return work.check_all(); }), "");
  // The child's own pools serve its later calls, and a grandchild builds
  // its own again.
  EXPECT_EQ(in_child([&] {
              if (const int bad = work.check_all()) return bad;
              if (const int bad = work.check_all()) return 20 + bad;
              return in_child([&] { return work.check_all(); }).empty() ? 0 : 40;
            }),
            "");
  // The parent's pools are untouched by its children.
  EXPECT_EQ(work.check_all(), 0);
}

// Forks while other host threads build pools, call, open and close: the
// pool table and the handle table are held across the fork, so the child
// finds them whole and unlocked.
TEST(Fork, WhileOtherThreadsBuildPoolsAndOpenFiles) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // GCC 12's address and thread sanitizers do not hold their allocators'
  // locks across fork(): a child forked while another thread allocates can
  // wait on such a lock forever (seen with both: every thread of a hung child
  // in the sanitizer's allocator, none in the library; with the thread
  // sanitizer in about half the runs on fifteen cores). The release build
  // runs this test.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
#endif
  const Work work;
  const std::u16string wide(work.path.begin(), work.path.end());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread computing([&] {
    for (uint64_t round = 0; !stop.load(); ++round) {
      std::vector<float> y(Work::B * Work::N);
      // Thread counts from 2 to 13: a new pool to build on the early calls.
      if (work.product(2 + round % 12, y.data()) != QEL_OK ||
          std::memcmp(y.data(), work.product_want.data(), y.size() * sizeof(float)) != 0) {
        failures.fetch_add(1);
      }
    }
  });
  std::thread opening([&] {
    while (!stop.load()) {
      const int64_t id = qel_open(reinterpret_cast<const uint16_t*>(wide.c_str()));
      if (id <= 0 || qel_close(static_cast<uint64_t>(id)) != QEL_OK) failures.fetch_add(1);
    }
  });
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(in_child([&] { return work.check_all(); }), "") << "fork " << i;
  }
  stop.store(true);
  computing.join();
  opening.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

#endif  // __linux__
