#include "direct/handles.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/platform.h"

namespace qel {
namespace {

// A failure while the lock is held (an allocation inside the map) unwinds
// through the lock guard, so the lock is released and the table stays usable
// with its contents as they were.
struct HandleTable {
  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<OpenFile>> files;
};

// Created on first use and never destroyed, so a host thread that closes or
// reads while the process exits never meets a destroyed table.
HandleTable& handle_table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

// Taken only by opens that succeed; incremented outside the table lock.
std::atomic<uint64_t> g_next_handle{1};

// The lock is held across fork(), so a forked child finds the table whole
// and unlocked even when another thread of the parent was inside it. The
// child keeps the open files (their descriptors are inherited).
void lock_table() { handle_table().mu.lock(); }
void unlock_table() { handle_table().mu.unlock(); }
[[maybe_unused]] const bool g_fork_handlers =
    (platform::on_fork(lock_table, unlock_table, unlock_table), true);

}  // namespace

uint64_t register_file(platform::File file, int64_t size) {
  std::shared_ptr<OpenFile> record;
  try {
    record = std::make_shared<OpenFile>(file, size);
  } catch (...) {
    platform::close_file(file);
    throw;
  }
  const uint64_t id = g_next_handle.fetch_add(1, std::memory_order_relaxed);
  HandleTable& table = handle_table();
  std::shared_ptr<OpenFile> replaced;  // released after the lock, like every record
  {
    const std::lock_guard<std::mutex> lock(table.mu);
    auto [at, inserted] = table.files.try_emplace(id, std::move(record));  // no move when present
    if (!inserted) {
      replaced = std::move(at->second);
      at->second = std::move(record);
    }
  }
  return id;
}

std::shared_ptr<OpenFile> find_file(uint64_t id) {
  HandleTable& table = handle_table();
  const std::lock_guard<std::mutex> lock(table.mu);
  const auto at = table.files.find(id);
  return at == table.files.end() ? nullptr : at->second;
}

bool forget_file(uint64_t id) {
  HandleTable& table = handle_table();
  std::shared_ptr<OpenFile> record;
  {
    const std::lock_guard<std::mutex> lock(table.mu);
    const auto at = table.files.find(id);
    if (at == table.files.end()) return false;
    record = std::move(at->second);
    table.files.erase(at);
  }
  return true;  // `record` goes here: the file is closed now unless a read still holds it
}

}  // namespace qel
