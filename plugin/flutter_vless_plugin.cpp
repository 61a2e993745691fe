// Construction and destruction of the plugin, the platform-thread queue and
// its window message, and the small shared helpers.
#include "plugin/flutter_vless_plugin.h"

#include <windows.h>
#include <shellapi.h>

#include <flutter/event_stream_handler_functions.h>
#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>

#include <exception>
#include <iostream>

#include "engine/common/text.h"
#include "engine/log/tunnel_log.h"
#include "engine/vpn/vpn_controller.h"
#include "ipc/vpn_ipc_client.h"

namespace morvane::plugin {

namespace {

PluginTestHooks g_hooks;

// Runs one task, so that a throwing task neither ends the thread nor stops
// the tasks after it; false when it threw.
bool RunGuarded(const std::function<void()>& task, const char* exceptionPrefix, const char* unknownText) {
  try {
    if (!task) throw std::bad_function_call();
    task();
    return true;
  } catch (const std::exception& e) {
    LogMessage(std::string(exceptionPrefix) + e.what());
  } catch (...) {
    LogMessage(unknownText);
  }
  return false;
}

bool RunInline(const std::function<void()>& task) {
  return RunGuarded(task, "RunOnUIThread callback exception: ", "RunOnUIThread callback unknown exception");
}

constexpr wchar_t kMessageWindowClass[] = L"MorvaneVlessPluginMessageWindow";

// Any address inside this library names its module.
const int kModuleAnchor = 0;

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&kModuleAnchor), &module);
  return module;
}

// The engine's registrar under the wrapper's, which hands it only to the
// wrapper's own subclasses.
struct CoreRegistrarAccess : flutter::PluginRegistrar {
  static FlutterDesktopPluginRegistrarRef Of(flutter::PluginRegistrar* registrar) {
    auto core = &CoreRegistrarAccess::registrar;
    return registrar ? (registrar->*core)() : nullptr;
  }
};

}  // namespace

void SetPluginTestHooks(const PluginTestHooks& hooks) { g_hooks = hooks; }

const PluginTestHooks& TestHooks() { return g_hooks; }

void LogMessage(const std::string& message) {
  std::cout << "[FlutterVless] " << message << std::endl;
  OutputDebugStringW(morvane::Utf8ToWide("[FlutterVless] " + message + "\n").c_str());
  TunnelLog::Write("[plugin] " + message);
}

bool IsProcessElevated() {
  if (g_hooks.is_elevated) return g_hooks.is_elevated();
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) != 0;
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

bool RequestElevationRestart() {
  wchar_t path[MAX_PATH] = {};
  if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) return false;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = path;
  info.lpParameters = L"--elevated";
  info.lpDirectory = nullptr;
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return false;
  if (info.hProcess) CloseHandle(info.hProcess);
  PostQuitMessage(0);
  return true;
}

bool ShouldUseTunnelService() { return morvane::ipc::VpnIpcClient::IsServiceInstalled(); }

// Lifeline.

bool PluginLifeline::With(const std::function<void(FlutterVlessPlugin&)>& fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    ++inside_;
  }
  struct Leave {
    PluginLifeline* self;
    ~Leave() {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (--self->inside_ == 0) self->idle_.notify_all();
    }
  } leave{this};
  fn(*plugin_);
  return true;
}

void PluginLifeline::Close() {
  std::unique_lock<std::mutex> lock(mutex_);
  closed_ = true;
  idle_.wait(lock, [this] { return inside_ == 0; });
}

// Plugin.

// The channel encodes the answer after the handler has returned, and
// Flutter's wrapper (before 3.10) keeps only references to its texts: they
// live in the plugin until the next error answer, all on the platform thread.
FlutterVlessPlugin::StreamError FlutterVlessPlugin::StreamFailure(const char* message) {
  stream_error_message_ = message;
  return std::make_unique<flutter::StreamHandlerError<Value>>(stream_error_code_, stream_error_message_, nullptr);
}

void FlutterVlessPlugin::RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar) {
  registrar->AddPlugin(std::make_unique<FlutterVlessPlugin>(registrar));
}

