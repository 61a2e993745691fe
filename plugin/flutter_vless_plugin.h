// FlutterVlessPlugin: the method channel "flutter_vless", the event channel
// "flutter_vless/status", the session workers and the status timer, over the
// tunnel service (when installed) or the engine in this process.
#pragma once

#include <windows.h>

#include <flutter/encodable_value.h>
#include <flutter/event_channel.h>
#include <flutter/event_sink.h>
#include <flutter/method_call.h>
#include <flutter/method_result.h>
#include <flutter/plugin_registrar_windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugin/messenger_lock.h"
#include "plugin/ui_task_queue.h"

namespace morvane::plugin {

class FlutterVlessPlugin;

// Keeps the workers' engine requests (in process or through the service) in
// the order their calls were dispatched, so that the engine ends as the last
// start, restart or stop asked. The platform thread takes one ticket per call
// as it dispatches it; the worker makes its requests between Enter and Leave,
// and a worker that makes none, or a call that got no worker, only leaves.
class EngineOrder {
 public:
  uint64_t Take();
  // Waits until every earlier ticket has left.
  void Enter(uint64_t ticket);
  void Leave(uint64_t ticket);

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t issued_ = 0;
  uint64_t next_ = 1;       // the lowest ticket that has not left
  std::set<uint64_t> left_;  // tickets above next_ that have left
};

// The way the session that runs went: through the tunnel service or in this
// process. A start or restart chooses it and keeps it, in engine order, with
// its request; the session's ticks, its tunnel state and its stop follow the
// kept way, so that a service installed or removed meanwhile does not move
// them. With no session kept the way is asked afresh.
class SessionPath {
 public:
  enum class Way : uint8_t { kNone, kService, kInProcess };
  struct Kept {
    uint64_t ticket = 0;  // the engine-order ticket of the start or restart
    Way way = Way::kNone;
  };
  void Keep(uint64_t ticket, bool viaService);
  Kept Get() const;
  void Forget();
  // Forgets `kept` unless a later session has taken its place.
  void ForgetIf(const Kept& kept);

 private:
  mutable std::mutex mutex_;  // taken alone
  Kept kept_;
};

// The kept way, or the answer of `fresh` when no session is kept.
bool ViaService(const SessionPath::Kept& kept, bool (*fresh)());

// What the detached threads (workers, the engine's state callback) share
// with the plugin. They reach the plugin only through With(); once the
// destructor has closed the lifeline they finish without it, and whatever
// they would still have sent is dropped.
class PluginLifeline {
 public:
  explicit PluginLifeline(FlutterVlessPlugin* plugin) : plugin_(plugin) {}
  // Runs `fn` with the plugin; false (and `fn` not run) once closed.
  bool With(const std::function<void(FlutterVlessPlugin&)>& fn);
  // Refuses new entries and waits until none is inside.
  void Close();
  EngineOrder& engine_order() { return engine_order_; }
  SessionPath& session_path() { return session_path_; }

 private:
  EngineOrder engine_order_;
  SessionPath session_path_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int inside_ = 0;
  bool closed_ = false;
  FlutterVlessPlugin* plugin_;
};

using SharedResult = std::shared_ptr<flutter::MethodResult<flutter::EncodableValue>>;

// Seams of the test build: the elevation answer, a pause right after a
// start request returned (to let an engine end before the worker goes on;
// a restart's own when that is set), and a late beginning of the start or
// stop worker (so that a call dispatched after it is carried out first).
struct PluginTestHooks {
  bool (*is_elevated)() = nullptr;
  int pause_after_start_ms = 0;
  int pause_after_restart_ms = -1;
  bool throw_in_start_worker = false;
  bool throw_in_status_listen = false;
  int delay_start_worker_ms = 0;
  int delay_stop_worker_ms = 0;
  // The start worker makes its start request this much after its first block.
  int delay_start_request_ms = 0;
  // No message window: every reply and event runs on the worker's thread.
  bool no_message_window = false;
  // The engine is taken to lack the messenger lock.
  bool no_messenger_lock = false;
};
void SetPluginTestHooks(const PluginTestHooks& hooks);

bool IsProcessElevated();
bool RequestElevationRestart();
bool ShouldUseTunnelService();
void LogMessage(const std::string& message);

class FlutterVlessPlugin : public flutter::Plugin {
 public:
  static void RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar);

  explicit FlutterVlessPlugin(flutter::PluginRegistrarWindows* registrar);
  ~FlutterVlessPlugin() override;
  FlutterVlessPlugin(const FlutterVlessPlugin&) = delete;
  FlutterVlessPlugin& operator=(const FlutterVlessPlugin&) = delete;

  std::optional<LRESULT> OnTopLevelWindowMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  using Value = flutter::EncodableValue;
  using StreamError = std::unique_ptr<flutter::StreamHandlerError<Value>>;

  // Method channel (method_dispatch.cpp).
  void HandleMethodCall(const flutter::MethodCall<Value>& call,
                        std::unique_ptr<flutter::MethodResult<Value>> result);
  void DispatchMethodCall(const flutter::MethodCall<Value>& call,
                          std::unique_ptr<flutter::MethodResult<Value>>& result);
  void AnswerTunnelState(flutter::MethodResult<Value>& result);
  static void ServerDelayWorker(std::shared_ptr<PluginLifeline> life, std::string config,
                                std::string url, SharedResult result);
  static void ConnectedServerDelayWorker(std::shared_ptr<PluginLifeline> life, std::string url,
                                         SharedResult result);
  static void CoreVersionWorker(std::shared_ptr<PluginLifeline> life, SharedResult result);
  // Runs a worker's computation and answers the call with its value, or with
  // an internal error when it throws.
  static void AnswerFromWorker(const std::shared_ptr<PluginLifeline>& life, const SharedResult& result,
                               const std::function<flutter::EncodableValue()>& compute);

