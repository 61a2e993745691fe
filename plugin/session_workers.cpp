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

// Inside the engine turn: the session that runs is stopped the way it went
// (the way asked afresh when none is kept), and no way is kept after it.
void StopKeptSession(SessionPath& path) {
  StopSession(ViaService(path.Get(), &ShouldUseTunnelService));
  path.Forget();
}

// Inside the engine turn, before a start that goes `viaService`: a session
// kept on the other way would be left running with nothing to stop it.
void StopSessionOfTheOtherWay(SessionPath& path, bool viaService) {
  SessionPath::Kept kept = path.Get();
  if (kept.way == SessionPath::Way::kNone || (kept.way == SessionPath::Way::kService) == viaService) return;
  LogMessage(viaService ? "Start: stopping the session that runs in process before the service's"
                        : "Start: stopping the service's session before the one in process");
  StopSession(!viaService);
  path.ForgetIf(kept);
}

// Inside the engine turn, after a start request: the new session's way, or
// none when the request failed (a start ends the session before it).
void KeepStartedWay(SessionPath& path, uint64_t ticket, bool started, bool viaService) {
  if (started)
    path.Keep(ticket, viaService);
  else
    path.Forget();
}

void PauseForTesting(bool restart) {
  int ms = TestHooks().pause_after_start_ms;
  if (restart && TestHooks().pause_after_restart_ms >= 0) ms = TestHooks().pause_after_restart_ms;
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void DelayForTesting(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A worker's place in the engine order; left at the latest when the worker
// ends, whether or not it made its requests.
class EngineTurn {
 public:
  EngineTurn(EngineOrder& order, uint64_t ticket) : order_(order), ticket_(ticket) {}
  ~EngineTurn() {
    try {
      Leave();
    } catch (...) {
      // A failed lock cannot be mended here; later workers may wait.
    }
  }
  EngineTurn(const EngineTurn&) = delete;
  EngineTurn& operator=(const EngineTurn&) = delete;
  void Enter() { order_.Enter(ticket_); }
  void Leave() {
    if (left_) return;
    left_ = true;
    order_.Leave(ticket_);
  }

 private:
  EngineOrder& order_;
  uint64_t ticket_;
  bool left_ = false;
};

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

uint64_t EngineOrder::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ++issued_;
}

void EngineOrder::Enter(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mutex_);
  turn_.wait(lock, [&] { return next_ >= ticket; });
}

void SessionPath::Keep(uint64_t ticket, bool viaService) {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_ = Kept{ticket, viaService ? Way::kService : Way::kInProcess};
}

SessionPath::Kept SessionPath::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_;
}

void SessionPath::Forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_ = Kept{};
}

void SessionPath::ForgetIf(const Kept& kept) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (kept_.ticket == kept.ticket && kept_.way == kept.way) kept_ = Kept{};
}

bool ViaService(const SessionPath::Kept& kept, bool (*fresh)()) {
  if (kept.way == SessionPath::Way::kNone) return fresh();
  return kept.way == SessionPath::Way::kService;
}

bool FlutterVlessPlugin::SessionViaService(SessionPath::Kept* kept) const {
  SessionPath::Kept now = life_->session_path().Get();
  if (kept) *kept = now;
  return ViaService(now, &ShouldUseTunnelService);
}

void EngineOrder::Leave(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ticket < next_) return;
  left_.insert(ticket);
  while (left_.erase(next_) != 0) ++next_;
  turn_.notify_all();
}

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

// A start or restart that a later one took over leaves the port to that
// one's result; a failed one clears it; a VPN session's port is read from
// its configuration (proxy mode leaves it as it is).
void FlutterVlessPlugin::SettleSessionPort(bool superseded, bool started, bool proxyOnly,
                                           const std::string& config, const char* what) {
  if (superseded) return;
  if (!started) {
    session_socks_port_ = 0;
  } else if (!proxyOnly) {
    uint16_t port = morvane::ExtractSocksPort(config);
    session_socks_port_ = port;
    TunnelLog::Write(std::string("probe: ") + what + " socks port = " + std::to_string(port));
  }
}

