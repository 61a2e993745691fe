// The queue of tasks that wait for the platform thread: every caller gets the
// number of its task, so that a caller whose message post failed takes back
// its own task, and no other caller's, to run it where it stands.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace morvane::plugin {

class UiTaskQueue {
 public:
  // Queues the task; returns its number.
  uint64_t Push(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(Entry{++serial_, std::move(task)});
    return serial_;
  }

  // Takes the task numbered `id` out of the queue; false when it is no longer
  // there (the platform thread has taken it already).
  bool TakeBack(uint64_t id, std::function<void()>* task) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (it->id != id) continue;
      *task = std::move(it->task);
      tasks_.erase(it);
      return true;
    }
    return false;
  }

  // Every queued task, in queue order; the queue is left empty.
  std::vector<std::function<void()>> TakeAll() {
    std::vector<Entry> entries;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entries.swap(tasks_);
    }
    std::vector<std::function<void()>> out;
    out.reserve(entries.size());
    for (Entry& e : entries) out.push_back(std::move(e.task));
    return out;
  }

 private:
  struct Entry {
    uint64_t id = 0;
    std::function<void()> task;
  };
  std::mutex mutex_;
  std::vector<Entry> tasks_;
  uint64_t serial_ = 0;
};

}  // namespace morvane::plugin
