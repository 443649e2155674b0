/*
 * Checks the heap first with five fixed deadlines, then with 5000 random pushes and removals
 * compared step by step with a std::set. The queue holds pointers to the items, so both vectors
 * get their full size before the first push and do not grow afterwards.
 */
#include "rpc/http2/deadline_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace kelm::rpc::http2 {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

struct Item {
  int id = 0;
  std::size_t deadline_slot = DeadlineQueue<Item>::kNotQueued;
};

TimePoint At(int ms) { return TimePoint{} + std::chrono::milliseconds(ms); }

TEST(DeadlineQueueTest, PopsDueItemsEarliestFirstAndSkipsRemovedOnes) {
  std::vector<Item> items(5);
  DeadlineQueue<Item> q;
  const int at[] = {40, 10, 30, 20, 50};
  for (int i = 0; i < 5; ++i) {
    items[i].id = i;
    q.Push(items[i], At(at[i]));
  }
  EXPECT_EQ(q.next(), At(10));
  // Pushing leaves the heap as 10, 20, 30, 40, 50. The last entry, 50, moves into the freed slot 1
  // and must sink below 40.
  q.Remove(items[3]);  // the 20 ms one, from the middle
  q.Remove(items[3]);  // twice is harmless
  EXPECT_EQ(q.PopDue(At(9)), nullptr);
  std::vector<int> popped;
  while (Item* item = q.PopDue(At(45))) popped.push_back(item->id);
  EXPECT_EQ(popped, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(items[1].deadline_slot, DeadlineQueue<Item>::kNotQueued);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.next(), At(50));
  q.Remove(items[4]);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.next(), TimePoint::max());
}

TEST(DeadlineQueueTest, AgreesWithAnOrderedSetUnderRandomPushesAndRemovals) {
  std::mt19937 rng(7);
  std::vector<Item> items(500);
  DeadlineQueue<Item> q;
  // The index is part of the key, so items with equal deadlines stay separate entries.
  std::set<std::pair<TimePoint, int>> model;
  std::vector<TimePoint> deadline(items.size());
  for (int round = 0; round < 5000; ++round) {
    const int i = static_cast<int>(rng() % items.size());
    items[i].id = i;
    // The item's own slot decides between push and removal, so a stale slot would soon make the
    // two sizes differ.
    if (items[i].deadline_slot == DeadlineQueue<Item>::kNotQueued) {
      deadline[i] = At(static_cast<int>(rng() % 1000));
      q.Push(items[i], deadline[i]);
      model.emplace(deadline[i], i);
    } else {
      q.Remove(items[i]);
      model.erase({deadline[i], i});
    }
    ASSERT_EQ(q.size(), model.size());
    ASSERT_EQ(q.next(), model.empty() ? TimePoint::max() : model.begin()->first);
  }
  TimePoint last{};
  while (Item* item = q.PopDue(TimePoint::max())) {
    // Equal deadlines may come out in either order, so only the times are compared.
    ASSERT_GE(deadline[item->id], last);
    last = deadline[item->id];
    model.erase({deadline[item->id], item->id});
  }
  EXPECT_TRUE(model.empty());
}

}  // namespace
}  // namespace kelm::rpc::http2
