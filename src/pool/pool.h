// A pool of worker threads that runs parallel loops for callers outside it.
//
// A caller hands one loop (an item count and a body) to the pool and sleeps
// until every item has run; it never runs items itself. Workers claim items
// one at a time from the loop's counter, so every item runs exactly once, in
// no defined order. Loops of concurrent callers are open at the same time;
// idle workers take the earliest open loop and move on to the next as soon as
// the current one has no unclaimed items left. The first failure raised by an
// item is kept, the items not yet started are skipped, and the failure is
// raised again in the caller once no worker is inside the loop any more.
//
// Nothing on the way from a submit to the items takes a lock: a loop sits in
// a slot that the pool owns (so a worker that looks at a slot late touches
// the pool's memory, never a finished caller's), and workers join, claim and
// leave with atomic operations on the slot alone (see pool.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qel {

// A non-owning reference to a loop body `void(uint64_t index)`.
class LoopBody {
 public:
  LoopBody() = default;
  template <class F>
  explicit LoopBody(const F& f)
      : call_([](const void* ctx, uint64_t i) { (*static_cast<const F*>(ctx))(i); }), ctx_(&f) {}
  void operator()(uint64_t i) const { call_(ctx_, i); }

 private:
  void (*call_)(const void*, uint64_t) = nullptr;
  const void* ctx_ = nullptr;
};

class Pool {
 public:
  // Starts `workers` threads (at least 1). With a non-empty `name_prefix`
  // worker i is named name_prefix + i. Throws std::system_error when a thread
  // cannot be started, after stopping the ones that were.
  explicit Pool(uint32_t workers, std::string name_prefix = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  uint32_t size() const { return static_cast<uint32_t>(threads_.size()); }

  // Runs body(i) for every i in [0, n) and returns when all have finished;
  // rethrows the first failure of an item.
  template <class F>
  void run(uint64_t n, const F& body) {
    run_loop(n, LoopBody(body));
  }
  void run_loop(uint64_t n, LoopBody body);

  // Loops that can be open at once; a caller beyond them waits for a slot.
  static constexpr int kSlots = 64;

 private:
  struct Slot;
  int claim_slot();
  void release_slot(int s);
  int earliest(uint64_t open) const;
  void work_in(int s);
  void worker_main(uint32_t index);
  void stop_and_join() noexcept;
  bool spin_for_work() const;
  void pause() const;

  std::unique_ptr<Slot[]> slots_;
  // Read by every idle worker: alone on its cache line.
  alignas(64) std::atomic<uint64_t> open_{0};  // slots whose loop has unclaimed items
  alignas(64) std::atomic<uint64_t> claimed_{0};  // slots a caller owns
  std::atomic<uint64_t> arrivals_{0};             // numbers the loops in arrival order
  std::atomic<uint32_t> slot_epoch_{0};           // bumped when a slot frees up
  std::atomic<uint32_t> slot_waiters_{0};         // callers waiting for a slot
  std::atomic<uint32_t> epoch_{0};                // bumped on every submit; sleepers wait on it
  std::atomic<uint32_t> sleepers_{0};             // workers inside (or about to enter) a wait
  std::atomic<bool> stop_{false};
  const uint32_t processors_;  // logical processors of the process
  const bool spin_;  // idle workers spin before sleeping (not when oversubscribed)
  // The workers and the caller are more threads than the machine has
  // logical processors: a spinning thread gives its processor up at every
  // look (a thread that waits for one may hold the next item, or be the
  // caller whose loop has ended), instead of holding it through a pause.
  const bool yield_;
  std::atomic<uint32_t> started_{0};  // workers that have named themselves
  std::string name_prefix_;
  std::vector<std::thread> threads_;
};

}  // namespace qel
