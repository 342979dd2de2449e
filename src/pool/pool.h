// A pool of worker threads that runs parallel loops for callers outside it.
//
// A caller hands one loop (an item count and a body) to the pool and sleeps
// until every item has run; it never runs items itself. Workers claim items
// one at a time from the loop's counter, so every item runs exactly once, in
// no defined order. Loops from concurrent callers queue in arrival order and
// idle workers move on to the next loop as soon as the current one has no
// unclaimed items left. The first failure raised by an item is kept, the
// remaining unclaimed items are abandoned, and the failure is raised again in
// the caller once no worker is inside the loop any more.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel {

// A non-owning reference to a loop body `void(uint64_t index)`.
class LoopBody {
 public:
  template <class F>
  explicit LoopBody(const F& f)
      : call_([](const void* ctx, uint64_t i) { (*static_cast<const F*>(ctx))(i); }), ctx_(&f) {}
  void operator()(uint64_t i) const { call_(ctx_, i); }

 private:
  void (*call_)(const void*, uint64_t);
  const void* ctx_;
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

 private:
  struct Loop;
  void worker_main(uint32_t index);
  Loop* join_next_loop();
  void work_on(Loop* loop);
  void stop_and_join() noexcept;
  bool spin_for_work() const;

  std::mutex mu_;
  Loop* head_ = nullptr;  // queued loops that may still have unclaimed items
  Loop* tail_ = nullptr;
  std::atomic<uint32_t> queued_{0};    // loops in the queue, read without the lock
  std::atomic<uint32_t> epoch_{0};     // bumped on every submit; sleepers wait on it
  std::atomic<uint32_t> sleepers_{0};  // workers inside (or about to enter) a wait
  std::atomic<bool> stop_{false};
  const bool spin_;  // idle workers spin before sleeping (not when oversubscribed)
  std::atomic<uint32_t> started_{0};  // workers that have named themselves
  std::string name_prefix_;
  std::vector<std::thread> threads_;
};

}  // namespace qel
