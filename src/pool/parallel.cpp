#include "pool/parallel.h"

#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "frame/checks.h"
#include "platform/platform.h"

namespace qel {
namespace {

// The global pool is built once and never destroyed: the shared pointer is
// leaked on purpose so that no worker is joined during static destruction.
std::mutex g_global_mu;
std::atomic<std::shared_ptr<Pool>*> g_global{nullptr};

std::shared_ptr<Pool>& global_ref() {
  if (auto* p = g_global.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> lock(g_global_mu);
  if (auto* p = g_global.load(std::memory_order_acquire)) return *p;
  auto* p = new std::shared_ptr<Pool>(std::make_shared<Pool>(platform::logical_processors()));
  g_global.store(p, std::memory_order_release);
  return *p;
}

// The pool table: one entry per thread count ever built, in insertion order,
// each holding a reference so that no dedicated pool is ever destroyed. It is
// leaked for the same reason as the global pool. A failure other than a thread
// that cannot start, while the mutex is held, leaves it unusable: later
// requests then get nothing and run in the global pool.
struct PoolTable {
  std::mutex mu;
  bool unusable = false;
  std::vector<std::pair<uint64_t, std::shared_ptr<Pool>>> entries;
  std::vector<std::shared_ptr<Pool>> abandoned;  // a forked child's inherited pools
};

PoolTable& pool_table() {
  static PoolTable* table = new PoolTable;
  return *table;
}

// fork(): the child gets the parent's memory but none of its threads, so
// the parent's pools are of no use to it and would hang its first parallel
// call. Both locks are held across the fork, so the child finds the global
// pool and the table whole; it then forgets them without destroying a pool
// (that would join workers that do not exist there; they are kept aside,
// reachable and never run), and its first call builds pools of its own.
void lock_pools() {
  g_global_mu.lock();
  pool_table().mu.lock();
}

void unlock_pools() {
  pool_table().mu.unlock();
  g_global_mu.unlock();
}

void forget_pools_in_child() {
  PoolTable& table = pool_table();
  if (std::shared_ptr<Pool>* global = g_global.exchange(nullptr, std::memory_order_relaxed)) {
    table.abandoned.push_back(std::move(*global));
    delete global;
  }
  for (auto& entry : table.entries) table.abandoned.push_back(std::move(entry.second));
  table.entries.clear();
  table.unusable = false;
  unlock_pools();
}

[[maybe_unused]] const bool g_fork_handlers =
    (platform::on_fork(lock_pools, unlock_pools, forget_pools_in_child), true);

}  // namespace

Pool& global_pool() { return *global_ref(); }

uint64_t default_pool_size() { return global_ref()->size(); }

std::shared_ptr<Pool> dedicated_pool(uint64_t workers) {
  PoolTable& table = pool_table();
  std::lock_guard<std::mutex> lock(table.mu);
  if (table.unusable) return nullptr;
  for (const auto& [count, pool] : table.entries) {
    if (count == workers) return pool;
  }
  try {
    const std::string prefix = "qel-gemv-" + std::to_string(workers) + "-";
    auto pool = std::make_shared<Pool>(static_cast<uint32_t>(workers), prefix);
    table.entries.emplace_back(workers, pool);
    return pool;
  } catch (const std::system_error&) {
    return nullptr;  // a worker could not start: nothing is added, a later call tries again
  } catch (...) {
    table.unusable = true;
    return nullptr;
  }
}

bool resolve_threads(uint64_t threads, uint64_t* resolved, bool read_default_first) {
  uint64_t d = read_default_first ? default_pool_size() : 0;
  if (threads == 0) {
    if (!read_default_first) d = default_pool_size();
    *resolved = d == 0 ? 1 : d;
    return true;
  }
  if (threads > kMaxThreads) return false;
  *resolved = threads;
  return true;
}

std::shared_ptr<Pool> pool_for(uint64_t threads) {
  const std::shared_ptr<Pool>& global = global_ref();
  if (threads == global->size()) return global;
  if (auto pool = dedicated_pool(threads)) return pool;
  return global;
}

RowChunks row_chunks(uint64_t rows, uint64_t threads) {
  const uint64_t per_worker = 4 * threads;
  uint64_t size = (rows + per_worker - 1) / per_worker;
  if (size < 4) size = 4;
  return RowChunks{size, (rows + size - 1) / size};
}

}  // namespace qel
