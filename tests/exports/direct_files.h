// Files for the file-export tests: scratch directories on disk and on
// tmpfs, files of a known byte pattern, and the process's open handles.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "direct_reference.h"

#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace direct_files {

namespace fs = std::filesystem;

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t kTop = UINT64_MAX - 4095;  // the highest range end accepted

inline const uint16_t* u16(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

#ifdef __linux__
inline bool is_tmpfs(const fs::path& p) {
  struct statfs st;
  return ::statfs(p.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
}
#endif

// A directory on a disk file system: the temporary directory, or the working
// directory (the build tree) where the temporary directory is in memory.
inline fs::path disk_base() {
  const fs::path tmp = fs::temp_directory_path();
#ifdef __linux__
  if (is_tmpfs(tmp)) return fs::current_path();
#endif
  return tmp;
}

inline std::optional<fs::path> base_of(const std::string& place) {
  if (place == "disk") return disk_base();
#ifdef __linux__
  if (is_tmpfs("/dev/shm")) return fs::path("/dev/shm");
#endif
  return std::nullopt;
}

// A directory of its own, removed with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const fs::path& base) {
    std::random_device rd;
    path_ = base / ("qel-direct-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, uint64_t size, uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 16);
  for (uint64_t pos = 0; pos < size;) {
    const uint64_t n = std::min<uint64_t>(block.size(), size - pos);
    for (uint64_t i = 0; i < n; ++i) block[i] = static_cast<char>(ref::file_byte(pos + i, seed));
    out.write(block.data(), static_cast<std::streamsize>(n));
    pos += n;
  }
  ASSERT_TRUE(out.good()) << path;
}

// Descriptors (Linux) or handles (Windows) this process holds.
inline size_t open_os_handles() {
#ifdef _WIN32
  DWORD n = 0;
  GetProcessHandleCount(GetCurrentProcess(), &n);
  return n;
#else
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
#endif
}

}  // namespace direct_files
