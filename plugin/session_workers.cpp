// Start, restart and stop on detached worker threads. A worker enters the
// plugin only through its lifeline, never while it waits for the engine or
// the service; after the plugin is destroyed it finishes on its own and its
// answer is dropped.
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include "engine/config/ports.h"
#include "engine/log/tunnel_log.h"
#include "engine/vpn/vpn_controller.h"
#include "ipc/vpn_ipc_client.h"
#include "plugin/flutter_vless_plugin.h"

namespace morvane::plugin {

using flutter::EncodableValue;
using morvane::ipc::VpnIpcClient;

const PluginTestHooks& TestHooks();

namespace {

bool StartSession(bool viaService, const std::string& config, bool proxyOnly, std::string* error) {
  if (viaService) return VpnIpcClient::StartWithEnsure(config, proxyOnly, error);
  return VpnController::Instance().Start(config, proxyOnly, error);
}

void StopSession(bool viaService) {
  if (viaService)
    VpnIpcClient::Stop(nullptr);
  else
    VpnController::Instance().Stop();
}

void PauseForTesting() {
  if (int ms = TestHooks().pause_after_start_ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void DelayForTesting(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A start that the destroyed plugin can no longer track would run with no
// owner: in process it is stopped again (the service's owner watch ends one
// that the service runs).
void StopOrphanedStart(bool viaService) {
  if (!viaService) {
    LogMessage("Start finished after the plugin was destroyed: stopping it");
    VpnController::Instance().Stop();
  }
}

}  // namespace

void FlutterVlessPlugin::Reply(const std::shared_ptr<PluginLifeline>& life, std::function<void()> reply) {
  life->With([&](FlutterVlessPlugin& plugin) { plugin.RunOnUIThread(std::move(reply)); });
}

std::function<void()> FlutterVlessPlugin::ReplyDone(SharedResult result) {
  return [result] { result->Success(EncodableValue(false)); };
}

std::function<void()> FlutterVlessPlugin::ReplyStartFailed(SharedResult result, std::string message) {
  return [result, message] { result->Error("START_FAILED", message); };
}

std::function<void()> FlutterVlessPlugin::ReplyStartCancelled(SharedResult result) {
  return [result] { result->Error("ABORTED", "VPN start cancelled"); };
}

std::function<void()> FlutterVlessPlugin::ReplyRestartCancelled(SharedResult result) {
  return [result] { result->Error("ABORTED", "VPN restart cancelled"); };
}

std::function<void()> FlutterVlessPlugin::ReplyElevationRequired(SharedResult result) {
  return [result] {
    result->Error("ELEVATION_REQUIRED",
                  "Administrator permission is required to create the VPN tunnel. Approve the UAC prompt "
                  "when Morvane asks for elevation.");
  };
}

std::function<void()> FlutterVlessPlugin::ReplyInternalError(SharedResult result, std::string message) {
  return [result, message] { result->Error("INTERNAL_ERROR", message); };
}

// In process, an engine whose connect ended before the worker set running_
// has already called the state callback, which found nothing to end. The
// worker reports it the way that callback would have.
void FlutterVlessPlugin::NoticeEngineEndedDuringStart() {
  VpnController& engine = VpnController::Instance();
  if (!engine.proxy_mode_ && !engine.running_) OnVpnUnexpectedExit();
}

void FlutterVlessPlugin::StartWorker(std::shared_ptr<PluginLifeline> life, std::string config, bool proxyOnly,
                                     SharedResult result) {
  bool answered = false;
  auto answer = [&](std::function<void()> reply) {
    answered = true;
    Reply(life, std::move(reply));
  };
  try {
    DelayForTesting(TestHooks().delay_start_worker_ms);
    if (TestHooks().throw_in_start_worker) throw std::runtime_error("injected start worker fault");
    uint64_t generation = 0;
    bool viaService = false;
    bool go = false;
    life->With([&](FlutterVlessPlugin& p) {
      generation = p.op_generation_;
      LogMessage("Starting Xray...");
      viaService = ShouldUseTunnelService();
      if (!viaService && !IsProcessElevated()) {
        answer(ReplyElevationRequired(result));
        return;
      }
      p.SendConnectingList();
      p.PublishCachedTunnelState(true, false, true);
      go = true;
    });
    if (!go) return;

    std::string error;
    bool started = StartSession(viaService, config, proxyOnly, &error);
    PauseForTesting();

    bool tracked = life->With([&](FlutterVlessPlugin& p) {
      if (!started) {
        p.session_socks_port_ = 0;
      } else if (!proxyOnly) {
        uint16_t port = morvane::ExtractSocksPort(config);
        p.session_socks_port_ = port;
        TunnelLog::Write("probe: session socks port = " + std::to_string(port));
      }
      std::lock_guard<std::mutex> op(p.op_mutex_);
      if (!started) {
        LogMessage("Xray failed to start: " + error);
        p.running_ = false;
        p.SendDisconnectedList();
        p.PublishCachedTunnelState(false, false, false);
        answer(ReplyStartFailed(
            result, error.empty() ? "Could not start VPN. Ensure the xray folder is next to mor_vane.exe." : error));
        return;
      }
      if (p.op_generation_ == generation) {
        LogMessage("Xray started successfully");
        p.running_ = true;
        p.ipc_status_failures_ = 0;
        p.PublishCachedTunnelState(true, false, true);
        {
          std::lock_guard<std::mutex> counters(p.counters_mutex_);
          p.ResetConnectedSessionTimer();
        }
        p.StopStatusTimer();
        p.StartStatusTimer();
        answer(ReplyDone(result));
        if (!viaService) p.NoticeEngineEndedDuringStart();
        return;
      }
      LogMessage("Start aborted: disconnect requested during connect");
      StopSession(viaService);
      p.running_ = false;
      p.SendDisconnectedList();
      p.PublishCachedTunnelState(false, false, false);
      answer(ReplyStartCancelled(result));
    });
    if (!tracked && started) StopOrphanedStart(viaService);
  } catch (const std::exception& e) {
    LogMessage(std::string("Start worker exception: ") + e.what());
    if (!answered) Reply(life, ReplyInternalError(result, e.what()));
  } catch (...) {
    LogMessage("Start worker unknown exception");
    if (!answered) Reply(life, ReplyInternalError(result, "Unknown error"));
  }
}

void FlutterVlessPlugin::RestartWorker(std::shared_ptr<PluginLifeline> life, std::string config, bool proxyOnly,
                                       SharedResult result) {
  bool answered = false;
  auto answer = [&](std::function<void()> reply) {
    answered = true;
    Reply(life, std::move(reply));
  };
  try {
    bool viaService = ShouldUseTunnelService();
    uint64_t generation = 0;
    if (!life->With([&](FlutterVlessPlugin& p) {
          std::lock_guard<std::mutex> op(p.op_mutex_);
          generation = ++p.op_generation_;
          p.StopStatusTimer();
          p.running_ = false;
          std::lock_guard<std::mutex> counters(p.counters_mutex_);
          p.last_up_total_ = p.last_down_total_ = p.up_speed_ = p.down_speed_ = 0;
        }))
      return;

    StopSession(viaService);

    bool go = false;
    life->With([&](FlutterVlessPlugin& p) {
      LogMessage("Restarting Xray (stop + start)...");
      if (!viaService && !IsProcessElevated()) {
        answer(ReplyElevationRequired(result));
        return;
      }
      p.SendConnectingList();
      p.PublishCachedTunnelState(true, false, true);
      go = true;
    });
    if (!go) return;

    std::string error;
    bool started = StartSession(viaService, config, proxyOnly, &error);
    PauseForTesting();

    bool tracked = life->With([&](FlutterVlessPlugin& p) {
      if (!started) {
        p.session_socks_port_ = 0;
      } else if (!proxyOnly) {
        uint16_t port = morvane::ExtractSocksPort(config);
        p.session_socks_port_ = port;
        TunnelLog::Write("probe: restart socks port = " + std::to_string(port));
      }
      std::lock_guard<std::mutex> op(p.op_mutex_);
      if (!started) {
        p.running_ = false;
        p.SendDisconnectedList();
        p.PublishCachedTunnelState(false, false, false);
        answer(ReplyStartFailed(result, error.empty() ? "Could not restart VPN." : error));
        return;
      }
      if (p.op_generation_ == generation) {
        p.running_ = true;
        p.ipc_status_failures_ = 0;
        p.PublishCachedTunnelState(true, false, true);
        {
          std::lock_guard<std::mutex> counters(p.counters_mutex_);
          p.SetConnectedSessionTimerActive(false);
        }
        p.StopStatusTimer();
        p.StartStatusTimer();
        answer(ReplyDone(result));
        if (!viaService) p.NoticeEngineEndedDuringStart();
        return;
      }
      LogMessage("Restart aborted: disconnect requested during restart");
      p.session_socks_port_ = 0;
      StopSession(viaService);
      p.SendDisconnectedList();
      p.PublishCachedTunnelState(false, false, false);
      answer(ReplyRestartCancelled(result));
    });
    if (!tracked && started) StopOrphanedStart(viaService);
  } catch (const std::exception& e) {
    LogMessage(std::string("Restart worker exception: ") + e.what());
    if (!answered) Reply(life, ReplyInternalError(result, e.what()));
  } catch (...) {
    LogMessage("Restart worker unknown exception");
    if (!answered) Reply(life, ReplyInternalError(result, "Unknown error"));
  }
}

void FlutterVlessPlugin::StopWorker(std::shared_ptr<PluginLifeline> life, SharedResult result) {
  bool answered = false;
  try {
    DelayForTesting(TestHooks().delay_stop_worker_ms);
    life->With([&](FlutterVlessPlugin& p) {
      ++p.op_generation_;
      p.StopStatusTimer();
      p.running_ = false;
      p.session_socks_port_ = 0;
      {
        std::lock_guard<std::mutex> counters(p.counters_mutex_);
        p.connected_accum_sec_ = p.connected_since_ = 0;
        p.last_up_total_ = p.last_down_total_ = p.up_speed_ = p.down_speed_ = 0;
      }
      p.SendDisconnectedList();
      p.PublishCachedTunnelState(false, false, false);
      p.ipc_status_failures_ = 0;
    });
    StopSession(ShouldUseTunnelService());
    answered = true;
    Reply(life, ReplyDone(result));
  } catch (const std::exception& e) {
    LogMessage(std::string("Stop worker exception: ") + e.what());
    if (!answered) Reply(life, ReplyInternalError(result, e.what()));
  } catch (...) {
    LogMessage("Stop worker unknown exception");
    if (!answered) Reply(life, ReplyInternalError(result, "Unknown error"));
  }
}

}  // namespace morvane::plugin