FlutterVlessPlugin::FlutterVlessPlugin(flutter::PluginRegistrarWindows* registrar)
    : registrar_(registrar),
      platform_thread_id_(GetCurrentThreadId()),
      life_(std::make_shared<PluginLifeline>(this)) {
  const flutter::StandardMethodCodec& codec = flutter::StandardMethodCodec::GetInstance();
  auto channel = std::make_unique<flutter::MethodChannel<Value>>(registrar_->messenger(), "flutter_vless", &codec);
  channel->SetMethodCallHandler([this](const flutter::MethodCall<Value>& call,
                                       std::unique_ptr<flutter::MethodResult<Value>> result) {
    HandleMethodCall(call, std::move(result));
  });

  event_channel_ =
      std::make_unique<flutter::EventChannel<Value>>(registrar_->messenger(), "flutter_vless/status", &codec);
  // Nothing thrown in the stream handler may reach the engine: it answers
  // the listen or cancel call with an error instead.
  auto handler = std::make_unique<flutter::StreamHandlerFunctions<Value>>(
      [this](const Value* arguments, std::unique_ptr<flutter::EventSink<Value>>&& events) -> StreamError {
        try {
          return OnStatusListen(arguments, std::move(events));
        } catch (const std::exception& e) {
          LogMessage(std::string("Exception in status listen: ") + e.what());
          return StreamFailure(e.what());
        } catch (...) {
          return StreamFailure("Unknown error");
        }
      },
      [this](const Value* arguments) -> StreamError {
        try {
          return OnStatusCancel(arguments);
        } catch (const std::exception& e) {
          LogMessage(std::string("Exception in status cancel: ") + e.what());
          return StreamFailure(e.what());
        } catch (...) {
          return StreamFailure("Unknown error");
        }
      });
  event_channel_->SetStreamHandler(std::move(handler));

  if (registrar_) {
    // Some wrapper releases wrap the engine's view even when there is none,
    // and the engine's window query does not take a missing view: the
    // engine is asked first.
    FlutterDesktopPluginRegistrarRef core = CoreRegistrarAccess::Of(registrar_);
    flutter::FlutterView* view =
        core && FlutterDesktopPluginRegistrarGetView(core) ? registrar_->GetView() : nullptr;
    messenger_lock_.Bind(core ? FlutterDesktopPluginRegistrarGetMessenger(core) : nullptr,
                         !g_hooks.no_messenger_lock);
    if (view) {
      main_hwnd_ = view->GetNativeWindow();
      if (main_hwnd_)
        LogMessage("Main window handle obtained: " +
                   std::to_string(reinterpret_cast<uintptr_t>(main_hwnd_)));
      else
        LogMessage("Warning: GetNativeWindow returned null");
    } else {
      LogMessage("Warning: GetView returned null");
    }
    ui_callback_message_ = RegisterWindowMessageW(L"FLUTTER_VLESS_INVOKE_UI_CALLBACK");
    if (ui_callback_message_ != 0)
      LogMessage("Window message ID registered: " + std::to_string(ui_callback_message_));
    else
      LogMessage("Error: Failed to register window message");
    window_proc_id_ = registrar_->RegisterTopLevelWindowProcDelegate(
        [this](HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
          return OnTopLevelWindowMessage(hwnd, message, wparam, lparam);
        });
    if (window_proc_id_ != 0)
      LogMessage("Window proc delegate registered successfully");
    else
      LogMessage("Warning: Failed to register window proc delegate");
  }

  if (!g_hooks.no_message_window) CreateMessageWindow();

  std::shared_ptr<PluginLifeline> life = life_;
  VpnController::Instance().SetStateCallback([life] {
    life->With([](FlutterVlessPlugin& plugin) { plugin.OnVpnUnexpectedExit(); });
  });
  // A session of an earlier process of this application that ended without
  // its teardown (Dart's exit(), a crash) is put back on the engine's worker,
  // never here; with the service installed, the service does it.
  VpnController::Instance().BeginLeftBehindRecovery(&IsProcessElevated, &ShouldUseTunnelService);
  LogMessage("Plugin initialized");
  TunnelLog::StartSession("ui_plugin");
}