// A start or restart that failed or was cancelled, and that no later start
// or restart took over from, shows the session as ended.
void FlutterVlessPlugin::EndSessionView() {
  running_ = false;
  SendDisconnectedList();
  PublishCachedTunnelState(false, false, false);
}

// In process, an engine whose session ended before the worker set running_
// (a VPN connect that failed, a proxy-mode Xray that died) has already
// called the state callback, which found nothing to end. The worker reports
// it the way that callback would have.
void FlutterVlessPlugin::NoticeEngineEndedDuringStart() {
  VpnController& engine = VpnController::Instance();
  if (!engine.running_) OnVpnUnexpectedExit();
}

void FlutterVlessPlugin::StartWorker(std::shared_ptr<PluginLifeline> life, uint64_t ticket, uint64_t generation,
                                     std::string config, bool proxyOnly, SharedResult result) {
  EngineTurn turn(life->engine_order(), ticket);
  bool answered = false;
  auto answer = [&](std::function<void()> reply) {
    answered = true;
    Reply(life, std::move(reply));
  };
  try {
    DelayForTesting(TestHooks().delay_start_worker_ms);
    if (TestHooks().throw_in_start_worker) throw std::runtime_error("injected start worker fault");
    bool viaService = false;
    bool go = false;
    life->With([&](FlutterVlessPlugin& p) {
      LogMessage("Starting Xray...");
      viaService = ShouldUseTunnelService();
      if (!viaService && !IsProcessElevated()) {
        answer(ReplyElevationRequired(result));
        return;
      }
      // As a restart does: the session this start replaces ends while
      // nothing takes its end for one of its own, and no tick reads the swap.
      {
        std::lock_guard<std::mutex> op(p.op_mutex_);
        p.StopStatusTimer();
        p.running_ = false;
        std::lock_guard<std::mutex> counters(p.counters_mutex_);
        p.last_up_total_ = p.last_down_total_ = p.up_speed_ = p.down_speed_ = 0;
      }
      p.SendConnectingList();
      p.PublishCachedTunnelState(true, false, true);
      go = true;
    });
    if (!go) return;
    DelayForTesting(TestHooks().delay_start_request_ms);

    std::string error;
    turn.Enter();
    StopSessionOfTheOtherWay(life->session_path(), viaService);
    bool started = StartSession(viaService, config, proxyOnly, &error);
    KeepStartedWay(life->session_path(), ticket, started, viaService);
    turn.Leave();
    PauseForTesting(false);

    bool tracked = life->With([&](FlutterVlessPlugin& p) {
      std::lock_guard<std::mutex> op(p.op_mutex_);
      bool cancelled = p.op_generation_ != generation;
      // A start or restart dispatched after this one owns the session view
      // and its port.
      bool superseded = p.latest_start_ticket_ != ticket;
      p.SettleSessionPort(superseded, started, proxyOnly, config, "session");
      if (!started) {
        LogMessage("Xray failed to start: " + error);
        if (!superseded) p.EndSessionView();
        answer(ReplyStartFailed(
            result, error.empty() ? "Could not start VPN. Ensure the xray folder is next to mor_vane.exe." : error));
        return;
      }
      if (!cancelled) {
        LogMessage("Xray started successfully");
        // A later start or restart is replacing this session (or has): the
        // running flag and the timer are its to set.
        if (!superseded) {
          p.running_ = true;
          p.ipc_status_failures_ = 0;
          p.PublishCachedTunnelState(true, false, true);
          {
            std::lock_guard<std::mutex> counters(p.counters_mutex_);
            p.ResetConnectedSessionTimer();
          }
          p.StopStatusTimer();
          p.StartStatusTimer();
        }
        answer(ReplyDone(result));
        if (!superseded && !viaService) p.NoticeEngineEndedDuringStart();
        return;
      }
      // The stop or restart that cancelled this start comes after it in the
      // engine order and ends its session there; a stop from here could end
      // the session of a start or restart dispatched later.
      LogMessage("Start aborted: disconnect requested during connect");
      if (!superseded) p.EndSessionView();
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

void FlutterVlessPlugin::RestartWorker(std::shared_ptr<PluginLifeline> life, uint64_t ticket, uint64_t generation,
                                       std::string config, bool proxyOnly, SharedResult result) {
  EngineTurn turn(life->engine_order(), ticket);
  bool answered = false;
  auto answer = [&](std::function<void()> reply) {
    answered = true;
    Reply(life, std::move(reply));
  };
  try {
    // The way of the new session; the one it replaces ends the way it went.
    bool viaService = ShouldUseTunnelService();
    if (!life->With([&](FlutterVlessPlugin& p) {
          std::lock_guard<std::mutex> op(p.op_mutex_);
          p.StopStatusTimer();
          p.running_ = false;
          std::lock_guard<std::mutex> counters(p.counters_mutex_);
          p.last_up_total_ = p.last_down_total_ = p.up_speed_ = p.down_speed_ = 0;
        }))
      return;

    turn.Enter();
    StopKeptSession(life->session_path());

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
    KeepStartedWay(life->session_path(), ticket, started, viaService);
    turn.Leave();
    PauseForTesting(true);

    bool tracked = life->With([&](FlutterVlessPlugin& p) {
      std::lock_guard<std::mutex> op(p.op_mutex_);
      bool cancelled = p.op_generation_ != generation;
      bool superseded = p.latest_start_ticket_ != ticket;
      p.SettleSessionPort(superseded, started, proxyOnly, config, "restart");
      if (!started) {
        if (!superseded) p.EndSessionView();
        answer(ReplyStartFailed(result, error.empty() ? "Could not restart VPN." : error));
        return;
      }
      if (!cancelled) {
        // As for a start: a later start or restart owns the view.
        if (!superseded) {
          p.running_ = true;
          p.ipc_status_failures_ = 0;
          p.PublishCachedTunnelState(true, false, true);
          {
            std::lock_guard<std::mutex> counters(p.counters_mutex_);
            p.SetConnectedSessionTimerActive(false);
          }
          p.StopStatusTimer();
          p.StartStatusTimer();
        }
        answer(ReplyDone(result));
        if (!superseded && !viaService) p.NoticeEngineEndedDuringStart();
        return;
      }
      // As for a cancelled start: the call that cancelled it ends the session.
      LogMessage("Restart aborted: disconnect requested during restart");
      if (!superseded) {
        p.session_socks_port_ = 0;
        p.EndSessionView();
      }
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

void FlutterVlessPlugin::StopWorker(std::shared_ptr<PluginLifeline> life, uint64_t ticket, SharedResult result) {
  EngineTurn turn(life->engine_order(), ticket);
  bool answered = false;
  try {
    DelayForTesting(TestHooks().delay_stop_worker_ms);
    // The session is stopped even when this bookkeeping fails: a start that
    // this stop cancelled leaves the stop to it.
    std::string fault;
    try {
      life->With([&](FlutterVlessPlugin& p) {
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
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "Unknown error";
    }
    turn.Enter();
    StopKeptSession(life->session_path());
    turn.Leave();
    answered = true;
    if (fault.empty()) {
      Reply(life, ReplyDone(result));
    } else {
      LogMessage("Stop worker exception: " + fault);
      Reply(life, ReplyInternalError(result, fault));
    }
  } catch (const std::exception& e) {
    LogMessage(std::string("Stop worker exception: ") + e.what());
    if (!answered) Reply(life, ReplyInternalError(result, e.what()));
  } catch (...) {
    LogMessage("Stop worker unknown exception");
    if (!answered) Reply(life, ReplyInternalError(result, "Unknown error"));
  }
}

}  // namespace morvane::plugin
