// The table of per-thread values behind platform::thread_value, shared by
// posix.cpp and win32.cpp, which differ only in where a thread's table
// lives.
#pragma once

#include "platform/platform.h"

namespace qel::platform {

struct ThreadValues {
  const ThreadSlot* slots[kMaxThreadSlots] = {};
  void* values[kMaxThreadSlots] = {};

  void* get(const ThreadSlot& slot) const noexcept {
    for (int i = 0; i < kMaxThreadSlots; ++i) {
      if (slots[i] == &slot) return values[i];
    }
    return nullptr;
  }

  bool set(const ThreadSlot& slot, void* value) noexcept {
    for (int i = 0; i < kMaxThreadSlots; ++i) {
      if (slots[i] == &slot || slots[i] == nullptr) {
        slots[i] = &slot;
        values[i] = value;
        return true;
      }
    }
    return false;
  }

  void release_all() noexcept {
    for (int i = 0; i < kMaxThreadSlots; ++i) {
      if (values[i] != nullptr) slots[i]->release(values[i]);
      values[i] = nullptr;
    }
  }
};

}  // namespace qel::platform
