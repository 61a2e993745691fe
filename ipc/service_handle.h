// A Service Control Manager handle closed with CloseServiceHandle.
#pragma once

#include <windows.h>

#include <utility>

namespace morvane::ipc {

class UniqueServiceHandle {
 public:
  UniqueServiceHandle() = default;
  explicit UniqueServiceHandle(SC_HANDLE h) : h_(h) {}
  ~UniqueServiceHandle() { reset(); }
  UniqueServiceHandle(const UniqueServiceHandle&) = delete;
  UniqueServiceHandle& operator=(const UniqueServiceHandle&) = delete;
  UniqueServiceHandle(UniqueServiceHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueServiceHandle& operator=(UniqueServiceHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(SC_HANDLE h = nullptr) {
    if (h_) CloseServiceHandle(h_);
    h_ = h;
  }

 private:
  SC_HANDLE h_ = nullptr;
};

}  // namespace morvane::ipc
