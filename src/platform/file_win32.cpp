// Windows side of the file services: unbuffered synchronous handles read
// with ReadFile at an OVERLAPPED position.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/file.h"

namespace qel::platform {

static_assert(sizeof(wchar_t) == sizeof(uint16_t), "UTF-16 names are passed to CreateFileW unchanged");

namespace {

HANDLE native(File file) { return reinterpret_cast<HANDLE>(file.os); }

}  // namespace

std::optional<File> open_unbuffered(const uint16_t* path, Sharing sharing) {
  const DWORD share = sharing == Sharing::kReaders ? FILE_SHARE_READ
                                                   : FILE_SHARE_READ | FILE_SHARE_WRITE;
  const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(path), GENERIC_READ, share,
                               nullptr, OPEN_EXISTING,
                               FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  // Only files: a device (NUL, a console, a pipe) is refused as an open
  // failure, as the POSIX side refuses everything but regular files.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return std::nullopt;
  }
  return File{reinterpret_cast<intptr_t>(h)};
}

std::optional<int64_t> file_size(File file) noexcept {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(native(file), &size) || size.QuadPart < 0) return std::nullopt;
  return static_cast<int64_t>(size.QuadPart);
}

int64_t read_at(File file, uint64_t pos, void* dst, uint32_t len) noexcept {
  // The handle is synchronous: ReadFile blocks and reads at the position
  // given here, never at a shared file pointer.
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(pos & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(pos >> 32);
  at.hEvent = nullptr;
  DWORD got = 0;
  if (!ReadFile(native(file), dst, static_cast<DWORD>(len), &got, &at)) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : kReadFailed;
  }
  return static_cast<int64_t>(got);
}

void close_file(File file) noexcept { CloseHandle(native(file)); }

}  // namespace qel::platform
