// Double of the engine library's C interface for plugins: one registrar, one
// messenger, one view, with every call checked against the rules the real
// engine sets (platform thread, one answer per message, nothing after shutdown).
// As in the real engine, the view's window is the engine's own child window
// with its own procedure, which plugins' top-level delegates never see, and
// the messenger object outlives the engine for whoever holds a reference.
#include "flutter_engine_double.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct FlutterDesktopMessenger {
  std::recursive_mutex lock;
  std::atomic<DWORD> lock_owner{0};
  int lock_depth = 0;  // changed only by the thread that holds `lock`
  std::atomic<int> refs{0};
};
struct FlutterDesktopView {
  HWND hwnd = nullptr;
};
struct FlutterDesktopEngine {
  int unused = 0;
};
struct FlutterDesktopViewController {
  FlutterDesktopEngine engine;
};
struct FlutterDesktopPluginRegistrar {
  FlutterDesktopMessenger messenger;
  FlutterDesktopView view;
  bool has_view = false;
};
struct FlutterDesktopTextureRegistrar {
  int unused = 0;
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
  // Set by the host: the messenger reports itself unavailable while the
  // engine still runs (as between the start of its shutdown and the
  // plugins' destruction), and any message sent meanwhile is a fault.
  bool unavailable = false;
  FlutterDesktopOnPluginRegistrarDestroyed destruction_handler = nullptr;
  std::vector<Delegate> delegates;
  std::map<std::string, Channel> channels;
  std::map<uint64_t, _FlutterPlatformMessageResponseHandle*> handles;
  uint64_t next_call = 1;
  FlutterDesktopViewController controller;
  HWND engine_view = nullptr;  // the view window the double made (with a controller)
  FlutterDesktopTextureRegistrar texture_registrar;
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

constexpr wchar_t kViewWindowClass[] = L"MorvaneFlutterTestView";

// The view's own procedure: drawing and input in the real engine; nothing of
// the plugins' delegates.
LRESULT CALLBACK ViewWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

const int kModuleAnchor = 0;

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&kModuleAnchor), &module);
  return module;
}

// The engine's view starts as a child of the message-only parent; the runner
// moves it into its own window once the plugins are registered.
HWND CreateViewWindow() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = ViewWindowProc;
  wc.hInstance = ThisModule();
  wc.lpszClassName = kViewWindowClass;
  RegisterClassExW(&wc);
  return CreateWindowExW(0, kViewWindowClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, 400, 300, HWND_MESSAGE,
                         nullptr, wc.hInstance, nullptr);
}

void ResetEngine(const FlutterTestEngineCallbacks* callbacks) {
  EngineState& s = State();
  s.platform_thread = GetCurrentThreadId();
  s.callbacks = callbacks ? *callbacks : FlutterTestEngineCallbacks{};
  s.created = true;
  s.destroyed = false;
  s.unavailable = false;
  s.registrar.messenger.refs = 1;  // the engine's own reference
}

bool RouteTopLevelMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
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

}  // namespace

