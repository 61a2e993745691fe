// tunnel.log's range lock, which every writer takes for its write, and the
// one write of a line under it. For engine/log only.
#pragma once

#include <windows.h>

#include <string>

namespace TunnelLog {

// An exclusive lock of one byte far beyond any real size of tunnel.log,
// held for one scope. Every writer takes it for its write: it keeps apart
// the writers that do not share one log mutex (another Windows session, or
// a rival holds the mutex) where one append alone is not atomic, and it
// keeps every writer out while a rotation copies and cuts the file. The wait
// is bounded like the mutex's; not held when it ran out or the file takes no
// locks.
class RangeLock {
 public:
  explicit RangeLock(HANDLE h);
  ~RangeLock() {
    if (held_) UnlockFileEx(h_, 0, 1, 0, &region_);
  }
  RangeLock(const RangeLock&) = delete;
  RangeLock& operator=(const RangeLock&) = delete;
  bool held() const { return held_; }

 private:
  HANDLE h_;
  OVERLAPPED region_{};
  bool held_ = false;
};

// Writes `bytes` with one append-only write under the range lock (written
// anyway when the lock cannot be had).
bool WriteWhole(HANDLE h, const std::string& bytes);

}  // namespace TunnelLog
