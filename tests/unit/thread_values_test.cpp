// The platform layer's per-thread values: one per slot and thread, each
// released when its thread ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"

namespace {

using qel::platform::set_thread_value;
using qel::platform::thread_value;
using qel::platform::ThreadSlot;

// Sum of the integers behind the released values, not a count. Distinct amounts such as 1 and 10
// let a total of 11 show which values were released, and that none was released twice.
std::atomic<int> g_released{0};
void release(void* value) {
  g_released.fetch_add(*static_cast<int*>(value));
  delete static_cast<int*>(value);
}
// One slot more than a thread may fill, so the last index is the one that must be refused.
const ThreadSlot kSlots[qel::platform::kMaxThreadSlots + 1] = {
    {release}, {release}, {release}, {release}, {release}};

TEST(ThreadValues, EachThreadHoldsItsOwnAndReleasesThemWhenItEnds) {
  g_released.store(0);
  int* mine = new int(1000);
  ASSERT_TRUE(set_thread_value(kSlots[0], mine));
  std::thread other([] {
    EXPECT_EQ(thread_value(kSlots[0]), nullptr) << "another thread's value";
    ASSERT_TRUE(set_thread_value(kSlots[0], new int(1)));
    ASSERT_TRUE(set_thread_value(kSlots[1], new int(10)));
    EXPECT_EQ(*static_cast<int*>(thread_value(kSlots[0])), 1);
    EXPECT_EQ(*static_cast<int*>(thread_value(kSlots[1])), 10);
    EXPECT_EQ(thread_value(kSlots[2]), nullptr);
  });
  // The values are released as the thread ends, so the sum may be read only after the join.
  other.join();
  EXPECT_EQ(g_released.load(), 11) << "both values of the ended thread, once each";
  EXPECT_EQ(thread_value(kSlots[0]), mine);
  EXPECT_EQ(thread_value(kSlots[1]), nullptr);
  // Clearing the slot keeps release from running on mine later, which would delete it a second
  // time.
  ASSERT_TRUE(set_thread_value(kSlots[0], nullptr));  // this thread keeps nothing
  delete mine;
}

TEST(ThreadValues, AThreadHoldsAtMostTheSlotsThereAre) {
  std::thread other([] {
    for (int i = 0; i < qel::platform::kMaxThreadSlots; ++i) {
      ASSERT_TRUE(set_thread_value(kSlots[i], new int(0)));
    }
    int* extra = new int(0);
    // A refused value still belongs to the caller, hence the delete.
    EXPECT_FALSE(set_thread_value(kSlots[qel::platform::kMaxThreadSlots], extra));
    delete extra;
  });
  other.join();
}

}  // namespace
