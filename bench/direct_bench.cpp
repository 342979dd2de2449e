// Whole-file reads of a 1 GiB file on disk through qel_read_direct and
// qel_read_at, against baselines read from the same file into the same
// (pre-faulted) destination:
//   odirect  one thread, O_DIRECT, pread of 16 MiB at a time straight into
//            the destination: what a plain unbuffered loader does;
//   cold     one thread, ordinary read() of 16 MiB at a time after the
//            file's pages were dropped from the page cache (POSIX_FADV_DONTNEED
//            on this file only; the kernel's read-ahead works for it);
//   warm     the same right after, with the file in the page cache: a memory
//            copy that no read from the device can match, shown for scale.
//
// The baselines are paired with the case: every iteration times the case's
// read, then one read of each baseline, and the ratios divide the summed
// baseline times by the summed case times. On this shared virtual machine
// the device's speed drifts by a factor of two or three within seconds, so
// baselines measured once at the start of the run would measure the drift,
// not the reader. The iteration time reported is the case's read alone.
// Counters: x_best = the faster of odirect and cold / case, x_odirect,
// x_cold, x_warm per baseline; GB/s and x_stream (to the streaming read of
// bench/baseline.h) as in the other benchmarks. Unbuffered reads bypass the
// page cache, so every qel_ read comes from the device.
//
// Each case reads once before its timed loop: the readers' bounce buffers
// are kept and only grow, so the first read at a new piece size also faults
// in fresh buffer pages (about 12 us per 4 KiB page here), which a loader
// pays once per thread, not per read.
#if defined(__linux__)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <linux/magic.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "baseline.h"
#include "qel_native.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kFileBytes = uint64_t{1} << 30;
constexpr uint64_t kStep = 16 * kMiB;  // request size of the baselines
// The unaligned cases read into a buffer 16 bytes past a 4096 boundary, as a
// host's malloc gives it.
constexpr uint64_t kMisalign = 16;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Drops the file's pages from the page cache; returns the fraction of its
// pages still resident afterwards (checked with mincore).
double drop_from_cache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1.0;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  double resident = 1.0;
  void* map = ::mmap(nullptr, kFileBytes, PROT_READ, MAP_SHARED, fd, 0);
  if (map != MAP_FAILED) {
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> in_core(kFileBytes / static_cast<uint64_t>(page));
    if (::mincore(map, kFileBytes, in_core.data()) == 0) {
      uint64_t n = 0;
      for (unsigned char c : in_core) n += c & 1;
      resident = static_cast<double>(n) / static_cast<double>(in_core.size());
    }
    ::munmap(map, kFileBytes);
  }
  ::close(fd);
  return resident;
}

// The benchmark's file and destination, made on first use and removed at exit.
class Fixture {
 public:
  static Fixture& get() {
    static Fixture f;
    return f;
  }

  const std::string& path() const { return path_; }
  const std::u16string& name() const { return name_; }
  uint8_t* aligned_dst() const { return dst_; }
  uint8_t* misaligned_dst() const { return dst_ + kMisalign; }

