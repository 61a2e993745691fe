// The engine messenger's lock, which a thread other than the platform thread
// must hold while it uses the messenger. The lock's functions are looked up
// in the engine library at run time, so that the plugin still loads on an
// engine that lacks them; there, nothing is sent from such a thread.
#pragma once

#include <flutter_messenger.h>

#include <functional>

namespace morvane::plugin {

class MessengerLock {
 public:
  enum class Outcome { kSent, kNoLock, kEngineGone };

  // `messenger` is the engine's; without `lookUp` the engine counts as one
  // without the lock.
  void Bind(FlutterDesktopMessengerRef messenger, bool lookUp);
  // Runs `send` inside the lock while the engine is still there.
  Outcome RunLocked(const std::function<void()>& send) const;

 private:
  using LockFn = FlutterDesktopMessengerRef (*)(FlutterDesktopMessengerRef);
  using UnlockFn = void (*)(FlutterDesktopMessengerRef);
  using AvailableFn = bool (*)(FlutterDesktopMessengerRef);

  FlutterDesktopMessengerRef messenger_ = nullptr;
  LockFn lock_ = nullptr;
  UnlockFn unlock_ = nullptr;
  AvailableFn available_ = nullptr;
};

}  // namespace morvane::plugin
