// The main of every test program.
//
// Under Wine, a test process whose tests have all finished can hang in its
// own exit now and then: the exit runs the loader's shutdown while Wine's
// idle worker threads (its RPC and I/O helpers, started by the file tests)
// time out and end on their own, and the last thread is left waiting on a
// lock one of them held when it was killed. Seen in about half of the runs
// of the export suite, never on Linux. Once the results are written and
// flushed, a Windows test process ends itself at once instead; every test,
// and the DLL's loading and calls, ran before that point.
#include <gtest/gtest.h>

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
#ifdef _WIN32
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
#endif
  return result;
}