  // One whole-file read by baseline `kind` (0 odirect, 1 cold, 2 warm: run
  // it right after cold, which leaves the file cached); returns the seconds
  // of the read alone.
  double baseline_read(int kind) {
    if (kind == 1) drop_from_cache(path_);
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | (kind == 0 ? O_DIRECT : 0));
    const auto t0 = Clock::now();
    for (uint64_t pos = 0; pos < kFileBytes;) {
      const ssize_t n = kind == 0 ? ::pread(fd, dst_ + pos, kStep, static_cast<off_t>(pos))
                                  : ::read(fd, dst_ + pos, kStep);
      if (n <= 0) {
        std::perror("direct bench: baseline read");
        break;
      }
      pos += static_cast<uint64_t>(n);
    }
    const double seconds = seconds_since(t0);
    ::close(fd);
    return seconds;
  }

  ~Fixture() {
    ::operator delete(dst_, std::align_val_t{4096});
    std::error_code ec;
    fs::remove(path_, ec);
  }

 private:
  Fixture() {
    fs::path dir = fs::temp_directory_path();
    struct statfs st;
    if (::statfs(dir.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC) dir = fs::current_path();
    path_ = (dir / ("qel-direct-bench-" + std::to_string(::getpid()) + ".bin")).string();
    name_ = fs::path(path_).u16string();

    dst_ = static_cast<uint8_t*>(::operator new(kFileBytes + 4096, std::align_val_t{4096}));
    std::memset(dst_, 1, kFileBytes + 4096);  // fault every page in before timing

    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror("direct bench: cannot create the file");
      return;
    }
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (uint64_t pos = 0; pos < kFileBytes; pos += kStep) {
      auto* words = reinterpret_cast<uint64_t*>(dst_);
      for (uint64_t i = 0; i < kStep / 8; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        words[i] = state;
      }
      if (::write(fd, dst_, kStep) != static_cast<ssize_t>(kStep)) std::perror("direct bench: write");
    }
    ::fsync(fd);
    ::close(fd);

    const double resident = drop_from_cache(path_);
    std::fprintf(stderr,
                 "direct bench: 1 GiB file %s on %s; page cache of the file dropped with "
                 "POSIX_FADV_DONTNEED before cold reads (%.1f%% of its pages still resident "
                 "after the drop); the system-wide cache is not touched\n",
                 path_.c_str(), dir.c_str(), resident * 100);
  }

  std::string path_;
  std::u16string name_;
  uint8_t* dst_ = nullptr;
};

uint64_t chunk_arg(int64_t mib) { return mib == 16 ? 0 : static_cast<uint64_t>(mib) * kMiB; }

// Times read_case (true when it succeeded) against the paired baselines.
template <class Read>
void paired(benchmark::State& state, const Read& read_case) {
  Fixture& f = Fixture::get();
  if (!read_case()) state.SkipWithError("read failed");  // untimed: grows the buffers
  double t_case = 0, t_odirect = 0, t_cold = 0, t_warm = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok = read_case();
    const double t = seconds_since(t0);
    state.SetIterationTime(t);
    if (!ok) state.SkipWithError("read failed");
    t_case += t;
    t_odirect += f.baseline_read(0);
    t_cold += f.baseline_read(1);
    t_warm += f.baseline_read(2);
  }
  const double per_read = t_case / static_cast<double>(state.iterations());
  state.counters["GB/s"] = kFileBytes / per_read * 1e-9;
  state.counters["x_stream"] = kFileBytes / qel_bench::baselines().stream_bytes_per_s / per_read;
  state.counters["x_best"] = std::min(t_odirect, t_cold) / t_case;
  state.counters["x_odirect"] = t_odirect / t_case;
  state.counters["x_cold"] = t_cold / t_case;
  state.counters["x_warm"] = t_warm / t_case;
}

// qel_read_direct always reads with 4 readers.
void ReadDirect(benchmark::State& state) {
  Fixture& f = Fixture::get();
  uint8_t* dst = state.range(0) != 0 ? f.aligned_dst() : f.misaligned_dst();
  const uint64_t chunk = chunk_arg(state.range(1));
  const auto* name = reinterpret_cast<const uint16_t*>(f.name().c_str());
  paired(state, [&] { return qel_read_direct(name, 0, kFileBytes, dst, chunk) == QEL_OK; });
}

void ReadAt(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const auto readers = static_cast<uint64_t>(state.range(0));
  uint8_t* dst = state.range(1) != 0 ? f.aligned_dst() : f.misaligned_dst();
  const uint64_t chunk = chunk_arg(state.range(2));
  const int64_t id = qel_open(reinterpret_cast<const uint16_t*>(f.name().c_str()));
  if (id <= 0) {
    state.SkipWithError("open failed");
    return;
  }
  paired(state, [&] {
    return qel_read_at(static_cast<uint64_t>(id), 0, kFileBytes, dst, chunk, readers) == QEL_OK;
  });
  qel_close(static_cast<uint64_t>(id));
}

BENCHMARK(ReadDirect)
    ->ArgsProduct({{1, 0}, {1, 16, 64}})
    ->ArgNames({"aligned", "chunk_mib"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ReadAt)
    ->ArgsProduct({{1, 2, 4, 8}, {1, 0}, {1, 16, 64}})
    ->ArgNames({"readers", "aligned", "chunk_mib"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

#endif  // __linux__