  // Session workers (session_workers.cpp), dispatched on the platform thread
  // with their engine-order ticket and the operation counter they compare.
  enum class SessionCall { kStart, kRestart, kStop };
  void DispatchSessionCall(SessionCall call, std::string config, bool proxyOnly, SharedResult result);
  static void StartWorker(std::shared_ptr<PluginLifeline> life, uint64_t ticket, uint64_t generation,
                          std::string config, bool proxyOnly, SharedResult result);
  static void RestartWorker(std::shared_ptr<PluginLifeline> life, uint64_t ticket, uint64_t generation,
                            std::string config, bool proxyOnly, SharedResult result);
  static void StopWorker(std::shared_ptr<PluginLifeline> life, uint64_t ticket, SharedResult result);
  // Answers through the platform thread unless the plugin is gone.
  static void Reply(const std::shared_ptr<PluginLifeline>& life, std::function<void()> reply);
  static std::function<void()> ReplyDone(SharedResult result);
  static std::function<void()> ReplyStartFailed(SharedResult result, std::string message);
  static std::function<void()> ReplyStartCancelled(SharedResult result);
  static std::function<void()> ReplyRestartCancelled(SharedResult result);
  static std::function<void()> ReplyElevationRequired(SharedResult result);
  static std::function<void()> ReplyInternalError(SharedResult result, std::string message);
  void NoticeEngineEndedDuringStart();
  // The way of the session that runs (asked afresh when none is kept), and
  // what was kept.
  bool SessionViaService(SessionPath::Kept* kept = nullptr) const;
  void EndSessionView();
  // Under op_mutex_: the SOCKS port of the session a start or restart left.
  void SettleSessionPort(bool superseded, bool started, bool proxyOnly, const std::string& config,
                         const char* what);

  // Status timer and the status event (status_timer.cpp).
  void StartStatusTimer();
  void StopStatusTimer();
  void StatusTimerLoop();
  void UpdateStatus();
  void SendStatusToUI(const std::vector<Value>& list);
  void SendConnectingList();
  void SendDisconnectedList();
  void PublishCachedTunnelState(bool running, bool tunnelReady, bool adapterPresent);
  void SetConnectedSessionTimerActive(bool active);
  int64_t CurrentConnectedDurationSec(std::chrono::steady_clock::time_point now);
  void ResetConnectedSessionTimer();
  StreamError OnStatusListen(const Value* arguments, std::unique_ptr<flutter::EventSink<Value>>&& events);
  StreamError OnStatusCancel(const Value* arguments);
  StreamError StreamFailure(const char* message);
  void OnVpnUnexpectedExit();

  // Platform thread (flutter_vless_plugin.cpp).
  void RunOnUIThread(std::function<void()> task);
  bool OnPlatformThread() const { return GetCurrentThreadId() == platform_thread_id_; }
  // Runs every queued task on the platform thread (the message window and
  // the top-level delegate both end here).
  void RunQueuedUiTasks(UINT message);
  void CreateMessageWindow();
  void DestroyMessageWindow();
  static LRESULT CALLBACK MessageWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);


  flutter::PluginRegistrarWindows* registrar_ = nullptr;
  // The engine's messenger under the wrapper's, for its lock.
  MessengerLock messenger_lock_;
  std::unique_ptr<flutter::EventChannel<Value>> event_channel_;
  std::unique_ptr<flutter::EventSink<Value>> status_sink_;
  // The texts of the status stream's last error answer (platform thread).
  const std::string stream_error_code_ = "INTERNAL_ERROR";
  std::string stream_error_message_;
  std::thread status_thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_status_timer_{false};
  std::atomic<int32_t> ipc_status_failures_{0};
  std::mutex counters_mutex_;
  std::mutex sink_mutex_;
  std::mutex state_mutex_;
  bool cached_running_ = false;
  bool cached_tunnel_ready_ = false;
  bool cached_adapter_present_ = false;
  int64_t connected_accum_sec_ = 0;
  int64_t connected_since_ = 0;
  int64_t last_up_total_ = 0;
  int64_t last_down_total_ = 0;
  int64_t up_speed_ = 0;
  int64_t down_speed_ = 0;
  HWND main_hwnd_ = nullptr;
  int window_proc_id_ = 0;
  UINT ui_callback_message_ = 0;
  // The plugin's own message-only window on the platform thread: the target
  // of the posted task message whatever the host's window layout is.
  HWND message_window_ = nullptr;
  // The platform-thread task queue; its mutex is taken alone.
  UiTaskQueue ui_tasks_;
  std::mutex op_mutex_;
  std::mutex timer_mutex_;
  // Advanced by every stop and restart as it is dispatched; read and written
  // on the platform thread only, compared by the workers.
  std::atomic<uint64_t> op_generation_{0};
  // Engine-order ticket of the latest start or restart dispatched: the
  // session view and port belong to it.
  std::atomic<uint64_t> latest_start_ticket_{0};
  std::atomic<uint16_t> session_socks_port_{0};
  DWORD platform_thread_id_ = 0;
  std::shared_ptr<PluginLifeline> life_;
};

}  // namespace morvane::plugin
