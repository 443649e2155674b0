// The calls of a connection that have a deadline, earliest first. A binary
// heap whose entries know their place, so a call answered before its
// deadline leaves in O(log n) and the queue holds only calls still waiting:
// no timer object and no allocation per call.
#pragma once

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

namespace kelm::rpc::http2 {

// T carries `std::size_t deadline_slot`, which the queue owns (kNotQueued
// while T is not in it).
template <class T>
class DeadlineQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kNotQueued = static_cast<std::size_t>(-1);

  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  // The earliest deadline; TimePoint::max() when none is queued.
  TimePoint next() const { return heap_.empty() ? TimePoint::max() : heap_.front().at; }

  void Push(T& item, TimePoint at) {
    heap_.push_back(Entry{at, &item});
    item.deadline_slot = heap_.size() - 1;
    Up(heap_.size() - 1);
  }

  // No-op for an item not queued.
  void Remove(T& item) {
    const std::size_t i = item.deadline_slot;
    if (i == kNotQueued) return;
    item.deadline_slot = kNotQueued;
    const std::size_t last = heap_.size() - 1;
    if (i != last) {
      heap_[i] = heap_[last];
      heap_[i].item->deadline_slot = i;
    }
    heap_.pop_back();
    if (i < heap_.size()) {
      Up(i);
      Down(heap_[i].item->deadline_slot);
    }
  }

  // Takes out the earliest item whose deadline is at or before `now`, or null.
  T* PopDue(TimePoint now) {
    if (heap_.empty() || heap_.front().at > now) return nullptr;
    T* item = heap_.front().item;
    Remove(*item);
    return item;
  }

 private:
  struct Entry {
    TimePoint at;
    T* item;
  };

  void Place(std::size_t i, Entry e) {
    heap_[i] = e;
    e.item->deadline_slot = i;
  }
  void Up(std::size_t i) {
    const Entry e = heap_[i];
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(e.at < heap_[parent].at)) break;
      Place(i, heap_[parent]);
      i = parent;
    }
    Place(i, e);
  }
  void Down(std::size_t i) {
    const Entry e = heap_[i];
    const std::size_t n = heap_.size();
    while (true) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && heap_[child + 1].at < heap_[child].at) ++child;
      if (!(heap_[child].at < e.at)) break;
      Place(i, heap_[child]);
      i = child;
    }
    Place(i, e);
  }

  std::vector<Entry> heap_;
};

}  // namespace kelm::rpc::http2
