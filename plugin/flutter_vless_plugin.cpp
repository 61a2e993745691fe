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
// the tasks after it.
void RunGuarded(const std::function<void()>& task, const char* label) {
  try {
    if (!task) throw std::bad_function_call();
    task();
  } catch (const std::exception& e) {
    LogMessage(std::string(label) + " exception: " + e.what());
  } catch (...) {
    LogMessage(std::string(label) + " unknown exception");
  }
}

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
          return std::make_unique<flutter::StreamHandlerError<Value>>("INTERNAL_ERROR", e.what(), nullptr);
        } catch (...) {
          return std::make_unique<flutter::StreamHandlerError<Value>>("INTERNAL_ERROR", "Unknown error", nullptr);
        }
      },
      [this](const Value* arguments) -> StreamError {
        try {
          return OnStatusCancel(arguments);
        } catch (const std::exception& e) {
          LogMessage(std::string("Exception in status cancel: ") + e.what());
          return std::make_unique<flutter::StreamHandlerError<Value>>("INTERNAL_ERROR", e.what(), nullptr);
        } catch (...) {
          return std::make_unique<flutter::StreamHandlerError<Value>>("INTERNAL_ERROR", "Unknown error", nullptr);
        }
      });
  event_channel_->SetStreamHandler(std::move(handler));

  if (registrar_) {
    flutter::FlutterView* view = registrar_->GetView();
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

  std::shared_ptr<PluginLifeline> life = life_;
  VpnController::Instance().SetStateCallback([life] {
    life->With([](FlutterVlessPlugin& plugin) { plugin.OnVpnUnexpectedExit(); });
  });
  LogMessage("Plugin initialized");
  TunnelLog::StartSession("ui_plugin");
}

FlutterVlessPlugin::~FlutterVlessPlugin() {
  try {
    // From here on the detached threads leave the plugin alone.
    life_->Close();
    StopStatusTimer();
    VpnController::Instance().SetStateCallback(std::function<void()>());
    VpnController::Instance().Stop();
    if (registrar_ && window_proc_id_ != 0) {
      registrar_->UnregisterTopLevelWindowProcDelegate(window_proc_id_);
      window_proc_id_ = 0;
    }
    std::lock_guard<std::mutex> lock(sink_mutex_);
    status_sink_.reset();
  } catch (...) {
    // Nothing may leave a destructor; the registrar is going away.
  }
}

std::optional<LRESULT> FlutterVlessPlugin::OnTopLevelWindowMessage(HWND, UINT message, WPARAM, LPARAM) {
  if (message != ui_callback_message_) return std::nullopt;
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(ui_queue_mutex_);
    tasks.swap(ui_tasks_);
  }
  LogMessage("Window proc delegate called for message " + std::to_string(message) + ", executing " +
             std::to_string(tasks.size()) + " tasks");
  for (const std::function<void()>& task : tasks) RunGuarded(task, "UI callback");
  return 0;
}

// Replies and events must reach the messenger on the platform thread: the
// task is queued and the registered message posted to the top-level window,
// whose delegate runs the queue. Without a window (or when the post fails)
// the task runs here.
void FlutterVlessPlugin::RunOnUIThread(std::function<void()> task) {
  if (OnPlatformThread()) {
    RunGuarded(task, "RunOnUIThread callback");
    return;
  }
  if (main_hwnd_ && ui_callback_message_ != 0 && window_proc_id_ != 0) {
    {
      std::lock_guard<std::mutex> lock(ui_queue_mutex_);
      ui_tasks_.push_back(std::move(task));
    }
    if (PostMessageW(main_hwnd_, ui_callback_message_, 0, 0)) return;
    LogMessage("RunOnUIThread: PostMessage failed err=" + std::to_string(GetLastError()) +
               ", running queued tasks inline");
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(ui_queue_mutex_);
      tasks.swap(ui_tasks_);
    }
    for (const std::function<void()>& queued : tasks) RunGuarded(queued, "RunOnUIThread callback");
    return;
  }
  LogMessage("RunOnUIThread: no window for the platform thread, running inline");
  RunGuarded(task, "RunOnUIThread callback");
}

}  // namespace morvane::plugin
