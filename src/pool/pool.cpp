#include "pool/pool.h"

#include <exception>
#include <utility>

#include "platform/platform.h"

namespace qel {

// The protocol of a slot. A caller claims a free slot (a bit of `claimed_`),
// writes its loop into it, opens it (kOpen in `state`, release) and sets its
// bit in `open_`. A worker joins by adding one to `state`: if kOpen was not
// set, the slot holds no loop (it looked at a stale bit) and it takes the one
// back without reading anything else; if it was, the loop's fields are
// visible (acquire) and stay as they are until the worker leaves, since the
// caller reuses nothing before the count of workers inside is back to 0.
// The worker that draws index n from `next` (exactly one does) clears the
// slot's bit in `open_`. A worker that leaves subtracts the items it ran from
// `unfinished`; the one that brings it to 0 marks the loop done and wakes
// the caller if it sleeps. The caller then closes the slot, waits until no
// worker is inside, takes the failure out and frees the slot. A loop can so
// never be seen by a worker after its caller has returned, and a late look
// at a slot reads the pool's own memory.
struct alignas(64) Pool::Slot {
  // Written by the caller while the slot is closed; read-only while open.
  LoopBody body;
  uint64_t n = 0;
  std::atomic<uint64_t> arrival{0};  // also read by workers choosing a slot
  std::atomic<bool> failed{false};
  std::exception_ptr failure;  // written once, by the worker that set `failed`
  // Taken by every item.
  alignas(64) std::atomic<uint64_t> next{0};
  // Touched once per worker that joins.
  alignas(64) std::atomic<uint32_t> state{0};  // kOpen | workers inside
  std::atomic<uint32_t> done{kRunning};
  std::atomic<uint64_t> unfinished{0};

