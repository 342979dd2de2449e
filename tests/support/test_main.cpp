// The main of every test program: it returns normally, on Windows too.
//
// Until the library kept its per-thread read buffers in a C++ thread_local,
// a Windows test process that had run the file tests hung in its own exit
// about one time in four under Wine: the DLL's exit path (mingw's runtime
// deleting the winpthreads key behind thread_local destructors) waited on a
// key lock that an exiting thread had left held, and the processes ended
// themselves with TerminateProcess instead. The buffers now live in
// fiber-local storage (src/platform/platform.h), and the exit_host test
// runs a plain host many times to keep it so.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
