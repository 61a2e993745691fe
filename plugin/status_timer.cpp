// The status thread, its once-a-second tick, the event list and the stream
// handler of "flutter_vless/status".
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include "engine/vpn/vpn_controller.h"
#include "ipc/vpn_ipc_client.h"
#include "plugin/flutter_vless_plugin.h"
#include "plugin/plugin_text.h"

namespace morvane::plugin {

using morvane::ipc::VpnIpcClient;

const PluginTestHooks& TestHooks();

namespace {

int64_t SteadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The last state a tick logged, for the whole process.
std::string& LastLoggedState() {
  static std::string* state = new std::string();
  return *state;
}

}  // namespace

void FlutterVlessPlugin::SetConnectedSessionTimerActive(bool active) {
  int64_t now = SteadyNs(std::chrono::steady_clock::now());
  if (active) {
    if (connected_since_ == 0) connected_since_ = now;
    return;
  }
  if (connected_since_ != 0) {
    connected_accum_sec_ += WholeSecondsBetween(connected_since_, now);
    if (connected_accum_sec_ < 0) connected_accum_sec_ = 0;
    connected_since_ = 0;
  }
}

int64_t FlutterVlessPlugin::CurrentConnectedDurationSec(std::chrono::steady_clock::time_point now) {
  int64_t total = connected_accum_sec_;
  if (connected_since_ != 0) total += WholeSecondsBetween(connected_since_, SteadyNs(now));
  return total < 0 ? 0 : total;
}

void FlutterVlessPlugin::ResetConnectedSessionTimer() {
  connected_accum_sec_ = 0;
  connected_since_ = 0;
}

void FlutterVlessPlugin::PublishCachedTunnelState(bool running, bool tunnelReady, bool adapterPresent) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  cached_running_ = running;
  cached_tunnel_ready_ = tunnelReady;
  cached_adapter_present_ = adapterPresent;
}

void FlutterVlessPlugin::SendStatusToUI(const std::vector<Value>& list) {
  // The sink is used on the platform thread only; the task runs while the
  // plugin lives (the queue is the plugin's own).
  // On another thread (the post failed, or there is no message window) the
  // event goes out only inside the engine's messenger lock; without one it
  // is dropped, and the next tick comes within a second.
  RunOnUIThread([this, list] {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    if (!status_sink_) {
      LogMessage("Warning: status_sink_ is null, cannot send status");
      return;
    }
    try {
      auto send = [&] { status_sink_->Success(Value(flutter::EncodableList(list))); };
      if (OnPlatformThread()) {
        send();
        return;
      }
      switch (messenger_lock_.RunLocked(send)) {
        case MessengerLock::Outcome::kSent:
          break;
        case MessengerLock::Outcome::kNoLock:
          LogMessage("Warning: status event dropped: no messenger lock for a thread other than the platform thread");
          break;
        case MessengerLock::Outcome::kEngineGone:
          LogMessage("Warning: status event dropped: the engine has shut down");
          break;
      }
    } catch (const std::exception& e) {
      LogMessage(std::string("Error sending status: ") + e.what());
    } catch (...) {
      LogMessage("Unknown error sending status");
    }
  });
}

void FlutterVlessPlugin::SendConnectingList() { SendStatusToUI(BuildStatusList(0, 0, 0, 0, 0, "CONNECTING")); }

void FlutterVlessPlugin::SendDisconnectedList() {
  SendStatusToUI(BuildStatusList(0, 0, 0, 0, 0, "DISCONNECTED"));
}

void FlutterVlessPlugin::StartStatusTimer() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  stop_status_timer_ = true;
  if (status_thread_.joinable()) status_thread_.join();
  stop_status_timer_ = false;
  status_thread_ = std::thread([this] { StatusTimerLoop(); });
}

void FlutterVlessPlugin::StopStatusTimer() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  stop_status_timer_ = true;
  if (!status_thread_.joinable()) return;
  if (status_thread_.get_id() == std::this_thread::get_id()) {
    LogMessage("StopStatusTimer: skip self-join");
    return;
  }
  status_thread_.join();
}

void FlutterVlessPlugin::StatusTimerLoop() {
  // Nothing thrown in a tick may end the process: it is logged and the
  // timer ends (the next start or restart starts a new one).
  try {
    if (stop_status_timer_) return;
    while (running_) {
      UpdateStatus();
      auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
      if (stop_status_timer_) return;
    }
  } catch (const std::exception& e) {
    LogMessage(std::string("Status timer exception: ") + e.what());
  } catch (...) {
    LogMessage("Status timer unknown exception");
  }
}