  static constexpr uint32_t kOpen = 1u << 31;
  static constexpr uint32_t kRunning = 0, kDone = 1, kCallerSleeps = 2;
};

namespace {

// How long idle workers and a waiting caller spin before they sleep, in
// time-stamp ticks (about 1 ms and 2 ms at 2.6 GHz). Waking a sleeping
// thread costs far more than a short loop: on AMD EPYC (Zen 5, 15 logical
// processors, a virtual machine) a woken thread ran 25-30 us after its wake,
// and with the earlier windows of about 20 us a loop of 15 empty items took
// 80 us instead of 5, a 60 us one 100-160 us longer than its items. A host
// making hundreds of calls per token submits its next loop, and most loops
// end, well within these windows, so while it decodes nobody sleeps and
// nobody waits for a wake. Pools with more workers than the machine has
// logical processors never let their workers spin: their spinning would
// only steal the cores that their busy siblings and the host need.
constexpr uint64_t kWorkerSpinTicks = 2'500'000;
constexpr uint64_t kCallerSpinTicks = 5'000'000;

uint64_t ticks() { return __builtin_ia32_rdtsc(); }

// Workers of every pool of the process that are awake: working, or spinning
// for work. An idle worker stops spinning while they outnumber the logical
// processors, so that a host alternating between pools (threads 0 for some
// calls, 8 for others; the file reads' pools) does not leave the workers of
// one pool spinning on the cores that the other's need.
std::atomic<uint32_t> g_awake{0};

// A forked child has none of the parent's threads.
[[maybe_unused]] const bool g_fork_handler =
    (platform::on_fork(nullptr, nullptr, [] { g_awake.store(0, std::memory_order_relaxed); }),
     true);

constexpr uint64_t bit(int s) { return uint64_t{1} << s; }

}  // namespace

Pool::Pool(uint32_t workers, std::string name_prefix)
    : slots_(new Slot[kSlots]),
      processors_(platform::logical_processors()),
      spin_(workers <= processors_),
      yield_(workers >= processors_),
      name_prefix_(std::move(name_prefix)) {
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
  stop_.store(true, std::memory_order_seq_cst);
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  platform::wake_all(epoch_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

int Pool::claim_slot() {
  for (;;) {
    uint64_t claimed = claimed_.load(std::memory_order_relaxed);
    while (claimed != ~uint64_t{0}) {
      const int s = __builtin_ctzll(~claimed);
      if (claimed_.compare_exchange_weak(claimed, claimed | bit(s), std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
        return s;
      }
    }
    // Every slot is in use: sleep until one is freed. The epoch is read
    // before the slots are looked at again, so a release in between changes
    // it and the wait returns.
    const uint32_t seen = slot_epoch_.load(std::memory_order_seq_cst);
    slot_waiters_.fetch_add(1, std::memory_order_seq_cst);
    if (claimed_.load(std::memory_order_seq_cst) == ~uint64_t{0}) platform::wait(slot_epoch_, seen);
    slot_waiters_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

void Pool::release_slot(int s) {
  claimed_.fetch_and(~bit(s), std::memory_order_seq_cst);
  if (slot_waiters_.load(std::memory_order_seq_cst) != 0) {
    slot_epoch_.fetch_add(1, std::memory_order_seq_cst);
    platform::wake_all(slot_epoch_);
  }
}

void Pool::run_loop(uint64_t n, LoopBody body) {
  if (n == 0) return;
  const int s = claim_slot();
  Slot& slot = slots_[s];
  slot.body = body;
  slot.n = n;
  slot.arrival.store(arrivals_.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
  slot.failed.store(false, std::memory_order_relaxed);
  slot.next.store(0, std::memory_order_relaxed);
  slot.unfinished.store(n, std::memory_order_relaxed);
  slot.done.store(Slot::kRunning, std::memory_order_relaxed);
  slot.state.fetch_add(Slot::kOpen, std::memory_order_release);
  open_.fetch_or(bit(s), std::memory_order_seq_cst);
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

  // Wait for the last item, spinning, then asleep; the worker that finishes
  // it calls the wake only when the caller has said that it sleeps. A loop
  // that outlasts the spin has the caller woken already when its last item
  // is claimed, to spin again through that item: the wake's own delay then
  // passes while the item runs, not after it.
  for (;;) {
    for (const uint64_t start = ticks(); ticks() - start < kCallerSpinTicks;) {
      if (slot.done.load(std::memory_order_acquire) == Slot::kDone) break;
      pause();
    }
    uint32_t running = Slot::kRunning;
    if (!slot.done.compare_exchange_strong(running, Slot::kCallerSleeps,
                                           std::memory_order_acquire)) {
      break;  // done
    }
    uint32_t now;
    while ((now = slot.done.load(std::memory_order_acquire)) == Slot::kCallerSleeps) {
      platform::wait(slot.done, Slot::kCallerSleeps);
    }
    if (now == Slot::kDone) break;
  }

  // Close the slot and wait for the workers still inside: they are past
  // their last item and leave at once (or took a stale look and leave
  // without reading the loop).
  slot.state.fetch_sub(Slot::kOpen, std::memory_order_relaxed);
  for (int spin = 0; (slot.state.load(std::memory_order_acquire) & ~Slot::kOpen) != 0; ++spin) {
    if (spin < 1024) {
      platform::cpu_relax();
    } else {
      std::this_thread::yield();  // one of them lost its processor
    }
  }
  const bool failed = slot.failed.load(std::memory_order_relaxed);
  std::exception_ptr failure = std::exchange(slot.failure, nullptr);
  release_slot(s);
  if (failed) std::rethrow_exception(failure);
}

// The open slot whose loop came first.
int Pool::earliest(uint64_t open) const {
  int best = __builtin_ctzll(open);
  open &= open - 1;
  if (open == 0) return best;
  uint64_t best_arrival = slots_[best].arrival.load(std::memory_order_relaxed);
  for (; open != 0; open &= open - 1) {
    const int s = __builtin_ctzll(open);
    const uint64_t arrival = slots_[s].arrival.load(std::memory_order_relaxed);
    if (arrival < best_arrival) best = s, best_arrival = arrival;
  }
  return best;
}

void Pool::work_in(int s) {
  Slot& slot = slots_[s];
  if ((slot.state.fetch_add(1, std::memory_order_acquire) & Slot::kOpen) == 0) {
    slot.state.fetch_sub(1, std::memory_order_relaxed);  // no loop here (a stale look)
    return;
  }
  const uint64_t n = slot.n;
  uint64_t ran = 0;
  for (;;) {
    const uint64_t i = slot.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= n) {
      if (i == n) open_.fetch_and(~bit(s), std::memory_order_relaxed);
      break;
    }
    ++ran;
    if (i == n - 1) {
      // The last item: a sleeping caller spins from here on (see run_loop).
      uint32_t sleeps = Slot::kCallerSleeps;
      if (slot.done.load(std::memory_order_relaxed) == sleeps &&
          slot.done.compare_exchange_strong(sleeps, Slot::kRunning, std::memory_order_relaxed)) {
        platform::wake_one(slot.done);
      }
    }
    if (slot.failed.load(std::memory_order_relaxed)) continue;  // skipped after a failure
    try {
      slot.body(i);
    } catch (...) {
      if (!slot.failed.exchange(true, std::memory_order_relaxed)) {
        slot.failure = std::current_exception();
      }
    }
  }
  if (ran != 0 && slot.unfinished.fetch_sub(ran, std::memory_order_acq_rel) == ran) {
    if (slot.done.exchange(Slot::kDone, std::memory_order_release) == Slot::kCallerSleeps) {
      platform::wake_one(slot.done);
    }
  }
  slot.state.fetch_sub(1, std::memory_order_release);
}

void Pool::pause() const {
  if (yield_ || g_awake.load(std::memory_order_relaxed) > processors_) {
    std::this_thread::yield();
  } else {
    platform::cpu_relax();
  }
}

bool Pool::spin_for_work() const {
  const uint64_t start = ticks();
  do {
    for (int i = 0; i < 16; ++i) {
      if (open_.load(std::memory_order_relaxed) != 0 || stop_.load(std::memory_order_relaxed)) {
        return true;
      }
      pause();
    }
  } while (ticks() - start < kWorkerSpinTicks);
  return false;
}

void Pool::worker_main(uint32_t index) {
  if (!name_prefix_.empty()) {
    platform::name_this_thread((name_prefix_ + std::to_string(index)).c_str());
  }
  g_awake.fetch_add(1, std::memory_order_relaxed);
  started_.fetch_add(1, std::memory_order_release);
  platform::wake_all(started_);
  for (;;) {
    if (const uint64_t open = open_.load(std::memory_order_acquire)) {
      work_in(earliest(open));
      continue;
    }
    if (stop_.load(std::memory_order_acquire)) {
      g_awake.fetch_sub(1, std::memory_order_relaxed);
      return;
    }

    if (spin_ && spin_for_work()) continue;

    // Sleep until the next submit. The epoch is read before the slots are
    // looked at again, so a submit in between changes it and the wait
    // returns.
    const uint32_t seen = epoch_.load(std::memory_order_seq_cst);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (open_.load(std::memory_order_seq_cst) == 0 && !stop_.load(std::memory_order_seq_cst)) {
      g_awake.fetch_sub(1, std::memory_order_relaxed);
      platform::wait(epoch_, seen);
      g_awake.fetch_add(1, std::memory_order_relaxed);
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

}  // namespace qel
