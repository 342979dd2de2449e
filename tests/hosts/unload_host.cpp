// A host that loads the library, calls it and unloads it at once, over and
// over, as a plugin host may: `qel_unload_host <library> <cycles>`. The
// library's workers outlive every call, so their code must stay mapped; the
// library pins itself once it has started a thread, and later loads find it
// still there. Exits 0 when every call gave the expected result.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "qel_native.h"
#include "random.h"
#include "reference.h"

namespace {

#ifdef _WIN32
using Library = HMODULE;
Library load(const char*) { return LoadLibraryW(L"qel_native.dll"); }
void* symbol(Library lib, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(lib, name));
}
bool unload(Library lib) { return FreeLibrary(lib) != 0; }
void settle() { Sleep(1); }
std::string temp_file() {
  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  return std::string(dir) + "qel_unload_host_" + std::to_string(GetCurrentProcessId()) + ".bin";
}
#else
using Library = void*;
Library load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* symbol(Library lib, const char* name) { return dlsym(lib, name); }
bool unload(Library lib) { return dlclose(lib) == 0; }
void settle() { usleep(1000); }
std::string temp_file() { return "/tmp/qel_unload_host_" + std::to_string(getpid()) + ".bin"; }
#endif

int fail(const char* what, int cycle) {
  std::fprintf(stderr, "cycle %d: %s\n", cycle, what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <library> <cycles>\n", argv[0]);
    return 2;
  }
  const int cycles = std::atoi(argv[2]);

  const uint64_t N = 64, K = 96, B = 2;
  const auto w = ref::random_bf16(N * K, 1);
  const auto x = ref::random_floats(B * K, 2);
  std::vector<float> want(B * N);
  ref::bf16_rows(w.data(), N, K, x.data(), B, want.data());

  const std::string path = temp_file();
  std::vector<char> data(3 * 4096 + 100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 7);
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  const std::vector<uint16_t> wide = [&] {
    std::vector<uint16_t> s(path.begin(), path.end());
    s.push_back(0);
    return s;
  }();

  int bad = 0;
  for (int cycle = 0; cycle < cycles && bad == 0; ++cycle) {
    Library lib = load(argv[1]);
    if (lib == nullptr) return fail("load failed", cycle);
    auto rows = reinterpret_cast<decltype(&qel_gemv_bf16_rows)>(symbol(lib, "qel_gemv_bf16_rows"));
    auto read = reinterpret_cast<decltype(&qel_read_direct)>(symbol(lib, "qel_read_direct"));
    if (rows == nullptr || read == nullptr) return fail("export not found", cycle);
    // Threads 0, 1 and 3 (1 still builds the global pool, reading its
    // size); every fourth cycle a read with four readers instead.
    if (cycle % 4 == 3) {
      std::vector<char> got(data.size() - 7);
      if (read(wide.data(), 7, got.size(), got.data(), 4096) != QEL_OK ||
          std::memcmp(got.data(), data.data() + 7, got.size()) != 0) {
        bad = fail("qel_read_direct gave wrong bytes", cycle);
      }
    } else {
      const uint64_t threads[] = {0, 1, 3};
      std::vector<float> y(B * N);
      if (rows(w.data(), N, K, x.data(), B, y.data(), threads[cycle % 4]) != QEL_OK ||
          std::memcmp(y.data(), want.data(), y.size() * sizeof(float)) != 0) {
        bad = fail("qel_gemv_bf16_rows gave wrong results", cycle);
      }
    }
    if (!unload(lib)) bad = fail("unload failed", cycle);
    // A moment unloaded, as a host has before it loads the library again:
    // a worker still running the library's code would meet unmapped memory.
    settle();
  }
  std::remove(path.c_str());
  if (bad == 0) std::printf("%d cycles of load, call, unload\n", cycles);
  return bad;
}