extern "C" {

FlutterDesktopMessengerRef FlutterDesktopMessengerAddRef(FlutterDesktopMessengerRef messenger) {
  if (messenger) ++messenger->refs;
  return messenger;
}

void FlutterDesktopMessengerRelease(FlutterDesktopMessengerRef messenger) {
  if (messenger && --messenger->refs < 0) Fault("messenger released more often than referenced");
}

bool FlutterDesktopMessengerIsAvailable(FlutterDesktopMessengerRef messenger) {
  if (!messenger) return false;
  if (messenger->lock_owner != GetCurrentThreadId())
    Fault("messenger availability read outside the messenger lock");
  EngineState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  return s.created && !s.destroyed && !s.unavailable;
}

FlutterDesktopMessengerRef FlutterDesktopMessengerLock(FlutterDesktopMessengerRef messenger) {
  if (!messenger) return nullptr;
  messenger->lock.lock();
  if (messenger->lock_depth++ == 0) messenger->lock_owner = GetCurrentThreadId();
  return messenger;
}

void FlutterDesktopMessengerUnlock(FlutterDesktopMessengerRef messenger) {
  if (!messenger) return;
  if (messenger->lock_owner != GetCurrentThreadId()) {
    Fault("messenger unlocked by a thread that does not hold its lock");
    return;
  }
  if (--messenger->lock_depth == 0) messenger->lock_owner = 0;
  messenger->lock.unlock();
}

bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger, const char* channel,
                                 const uint8_t* message, const size_t message_size) {
  EngineState& s = State();
  // Another thread may use the messenger only inside its lock.
  if (!OnPlatformThread() && (!messenger || messenger->lock_owner != GetCurrentThreadId()))
    Fault(std::string("message sent off the platform thread without the messenger lock on ") + channel);
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (!CheckAlive("message sent")) return false;
  if (s.unavailable) {
    Fault(std::string("message sent while the messenger is unavailable on ") + channel);
    return false;
  }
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

void FlutterDesktopMessengerSendResponse(FlutterDesktopMessengerRef messenger,
                                         const FlutterDesktopMessageResponseHandle* handle,
                                         const uint8_t* data, size_t data_length) {
  EngineState& s = State();
  if (!OnPlatformThread() && (!messenger || messenger->lock_owner != GetCurrentThreadId()))
    Fault("answer sent off the platform thread without the messenger lock");
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  auto* h = const_cast<_FlutterPlatformMessageResponseHandle*>(handle);
  if (!h) {
    Fault("answer without a response handle");
    return;
  }
  if (!CheckAlive(("answer to call " + std::to_string(h->call_id)).c_str())) return;
  if (s.unavailable) {
    Fault("answer to call " + std::to_string(h->call_id) + " while the messenger is unavailable");
    return;
  }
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

// The real engine reads the view object's window at once: a null view is
// a crash there, a fault here.
HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) {
  if (!view) {
    Fault("window handle asked of a null view");
    return nullptr;
  }
  return view->hwnd;
}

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

FlutterDesktopViewRef FlutterDesktopViewControllerGetView(FlutterDesktopViewControllerRef controller) {
  EngineState& s = State();
  return controller && s.registrar.has_view ? &s.registrar.view : nullptr;
}

FlutterDesktopEngineRef FlutterDesktopViewControllerGetEngine(FlutterDesktopViewControllerRef controller) {
  return controller ? &controller->engine : nullptr;
}

FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(FlutterDesktopEngineRef engine,
                                                                        const char*) {
  return engine ? &State().registrar : nullptr;
}

bool FlutterDesktopViewControllerHandleTopLevelWindowProc(FlutterDesktopViewControllerRef controller,
                                                          HWND hwnd, UINT message, WPARAM wparam,
                                                          LPARAM lparam, LRESULT* result) {
  if (!controller) return false;
  return RouteTopLevelMessage(hwnd, message, wparam, lparam, result);
}

// What Flutter's own client wrapper links against beyond the plugins' use
// here: channel buffer sizes and the texture registrar. Nothing of it is
// modelled; the calls are accepted.

void FlutterDesktopMessengerResize(FlutterDesktopMessengerRef, const char*, int64_t) {}

FlutterDesktopTextureRegistrarRef FlutterDesktopRegistrarGetTextureRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
  return registrar ? &State().texture_registrar : nullptr;
}

int64_t FlutterDesktopTextureRegistrarRegisterExternalTexture(FlutterDesktopTextureRegistrarRef,
                                                              const FlutterDesktopTextureInfo*) {
  return -1;  // no texture support: the registration fails
}

void FlutterDesktopTextureRegistrarUnregisterExternalTexture(FlutterDesktopTextureRegistrarRef, int64_t,
                                                             void (*callback)(void* user_data), void* user_data) {
  if (callback) callback(user_data);
}

bool FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(FlutterDesktopTextureRegistrarRef, int64_t) {
  return false;
}

// Host control.

FlutterDesktopPluginRegistrarRef FlutterTestEngineCreateRegistrar(
    HWND window, const FlutterTestEngineCallbacks* callbacks) {
  EngineState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  ResetEngine(callbacks);
  s.registrar.has_view = window != nullptr;
  s.registrar.view.hwnd = window;
  return &s.registrar;
}

FlutterDesktopViewControllerRef FlutterTestEngineCreateViewController(
    const FlutterTestEngineCallbacks* callbacks) {
  EngineState& s = State();
  HWND view = CreateViewWindow();
  if (!view) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  ResetEngine(callbacks);
  s.engine_view = view;
  s.registrar.has_view = true;
  s.registrar.view.hwnd = view;
  return &s.controller;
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

void FlutterTestEngineDestroyRegistrar() {
  EngineState& s = State();
  FlutterDesktopOnPluginRegistrarDestroyed handler = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (!s.created || s.destroyed) return;
    handler = s.destruction_handler;
  }
  if (handler) handler(&s.registrar);
  {
    // A reply under the messenger lock on another thread finishes first;
    // every later one finds the messenger unavailable.
    std::lock_guard<std::recursive_mutex> messengerLock(s.registrar.messenger.lock);
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.destroyed = true;
    s.delegates.clear();
    s.channels.clear();
  }
  FlutterDesktopMessengerRelease(&s.registrar.messenger);
  if (s.engine_view) {
    DestroyWindow(s.engine_view);
    s.engine_view = nullptr;
  }
}

void FlutterTestEngineSetMessengerAvailable(bool available) {
  EngineState& s = State();
  // A send under the messenger lock on another thread finishes first.
  std::lock_guard<std::recursive_mutex> messengerLock(s.registrar.messenger.lock);
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.unavailable = !available;
}

bool FlutterTestEngineTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                         LRESULT* result) {
  return RouteTopLevelMessage(hwnd, message, wparam, lparam, result);
}

}  // extern "C"
