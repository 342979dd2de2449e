// The few operating-system services the library uses. posix.cpp and
// win32.cpp implement this header; nothing else in the library includes an
// OS header.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace qel::platform {

// The value of an environment variable as UTF-8, or nothing when it is unset
// or does not convert to valid Unicode.
std::optional<std::string> environment(const char* name);

// Logical processors this process may run on (at least 1).
uint32_t logical_processors();

// Names the calling thread; names longer than the OS allows are cut.
void name_this_thread(const char* name);

// Address wait on a 32-bit word: `wait` returns when the word no longer holds
// `expected` (it may also return spuriously; callers re-check). `wake_one` and
// `wake_all` wake waiters of that word. The word must not be freed while a
// wake on it may still run; a wake on an address nobody waits on is harmless.
void wait(const std::atomic<uint32_t>& word, uint32_t expected) noexcept;
void wake_one(const std::atomic<uint32_t>& word) noexcept;
void wake_all(const std::atomic<uint32_t>& word) noexcept;

// A hint to the processor inside a spin loop.
void cpu_relax() noexcept;

// Per-thread values, each released when its thread ends: the library's
// per-thread buffers live here. A user owns one ThreadSlot (a static object
// whose address names it; at most kMaxThreadSlots of them), and every
// thread holds one value per slot, null until it sets one.
//
// Linux keeps a thread's values in a thread_local, whose destructor glibc
// runs at thread exit and at exit(). Windows keeps them in fiber-local
// storage and never in a C++ thread_local with a destructor: mingw's
// runtime runs such destructors through a winpthreads key that it deletes
// in the DLL's exit path, and that deletion waits on a lock which an
// exiting thread can leave held; under Wine it hung about one process exit
// in four (see tests/support/test_main.cpp). While the process ends, values
// are not released at all: the system takes the memory back.
struct ThreadSlot {
  void (*release)(void* value);
};
inline constexpr int kMaxThreadSlots = 4;

// The calling thread's value of `slot`, or null.
void* thread_value(const ThreadSlot& slot) noexcept;
// Sets it; false when no storage for it can be had (nothing is kept then).
bool set_thread_value(const ThreadSlot& slot, void* value) noexcept;

// Keeps the library loaded for the rest of the process: its workers outlive
// every call, and a host that unloads it would unmap their code under them.
// Called before the first worker starts. Windows pins the DLL; on Linux the
// shared library is linked with -z nodelete and never unloads at all.
void keep_loaded() noexcept;

// Handlers around fork(): `prepare` runs in the forking thread just before
// the fork, `parent` after it in the parent, `child` after it in the child,
// whose only thread is the one that forked. Nothing on Windows, which has no
// fork.
void on_fork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace qel::platform