FlutterVlessPlugin::~FlutterVlessPlugin() {
  try {
    // From here on the detached threads leave the plugin alone.
    life_->Close();
    StopStatusTimer();
    VpnController::Instance().SetStateCallback(std::function<void()>());
    // The stop comes after every engine request a worker has still to make
    // or is making: a start that began after it would run on with no owner
    // (its worker stops it, unless the host process ends first, and then
    // its routes and DNS changes stay behind).
    EngineOrder& order = life_->engine_order();
    const uint64_t last = order.Take();
    order.Enter(last);
    VpnController::Instance().Stop();
    order.Leave(last);
    if (registrar_ && window_proc_id_ != 0) {
      registrar_->UnregisterTopLevelWindowProcDelegate(window_proc_id_);
      window_proc_id_ = 0;
    }
    DestroyMessageWindow();
    std::lock_guard<std::mutex> lock(sink_mutex_);
    status_sink_.reset();
  } catch (...) {
    // Nothing may leave a destructor; the registrar is going away.
  }
}

// The window that receives the task message: message-only, so it depends on
// no window of the host (in Flutter's runner the view is a child window that
// the top-level delegates never see, and a host may have no view at all).
void FlutterVlessPlugin::CreateMessageWindow() {
  HINSTANCE module = ThisModule();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &FlutterVlessPlugin::MessageWindowProc;
  wc.hInstance = module;
  wc.lpszClassName = kMessageWindowClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    LogMessage("Warning: Failed to register the message window class err=" + std::to_string(GetLastError()));
    return;
  }
  message_window_ = CreateWindowExW(0, kMessageWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module,
                                    nullptr);
  if (!message_window_) {
    LogMessage("Warning: Failed to create the message window err=" + std::to_string(GetLastError()));
    return;
  }
  SetWindowLongPtrW(message_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

void FlutterVlessPlugin::DestroyMessageWindow() {
  if (!message_window_) return;
  // Detached first: should the destructor run off the platform thread, the
  // window (which only its own thread may destroy) no longer reaches us.
  SetWindowLongPtrW(message_window_, GWLP_USERDATA, 0);
  if (!DestroyWindow(message_window_))
    LogMessage("Warning: Failed to destroy the message window err=" + std::to_string(GetLastError()));
  message_window_ = nullptr;
  // Fails harmlessly while another plugin instance still has a window.
  UnregisterClassW(kMessageWindowClass, ThisModule());
}

LRESULT CALLBACK FlutterVlessPlugin::MessageWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* plugin = reinterpret_cast<FlutterVlessPlugin*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (plugin && plugin->ui_callback_message_ != 0 && message == plugin->ui_callback_message_) {
    plugin->RunQueuedUiTasks(message);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

std::optional<LRESULT> FlutterVlessPlugin::OnTopLevelWindowMessage(HWND, UINT message, WPARAM, LPARAM) {
  if (message != ui_callback_message_) return std::nullopt;
  RunQueuedUiTasks(message);
  return 0;
}

void FlutterVlessPlugin::RunQueuedUiTasks(UINT message) {
  std::vector<std::function<void()>> tasks = ui_tasks_.TakeAll();
  bool allRan = true;
  for (const std::function<void()>& task : tasks)
    if (!RunGuarded(task, "Exception in UI callback: ", "Unknown exception in UI callback")) allRan = false;
  // One message per reply and tick: the line is kept for what is worth a
  // look, a task that threw or a message that found nothing to run.
  if (tasks.empty() || !allRan)
    LogMessage("Window proc delegate called for message " + std::to_string(message) + ", executing " +
               std::to_string(tasks.size()) + " tasks");
}

// Replies and events must reach the messenger on the platform thread: the
// task is queued and the registered message posted to the plugin's message
// window, whose procedure runs the queue. When the post fails the caller
// takes its own task back (unless the platform thread already ran it) and
// runs it here; without the window every task runs here.
void FlutterVlessPlugin::RunOnUIThread(std::function<void()> task) {
  if (OnPlatformThread()) {
    RunInline(task);
    return;
  }
  if (message_window_ && ui_callback_message_ != 0) {
    uint64_t id = ui_tasks_.Push(std::move(task));
    if (PostMessageW(message_window_, ui_callback_message_, 0, 0)) return;
    DWORD error = GetLastError();
    std::function<void()> own;
    bool taken = ui_tasks_.TakeBack(id, &own);
    LogMessage("RunOnUIThread: PostMessage failed err=" + std::to_string(error) + ", running the task inline");
    if (taken) RunInline(own);
    return;
  }
  LogMessage("RunOnUIThread: no window for the platform thread, running inline");
  RunInline(task);
}

}  // namespace morvane::plugin