void FlutterVlessPlugin::UpdateStatus() {
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    if (!status_sink_ || !running_) return;
  }
  std::lock_guard<std::mutex> counters(counters_mutex_);
  auto now = std::chrono::steady_clock::now();
  int64_t up = 0, down = 0;
  bool ready = false;
  // The session's own way: a service installed or removed while it runs
  // does not move its ticks.
  SessionPath::Kept kept;
  const bool viaService = SessionViaService(&kept);
  auto endSession = [this, &kept] {
    running_ = false;
    connected_accum_sec_ = 0;
    connected_since_ = 0;
    PublishCachedTunnelState(false, false, false);
    life_->session_path().ForgetIf(kept);
  };

  if (viaService) {
    morvane::ipc::StatusPayload status;
    if (VpnIpcClient::QueryStatus(&status, nullptr)) {
      ipc_status_failures_ = 0;
      if (!status.running) {
        endSession();
        SendDisconnectedList();
        return;
      }
      up = status.up;
      down = status.down;
      ready = status.tunnel;
      PublishCachedTunnelState(true, ready, true);
    } else {
      int failures = ++ipc_status_failures_;
      bool serviceRunning = VpnIpcClient::IsServiceRunning();
      if (!StatusFailureEndsSession(failures, serviceRunning)) return;
      LogMessage(serviceRunning ? "UpdateStatus: IPC status failed repeatedly"
                                : "UpdateStatus: tunnel service not running");
      endSession();
      ipc_status_failures_ = 0;
      SendDisconnectedList();
      stop_status_timer_ = true;
      return;
    }
  } else {
    VpnController& engine = VpnController::Instance();
    engine.GetTraffic(&up, &down);
    ready = engine.IsConnected();
    bool adapter = engine.IsAdapterPresent();
    PublishCachedTunnelState(running_, ready, adapter);
  }

  SetConnectedSessionTimerActive(ready);
  int64_t duration = CurrentConnectedDurationSec(now);
  up_speed_ = up - last_up_total_;
  down_speed_ = down - last_down_total_;
  last_up_total_ = up;
  last_down_total_ = down;
  std::string state = ready ? "CONNECTED" : "CONNECTING";
  if (state != LastLoggedState()) {
    LogMessage("UpdateStatus: state=" + state + " duration=" + std::to_string(duration) +
               " up_total=" + std::to_string(up) + " down_total=" + std::to_string(down));
    LastLoggedState() = state;
  }
  SendStatusToUI(BuildStatusList(duration, up_speed_, down_speed_, up, down, state));
}

FlutterVlessPlugin::StreamError FlutterVlessPlugin::OnStatusListen(
    const Value*, std::unique_ptr<flutter::EventSink<Value>>&& events) {
  if (TestHooks().throw_in_status_listen) throw std::runtime_error("injected status listen fault");
  LogMessage("EventChannel listener connected");
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    status_sink_ = std::move(events);
  }
  std::string state = "DISCONNECTED";
  bool cachedRunning = false, cachedReady = false;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    cachedRunning = cached_running_;
    cachedReady = cached_tunnel_ready_;
  }
  if (cachedRunning) {
    state = cachedReady ? "CONNECTED" : "CONNECTING";
  } else if (SessionViaService()) {
    morvane::ipc::StatusPayload status;
    if (VpnIpcClient::QueryStatus(&status, nullptr)) {
      if (status.running) {
        state = status.tunnel ? "CONNECTED" : "CONNECTING";
        PublishCachedTunnelState(true, status.tunnel, true);
      } else if (status.tunnel) {
        PublishCachedTunnelState(false, true, true);
      } else {
        PublishCachedTunnelState(false, false, false);
      }
    }
  } else if (running_) {
    state = VpnController::Instance().IsConnected() ? "CONNECTED" : "CONNECTING";
  }
  if (status_sink_) {
    LogMessage("Sending initial " + state + " status");
    std::lock_guard<std::mutex> lock(sink_mutex_);
    if (status_sink_) status_sink_->Success(Value(BuildStatusList(0, 0, 0, 0, 0, state)));
  }
  return nullptr;
}

FlutterVlessPlugin::StreamError FlutterVlessPlugin::OnStatusCancel(const Value*) {
  LogMessage("EventChannel listener disconnected");
  std::lock_guard<std::mutex> lock(sink_mutex_);
  status_sink_.reset();
  return nullptr;
}

void FlutterVlessPlugin::OnVpnUnexpectedExit() {
  if (!running_.exchange(false)) return;
  // The session that ended ran in this process; the next one chooses afresh.
  SessionPath::Kept kept = life_->session_path().Get();
  if (kept.way == SessionPath::Way::kInProcess) life_->session_path().ForgetIf(kept);
  LogMessage("VPN worker exited unexpectedly — notifying Flutter");
  StopStatusTimer();
  session_socks_port_ = 0;
  {
    std::lock_guard<std::mutex> counters(counters_mutex_);
    connected_accum_sec_ = connected_since_ = 0;
    last_up_total_ = last_down_total_ = up_speed_ = down_speed_ = 0;
  }
  PublishCachedTunnelState(false, false, false);
  ipc_status_failures_ = 0;
  SendDisconnectedList();
}

}  // namespace morvane::plugin
