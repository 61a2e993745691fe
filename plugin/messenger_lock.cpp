#include "plugin/messenger_lock.h"

#include <windows.h>

#include <flutter_plugin_registrar.h>

namespace morvane::plugin {

namespace {

// The engine library: the module that holds the registrar functions the
// plugin links against.
HMODULE EngineModule() {
  HMODULE module = nullptr;
  auto anchor = &FlutterDesktopPluginRegistrarGetMessenger;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(anchor)), &module))
    return nullptr;
  return module;
}

template <class Fn>
Fn Lookup(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

void MessengerLock::Bind(FlutterDesktopMessengerRef messenger, bool lookUp) {
  messenger_ = messenger;
  lock_ = nullptr;
  unlock_ = nullptr;
  available_ = nullptr;
  if (!lookUp || !messenger) return;
  HMODULE engine = EngineModule();
  if (!engine) return;
  LockFn lock = Lookup<LockFn>(engine, "FlutterDesktopMessengerLock");
  UnlockFn unlock = Lookup<UnlockFn>(engine, "FlutterDesktopMessengerUnlock");
  AvailableFn available = Lookup<AvailableFn>(engine, "FlutterDesktopMessengerIsAvailable");
  // All three or none: a lock that cannot be released is no lock.
  if (!lock || !unlock || !available) return;
  lock_ = lock;
  unlock_ = unlock;
  available_ = available;
}

MessengerLock::Outcome MessengerLock::RunLocked(const std::function<void()>& send) const {
  if (!lock_) return Outcome::kNoLock;
  struct Held {
    const MessengerLock* self;
    ~Held() { self->unlock_(self->messenger_); }
  };
  lock_(messenger_);
  Held held{this};
  if (!available_(messenger_)) return Outcome::kEngineGone;
  send();
  return Outcome::kSent;
}

}  // namespace morvane::plugin
