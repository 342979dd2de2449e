// A plain host that uses the library as an engine does and then returns
// from main: `qel_exit_host <file>`. It computes with threads 0, 1 and 4,
// reads the file with 1 to 32 readers from the main thread and from host
// threads of its own (which read into their own per-thread buffers and then
// end), and returns. Run many times over (tests/hosts/run_many.cmake), it
// must always exit, with status 0.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qel_native.h"
#include "random.h"
#include "reference.h"

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <scratch file>\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  std::vector<char> data(300 * 1024 + 77);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 4099);
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  std::vector<uint16_t> name(path.begin(), path.end());
  name.push_back(0);

  const uint64_t N = 64, K = 96, B = 2;
  const auto w = ref::random_bf16(N * K, 1);
  const auto x = ref::random_floats(B * K, 2);
  std::vector<float> want(B * N);
  ref::bf16_rows(w.data(), N, K, x.data(), B, want.data());
  for (const uint64_t threads : {0u, 1u, 4u}) {
    std::vector<float> y(B * N);
    expect(qel_gemv_bf16_rows(w.data(), N, K, x.data(), B, y.data(), threads) == QEL_OK &&
               std::memcmp(y.data(), want.data(), y.size() * sizeof(float)) == 0,
           "bf16 product");
  }

  const int64_t id = qel_open(name.data());
  expect(id > 0, "qel_open");
  // Offsets off a sector, so every read goes through per-thread buffers.
  auto read_all = [&](uint64_t readers) {
    std::vector<char> got(data.size() - 5);
    return qel_read_at(static_cast<uint64_t>(id), 5, got.size(), got.data(), 4096, readers) ==
               QEL_OK &&
           std::memcmp(got.data(), data.data() + 5, got.size()) == 0;
  };
  for (const uint64_t readers : {1u, 2u, 4u, 32u}) expect(read_all(readers), "read on main");
  // Three rounds of six host threads, each ending once it has read.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> hosts;
    std::vector<int> host_ok(6, 0);
    for (int t = 0; t < 6; ++t) {
      hosts.emplace_back([&, t] {
        std::vector<char> got(data.size() - 7);
        host_ok[t] = read_all(1) && read_all(static_cast<uint64_t>(2 + (t + round) % 3)) &&
                     qel_read_direct(name.data(), 7, got.size(), got.data(), 8192) == QEL_OK &&
                     std::memcmp(got.data(), data.data() + 7, got.size()) == 0;
      });
    }
    for (std::thread& h : hosts) h.join();
    for (int t = 0; t < 6; ++t) expect(host_ok[t] != 0, "read on a host thread");
  }
  expect(qel_close(static_cast<uint64_t>(id)) == QEL_OK, "qel_close");
  std::remove(path.c_str());
  return failures == 0 ? 0 : 1;
}
