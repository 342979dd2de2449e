// Linux implementation of the platform layer.
#include "platform/platform.h"
#include "platform/thread_values.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qel::platform {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const unsigned c = s[i];
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte promises `extra` more bytes, so the sequence needs extra + 1. A lead 0xE2
    // (extra = 2) with two bytes left gives 2 <= 2 and is refused before s[i + 2] is read.
    if (n - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Indexed by `extra`: the smallest code point that needs that many continuation bytes. C0 80
    // decodes to 0, below 0x80, so it is refused as overlong. Entry 0 goes unused, since ASCII has
    // already continued the loop.
    static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

long futex(const std::atomic<uint32_t>& word, int op, uint32_t value) noexcept {
  // The private flag limits matching to this process, so waits and wakes must both carry it. The
  // null timeout lets a wait last until it is woken or interrupted.
  return syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG,
                 value, nullptr, nullptr, 0);
}

}  // namespace

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const size_t n = std::strlen(value);
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(value), n)) return std::nullopt;
  return std::string(value, n);
}

uint32_t logical_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<uint32_t>(count);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  // The standard lets hardware_concurrency return 0 when the count is unknown.
  return hw > 0 ? hw : 1;
}

void name_this_thread(const char* name) {
  char cut[16];  // Linux keeps at most 15 bytes and the terminator
  // strncpy writes no terminator when the name fills all 15 bytes, hence the next line.
  // "qel-gemv-1024-1000" becomes "qel-gemv-1024-1"; uncut, it would be rejected and the thread
  // left unnamed.
  std::strncpy(cut, name, sizeof cut - 1);
  cut[sizeof cut - 1] = '\0';
  pthread_setname_np(pthread_self(), cut);
}

void wait(const std::atomic<uint32_t>& word, uint32_t expected) noexcept {
  // The kernel compares the word with `expected` and goes to sleep as one step, so a change made
  // just before the call is not missed. A mismatch, a signal and a wake all look alike here
  // because the result is dropped.
  futex(word, FUTEX_WAIT, expected);
}

void wake_one(const std::atomic<uint32_t>& word) noexcept { futex(word, FUTEX_WAKE, 1); }

void wake_all(const std::atomic<uint32_t>& word) noexcept { futex(word, FUTEX_WAKE, INT_MAX); }

void cpu_relax() noexcept { __builtin_ia32_pause(); }

namespace {

struct ThreadValuesHolder {
  ThreadValues table;
  ~ThreadValuesHolder() { table.release_all(); }
};

thread_local ThreadValuesHolder t_values;

}  // namespace

void* thread_value(const ThreadSlot& slot) noexcept { return t_values.table.get(slot); }

bool set_thread_value(const ThreadSlot& slot, void* value) noexcept {
  // Fails when four other slots already fill the table. An old value is overwritten without being
  // released.
  return t_values.table.set(slot, value);
}

void keep_loaded() noexcept {}

void on_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
  // Fails only when memory is short; then forking stays as unsafe as it
  // was without handlers.
  (void)pthread_atfork(prepare, parent, child);
}


}  // namespace qel::platform
