// One page of zeros that ends against an inaccessible page (Linux).
//
// A size just inside an export's bound cannot be shown by a status when the
// next check also fails with -6, nor by a call that succeeds (it would read
// 2^61 elements). Given this page for every buffer, such a call goes past
// its checks to its work and faults at the guard at once; run in a death
// test, that fault is the evidence that every check let the sizes through,
// and a status returned instead makes the test fail.
#pragma once

#if defined(__linux__)

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>

namespace qel_test {

class GuardPage {
 public:
  static constexpr size_t kPage = 4096;

  GuardPage() {
    void* p = ::mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (p == MAP_FAILED || ::mprotect(static_cast<char*>(p) + kPage, kPage, PROT_NONE) != 0) {
      std::abort();
    }
    base_ = static_cast<char*>(p);
  }
  ~GuardPage() { ::munmap(base_, 2 * kPage); }
  GuardPage(const GuardPage&) = delete;
  GuardPage& operator=(const GuardPage&) = delete;

  // The page's start, `bytes` further on (to misalign on purpose).
  template <class T>
  T* at(size_t bytes = 0) const {
    return reinterpret_cast<T*>(base_ + bytes);
  }

 private:
  char* base_ = nullptr;
};

}  // namespace qel_test

// In a death test's child: the call faults, so it went past every check.
#define QEL_EXPECT_PASSES_EVERY_CHECK(call) EXPECT_DEATH((void)(call), "")

// In a death test's child: the call returns `status` (a fault fails too).
#define QEL_EXPECT_STATUS_IN_CHILD(call, status) \
  EXPECT_EXIT(std::_Exit((call) == (status) ? 0 : 1), testing::ExitedWithCode(0), "")

#endif
