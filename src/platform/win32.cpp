// Windows implementation of the platform layer.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/thread_values.h"

namespace qel::platform {
namespace {

// UTF-16 to UTF-8; an unpaired surrogate makes the text invalid.
std::optional<std::string> utf8_of(const wchar_t* s, size_t n) {
  std::string out;
  // Each UTF-16 unit yields at least one byte (a pair yields four), so n is a lower bound and is
  // exact for ASCII.
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = static_cast<uint16_t>(s[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // The text is bounded by n, not by a terminator, so a high surrogate in the last place must
      // be caught before s[i + 1] is read.
      if (i + 1 >= n) return std::nullopt;
      const uint32_t low = static_cast<uint16_t>(s[i + 1]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
      // which is written below as F0 9F 98 80.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Not declared by every SDK and absent before Windows 10 1607: looked up once.
SetThreadDescriptionFn set_thread_description() {
  // Initialization of a function-local static is thread-safe, so threads naming themselves at once
  // share one lookup. A null result is remembered too.
  static const SetThreadDescriptionFn fn = [] {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return kernel32 == nullptr ? nullptr
                               : reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(
                                     GetProcAddress(kernel32, "SetThreadDescription")));
  }();
  return fn;
}

}  // namespace

std::optional<std::string> environment(const char* name) {
  std::wstring wname;
  for (const char* p = name; *p != '\0'; ++p) wname += static_cast<wchar_t>(*p);  // ASCII names
  std::vector<wchar_t> buf(64);
  for (;;) {
    // A return of 0 means either an empty value or a failure, and only the last error tells them
    // apart. Without this reset, an old ERROR_ENVVAR_NOT_FOUND could make an empty variable look
    // unset.
    SetLastError(ERROR_SUCCESS);
    // A value of 100 units first returns 101, the buffer grows to 101, and the second call returns
    // 100, which fits. This is a loop because another thread may lengthen the value between two
    // calls.
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set to the empty string
    }
    if (n < buf.size()) return utf8_of(buf.data(), n);
    buf.resize(n);  // n includes the terminator when the buffer was too small
  }
}

uint32_t logical_processors() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

void name_this_thread(const char* name) {
  const SetThreadDescriptionFn fn = set_thread_description();
  // Without the function the thread simply stays unnamed.
  if (fn == nullptr) return;
  std::wstring wname;
  for (const char* p = name; *p != '\0'; ++p) wname += static_cast<wchar_t>(*p);
  fn(GetCurrentThread(), wname.c_str());
}

void wait(const std::atomic<uint32_t>& word, uint32_t expected) noexcept {
  // Returns at once if the word already differs from `expected`, so a change just before the call
  // is not slept through. The comparison covers four bytes, which relies on the atomic having the
  // plain layout of a uint32_t.
  WaitOnAddress(const_cast<std::atomic<uint32_t>*>(&word), &expected, sizeof expected, INFINITE);
}

void wake_one(const std::atomic<uint32_t>& word) noexcept {
  WakeByAddressSingle(const_cast<std::atomic<uint32_t>*>(&word));
}

void wake_all(const std::atomic<uint32_t>& word) noexcept {
  WakeByAddressAll(const_cast<std::atomic<uint32_t>*>(&word));
}

void cpu_relax() noexcept { YieldProcessor(); }

namespace {

using ShutdownInProgressFn = BOOLEAN(WINAPI*)();

// Stays null if the lookup in fls_slot finds nothing; release_at_thread_end then treats every call
// as an ordinary thread end.
std::atomic<ShutdownInProgressFn> g_shutdown_in_progress{nullptr};
// One index serves the whole process. It changes once, from FLS_OUT_OF_INDEXES to a real index,
// and is never freed after that.
std::atomic<DWORD> g_fls{FLS_OUT_OF_INDEXES};

// Runs when a thread that holds values ends (before the DLLs hear of it).
void WINAPI release_at_thread_end(void* held) {
  if (held == nullptr) return;
  const ShutdownInProgressFn ending = g_shutdown_in_progress.load(std::memory_order_acquire);
  // At process exit the other threads have already been terminated, perhaps while holding the heap
  // lock, so releasing or deleting here could block forever.
  if (ending != nullptr && ending()) return;  // the process ends: nothing to give back
  auto* table = static_cast<ThreadValues*>(held);
  table->release_all();
  delete table;
}

// The slot of the thread's table, made on first use; FLS_OUT_OF_INDEXES
// when none can be had.
DWORD fls_slot() noexcept {
  DWORD slot = g_fls.load(std::memory_order_acquire);
  if (slot != FLS_OUT_OF_INDEXES) return slot;
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    // Stored before g_fls is published, so a thread that can hold a table also has this pointer in
    // place when its callback runs. Racing threads store the same value.
    g_shutdown_in_progress.store(reinterpret_cast<ShutdownInProgressFn>(reinterpret_cast<void*>(
                                     GetProcAddress(ntdll, "RtlDllShutdownInProgress"))),
                                 std::memory_order_release);
  }
  const DWORD made = FlsAlloc(release_at_thread_end);
  if (made == FLS_OUT_OF_INDEXES) return made;
  // If two threads allocate 5 and 6 and the first publishes 5, the second's exchange fails and
  // loads 5 into `slot`. It frees 6, which no thread has used yet, and returns 5.
  if (!g_fls.compare_exchange_strong(slot, made, std::memory_order_acq_rel)) {
    FlsFree(made);  // another thread made one first
    return slot;
  }
  return made;
}

ThreadValues* this_thread_table() noexcept {
  const DWORD slot = g_fls.load(std::memory_order_acquire);
  // Null covers both an index not yet made and a thread that has stored no table. Nothing is
  // allocated here, so reading a value never creates a table.
  return slot == FLS_OUT_OF_INDEXES ? nullptr : static_cast<ThreadValues*>(FlsGetValue(slot));
}

}  // namespace

void* thread_value(const ThreadSlot& slot) noexcept {
  const ThreadValues* table = this_thread_table();
  return table != nullptr ? table->get(slot) : nullptr;
}

bool set_thread_value(const ThreadSlot& slot, void* value) noexcept {
  if (ThreadValues* table = this_thread_table()) return table->set(slot, value);
  keep_loaded();  // the release callback must outlive every thread that holds a table
  const DWORD fls = fls_slot();
  if (fls == FLS_OUT_OF_INDEXES) return false;
  // The nothrow form turns a lack of memory into a false return; an exception leaving this
  // noexcept function would end the process.
  auto* table = new (std::nothrow) ThreadValues;
  if (table == nullptr) return false;
  // Once FlsSetValue succeeds the table belongs to the thread, and release_at_thread_end deletes
  // it. On failure the table is deleted without release_all, so `value` is not released and stays
  // with the caller.
  if (!table->set(slot, value) || FlsSetValue(fls, table) == 0) {
    delete table;
    return false;
  }
  return true;
}

void keep_loaded() noexcept {
  static std::atomic<bool> pinned{false};
  // Only success is remembered, so a failed pin is tried again on the next call. Two threads that
  // both get past this test merely pin twice.
  if (pinned.load(std::memory_order_acquire)) return;
  HMODULE self;
  // With FROM_ADDRESS the second argument is an address inside the module, not a name, so this
  // finds the module holding this code whatever its file is called.
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCWSTR>(&keep_loaded), &self)) {
    pinned.store(true, std::memory_order_release);
  }
}

void on_fork(void (*)(), void (*)(), void (*)()) {}


}  // namespace qel::platform
