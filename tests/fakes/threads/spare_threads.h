// Worker threads started ahead of need, for the servers of the doubles.
//
// Under Wine, starting a thread costs several milliseconds, far more than
// serving a loopback request does. A server that starts a thread per
// connection therefore measures mostly thread start-up. This pool keeps
// `spares` threads waiting at all times: a job is taken by a thread that is
// already running, and replacements are started on the caller's thread after
// the job has been handed over. The pool grows with the number of jobs that
// run at once; it never limits them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace morvane::test {

class SpareThreads {
 public:
  explicit SpareThreads(size_t spares) : spares_(spares == 0 ? 1 : spares) {
    starting_ = spares_;
    StartThreads(spares_);
  }

  // Lets every queued job run to its end, then joins the threads.
  ~SpareThreads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // A job that is still running may hand over one more job.
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(threads_);
      }
      if (threads.empty()) break;
      for (auto& t : threads) t.join();
    }
  }

  SpareThreads(const SpareThreads&) = delete;
  SpareThreads& operator=(const SpareThreads&) = delete;

  void Run(std::function<void()> job) {
    size_t missing = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
      size_t ready = idle_ + starting_;
      size_t wanted = jobs_.size() + spares_;
      if (ready < wanted) missing = wanted - ready;
      starting_ += missing;
    }
    wake_.notify_one();
    StartThreads(missing);
  }

 private:
  // `starting_` already counts these threads.
  void StartThreads(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      try {
        std::thread t(&SpareThreads::Work, this);
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.push_back(std::move(t));
      } catch (const std::system_error&) {
        // The queued jobs wait for a thread that is already running.
        std::lock_guard<std::mutex> lock(mutex_);
        starting_ -= count - i;
        return;
      }
    }
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    --starting_;
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job's failure ends that job only.
      }
      lock.lock();
    }
  }

  const size_t spares_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t starting_ = 0;
  bool stopping_ = false;
};

}  // namespace morvane::test
