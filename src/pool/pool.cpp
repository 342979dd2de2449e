#include "pool/pool.h"

#include <exception>

#include "platform/platform.h"

namespace qel {

// A loop lives on its caller's stack. Workers enter it only under the pool
// mutex while it is queued, and count themselves in `workers`. The worker that
// finds the counter exhausted takes the loop out of the queue; after that no
// worker can enter, so when the last one leaves every item has finished. That
// worker publishes `done` (release) and touches nothing of the loop but the
// address of `done` afterwards; the caller reads the outcome after an acquire
// load of `done` and may then return, ending the loop's life.
struct Pool::Loop {
  Loop(uint64_t n_, LoopBody body_) : body(body_), n(n_) {}
  LoopBody body;
  uint64_t n;
  std::atomic<uint64_t> next{0};
  uint32_t workers = 0;  // guarded by the pool mutex
  bool queued = true;    // guarded by the pool mutex
  Loop* link = nullptr;  // guarded by the pool mutex
  std::atomic<bool> failed{false};
  std::exception_ptr failure;  // written once, by the worker that set `failed`
  std::atomic<uint32_t> done{0};
};

namespace {

// Idle workers spin this many time-stamp ticks (about 15-25 us at 2-3 GHz)
// before they sleep: a host making hundreds of calls per token submits the
// next loop within that window, and a worker that is still spinning starts it
// without a wake-up system call. Pools with more workers than the machine has
// logical processors never spin: their spinning would only steal the cores
// their busy siblings and the host need.
constexpr uint64_t kWorkerSpinTicks = 50'000;
// The caller spins briefly before it sleeps: short loops end within it.
constexpr int kCallerSpins = 1 << 10;

uint64_t ticks() { return __builtin_ia32_rdtsc(); }

}  // namespace

Pool::Pool(uint32_t workers, std::string name_prefix)
    : spin_(workers <= platform::logical_processors()), name_prefix_(std::move(name_prefix)) {
  if (workers == 0) workers = 1;
  platform::keep_loaded();
  threads_.reserve(workers);
  try {
    for (uint32_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this, i] { worker_main(i); });
    }
  } catch (...) {
    stop_and_join();
    throw;
  }
  // The pool is built once every worker runs under its name.
  for (;;) {
    const uint32_t started = started_.load(std::memory_order_acquire);
    if (started == workers) break;
    platform::wait(started_, started);
  }
}

Pool::~Pool() { stop_and_join(); }

void Pool::stop_and_join() noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_.store(true, std::memory_order_seq_cst);
  }
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  platform::wake_all(epoch_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Pool::run_loop(uint64_t n, LoopBody body) {
  if (n == 0) return;
  Loop loop(n, body);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (tail_ != nullptr) {
      tail_->link = &loop;
    } else {
      head_ = &loop;
    }
    tail_ = &loop;
    queued_.fetch_add(1, std::memory_order_seq_cst);
  }
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  // Wake no more sleepers than there are items: a loop of 16 chunks on a pool
  // of 1024 workers must not wake all of them only to put 1008 back to sleep.
  const uint32_t sleeping = sleepers_.load(std::memory_order_seq_cst);
  if (sleeping != 0) {
    if (n >= sleeping) {
      platform::wake_all(epoch_);
    } else {
      for (uint64_t i = 0; i < n; ++i) platform::wake_one(epoch_);
    }
  }

  for (int spin = 0; spin < kCallerSpins; ++spin) {
    if (loop.done.load(std::memory_order_acquire) != 0) break;
    platform::cpu_relax();
  }
  while (loop.done.load(std::memory_order_acquire) == 0) platform::wait(loop.done, 0);

  if (loop.failed.load(std::memory_order_relaxed)) std::rethrow_exception(loop.failure);
}

Pool::Loop* Pool::join_next_loop() {
  if (queued_.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  if (head_ == nullptr) return nullptr;
  ++head_->workers;
  return head_;
}

void Pool::work_on(Loop* loop) {
  for (;;) {
    const uint64_t i = loop->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= loop->n) break;
    try {
      loop->body(i);
    } catch (...) {
      if (!loop->failed.exchange(true, std::memory_order_relaxed)) {
        loop->failure = std::current_exception();
      }
      loop->next.store(loop->n, std::memory_order_relaxed);  // abandon the rest
    }
  }
  bool last;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (loop->queued) {
      // Unlink it; it is usually the head, but a later loop can run out first.
      Loop** at = &head_;
      Loop* prev = nullptr;
      while (*at != loop) {
        prev = *at;
        at = &(*at)->link;
      }
      *at = loop->link;
      if (tail_ == loop) tail_ = prev;
      loop->queued = false;
      queued_.fetch_sub(1, std::memory_order_relaxed);
    }
    last = --loop->workers == 0;
  }
  if (last) {
    std::atomic<uint32_t>& done = loop->done;
    done.store(1, std::memory_order_release);
    platform::wake_one(done);
  }
}

bool Pool::spin_for_work() const {
  const uint64_t start = ticks();
  do {
    for (int i = 0; i < 16; ++i) {
      if (queued_.load(std::memory_order_relaxed) != 0 || stop_.load(std::memory_order_relaxed)) {
        return true;
      }
      platform::cpu_relax();
    }
  } while (ticks() - start < kWorkerSpinTicks);
  return false;
}

void Pool::worker_main(uint32_t index) {
  if (!name_prefix_.empty()) {
    platform::name_this_thread((name_prefix_ + std::to_string(index)).c_str());
  }
  started_.fetch_add(1, std::memory_order_release);
  platform::wake_all(started_);
  for (;;) {
    if (Loop* loop = join_next_loop()) {
      work_on(loop);
      continue;
    }
    if (stop_.load(std::memory_order_acquire)) return;

    if (spin_ && spin_for_work()) continue;

    // Sleep until the next submit. The epoch is read before the queue is
    // checked again, so a submit in between changes it and the wait returns.
    const uint32_t seen = epoch_.load(std::memory_order_seq_cst);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (queued_.load(std::memory_order_seq_cst) == 0 && !stop_.load(std::memory_order_seq_cst)) {
      platform::wait(epoch_, seen);
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

}  // namespace qel
