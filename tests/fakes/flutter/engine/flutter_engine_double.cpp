// Double of the engine library's C interface for plugins: one registrar, one
// messenger, one view, with every call checked against the rules the real
// engine sets (platform thread, one answer per message, nothing after shutdown).
#include "flutter_engine_double.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

struct FlutterDesktopMessenger {
  int unused = 0;
};
struct FlutterDesktopView {
  HWND hwnd = nullptr;
};
struct FlutterDesktopPluginRegistrar {
  FlutterDesktopMessenger messenger;
  FlutterDesktopView view;
  bool has_view = false;
};
struct _FlutterPlatformMessageResponseHandle {
  uint64_t call_id = 0;
  bool answered = false;
};

namespace {

struct Delegate {
  FlutterDesktopWindowProcCallback callback;
  void* user_data;
};

struct Channel {
  FlutterDesktopMessageCallback callback = nullptr;
  void* user_data = nullptr;
};

struct EngineState {
  std::recursive_mutex mutex;
  FlutterDesktopPluginRegistrar registrar;
  FlutterTestEngineCallbacks callbacks{};
  DWORD platform_thread = 0;
  bool created = false;
  bool destroyed = false;
  FlutterDesktopOnPluginRegistrarDestroyed destruction_handler = nullptr;
  std::vector<Delegate> delegates;
  std::map<std::string, Channel> channels;
  std::map<uint64_t, _FlutterPlatformMessageResponseHandle*> handles;
  uint64_t next_call = 1;
};

EngineState& State() {
  static EngineState* state = new EngineState();
  return *state;
}

bool OnPlatformThread() { return GetCurrentThreadId() == State().platform_thread; }

void Fault(const std::string& text) {
  EngineState& s = State();
  if (s.callbacks.on_fault) s.callbacks.on_fault(text.c_str(), s.callbacks.user);
}

// Every entry point: a use after shutdown is a fault (the real engine has
// freed the object by then).
bool CheckAlive(const char* what) {
  if (!State().destroyed) return true;
  Fault(std::string(what) + " after the engine shut down");
  return false;
}

}  // namespace

extern "C" {

bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef, const char* channel,
                                 const uint8_t* message, const size_t message_size) {
  EngineState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (!CheckAlive("message sent")) return false;
  if (s.callbacks.on_send)
    s.callbacks.on_send(channel, message, message_size, OnPlatformThread(), s.callbacks.user);
  return true;
}

bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger, const char* channel,
                                          const uint8_t* message, const size_t message_size,
                                          const FlutterDesktopBinaryReply reply, void* user_data) {
  if (!FlutterDesktopMessengerSend(messenger, channel, message, message_size)) return false;
  // Nothing on the Dart side answers: an empty reply.
  if (reply) reply(nullptr, 0, user_data);
  return true;
}

void FlutterDesktopMessengerSendResponse(FlutterDesktopMessengerRef,
                                         const FlutterDesktopMessageResponseHandle* handle,
                                         const uint8_t* data, size_t data_length) {
  EngineState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  auto* h = const_cast<_FlutterPlatformMessageResponseHandle*>(handle);
  if (!h) {
    Fault("answer without a response handle");
    return;
  }
  if (!CheckAlive(("answer to call " + std::to_string(h->call_id)).c_str())) return;
  if (h->answered) {
    Fault("second answer to call " + std::to_string(h->call_id));
    return;
  }
  h->answered = true;
  if (s.callbacks.on_response)
    s.callbacks.on_response(h->call_id, data, data_length, OnPlatformThread(), s.callbacks.user);
}

void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef, const char* channel,
                                        FlutterDesktopMessageCallback callback, void* user_data) {
  EngineState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (!CheckAlive("channel handler set")) return;
  if (!OnPlatformThread()) Fault("channel handler set off the platform thread");
  if (callback)
    s.channels[channel] = Channel{callback, user_data};
  else
    s.channels.erase(channel);
}

FlutterDesktopMessengerRef FlutterDesktopPluginRegistrarGetMessenger(
    FlutterDesktopPluginRegistrarRef registrar) {
  return registrar ? &registrar->messenger : nullptr;
}

void FlutterDesktopPluginRegistrarSetDestructionHandler(
    FlutterDesktopPluginRegistrarRef, FlutterDesktopOnPluginRegistrarDestroyed callback) {
  State().destruction_handler = callback;
}

FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(FlutterDesktopPluginRegistrarRef registrar) {
  return registrar && registrar->has_view ? &registrar->view : nullptr;
}

HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) { return view ? view->hwnd : nullptr; }

void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef, FlutterDesktopWindowProcCallback delegate, void* user_data) {
  EngineState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (!CheckAlive("window delegate registered")) return;
  if (!OnPlatformThread()) Fault("window delegate registered off the platform thread");
  s.delegates.push_back(Delegate{delegate, user_data});
}

void FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef, FlutterDesktopWindowProcCallback delegate) {
  EngineState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (!CheckAlive("window delegate unregistered")) return;
  for (auto it = s.delegates.begin(); it != s.delegates.end(); ++it) {
    if (it->callback == delegate) {
      s.delegates.erase(it);
      break;
    }
  }
}

// Host control.

FlutterDesktopPluginRegistrarRef FlutterTestEngineCreateRegistrar(
    HWND window, const FlutterTestEngineCallbacks* callbacks) {
  EngineState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.platform_thread = GetCurrentThreadId();
  s.callbacks = callbacks ? *callbacks : FlutterTestEngineCallbacks{};
  s.registrar.has_view = window != nullptr;
  s.registrar.view.hwnd = window;
  s.created = true;
  s.destroyed = false;
  return &s.registrar;
}

uint64_t FlutterTestEngineDeliver(const char* channel, const uint8_t* data, size_t size) {
  EngineState& s = State();
  Channel target;
  auto* handle = new _FlutterPlatformMessageResponseHandle();
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    handle->call_id = s.next_call++;
    s.handles[handle->call_id] = handle;
    auto it = s.channels.find(channel);
    if (!s.destroyed && it != s.channels.end()) target = it->second;
  }
  if (!target.callback) {
    // No handler on this channel: the engine answers empty.
    handle->answered = true;
    if (s.callbacks.on_response)
      s.callbacks.on_response(handle->call_id, nullptr, 0, true, s.callbacks.user);
    return handle->call_id;
  }
  FlutterDesktopMessage message{};
  message.struct_size = sizeof(message);
  message.channel = channel;
  message.message = data;
  message.message_size = size;
  message.response_handle = handle;
  target.callback(&s.registrar.messenger, &message, target.user_data);
  return handle->call_id;
}

bool FlutterTestEngineTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                         LRESULT* result) {
  EngineState& s = State();
  std::vector<Delegate> delegates;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (s.destroyed) return false;
    delegates = s.delegates;
  }
  for (const Delegate& d : delegates) {
    LRESULT value = 0;
    if (d.callback(hwnd, message, wparam, lparam, d.user_data, &value)) {
      if (result) *result = value;
      return true;
    }
  }
  return false;
}

void FlutterTestEngineDestroyRegistrar() {
  EngineState& s = State();
  FlutterDesktopOnPluginRegistrarDestroyed handler = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (!s.created || s.destroyed) return;
    handler = s.destruction_handler;
  }
  if (handler) handler(&s.registrar);
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.destroyed = true;
  s.delegates.clear();
  s.channels.clear();
}

}  // extern "C"
