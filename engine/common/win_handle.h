// Owning wrappers for Win32 handles: each closes with its own function.
#pragma once

#include <windows.h>

#include <utility>

namespace morvane {

// A kernel handle closed with CloseHandle. Null and INVALID_HANDLE_VALUE count as empty.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// Memory returned by LocalAlloc-style APIs (security descriptors and the like).
template <typename T>
class UniqueLocal {
 public:
  UniqueLocal() = default;
  explicit UniqueLocal(T p) : p_(p) {}
  ~UniqueLocal() { reset(); }
  UniqueLocal(const UniqueLocal&) = delete;
  UniqueLocal& operator=(const UniqueLocal&) = delete;
  T get() const { return p_; }
  T* out() {
    reset();
    return &p_;
  }
  void reset(T p = nullptr) {
    if (p_) LocalFree(reinterpret_cast<HLOCAL>(p_));
    p_ = p;
  }

 private:
  T p_ = nullptr;
};

// A registry key closed with RegCloseKey.
class UniqueRegKey {
 public:
  UniqueRegKey() = default;
  explicit UniqueRegKey(HKEY k) : k_(k) {}
  ~UniqueRegKey() { reset(); }
  UniqueRegKey(const UniqueRegKey&) = delete;
  UniqueRegKey& operator=(const UniqueRegKey&) = delete;
  HKEY get() const { return k_; }
  HKEY* out() {
    reset();
    return &k_;
  }
  void reset(HKEY k = nullptr) {
    if (k_) RegCloseKey(k_);
    k_ = k;
  }

 private:
  HKEY k_ = nullptr;
};

}  // namespace morvane
