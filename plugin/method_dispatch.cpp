// The method channel "flutter_vless": argument checks, the synchronous
// answers, and the hand-off of long requests to detached workers.
#include <flutter/method_result.h>

#include <exception>
#include <optional>
#include <thread>

#include "engine/log/tunnel_log.h"
#include "engine/net/route_queries.h"
#include "engine/vpn/probes.h"
#include "engine/vpn/vpn_controller.h"
#include "ipc/vpn_ipc_client.h"
#include "plugin/flutter_vless_plugin.h"
#include "plugin/plugin_text.h"

namespace morvane::plugin {

using flutter::EncodableMap;
using flutter::EncodableValue;
using morvane::ipc::VpnIpcClient;

namespace {

constexpr char kInvalidArguments[] = "INVALID_ARGUMENTS";

// Starts a detached worker; when no thread can be made, the call is answered
// with an error at once and false returned.
bool LaunchWorker(std::function<void()> body, const SharedResult& result) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::exception& e) {
    LogMessage(std::string("Could not start a worker thread: ") + e.what());
    result->Error("INTERNAL_ERROR", std::string("Could not start a worker thread: ") + e.what());
    return false;
  }
}

}  // namespace

void FlutterVlessPlugin::HandleMethodCall(const flutter::MethodCall<Value>& call,
                                          std::unique_ptr<flutter::MethodResult<Value>> result) {
  // Nothing thrown in a handler may reach the engine; the call still gets its answer.
  try {
    DispatchMethodCall(call, result);
  } catch (const std::exception& e) {
    LogMessage("Exception in method " + call.method_name() + ": " + e.what());
    if (result) result->Error("INTERNAL_ERROR", e.what());
  } catch (...) {
    LogMessage("Unknown exception in method " + call.method_name());
    if (result) result->Error("INTERNAL_ERROR", "Unknown error");
  }
}

void FlutterVlessPlugin::DispatchMethodCall(const flutter::MethodCall<Value>& call,
                                            std::unique_ptr<flutter::MethodResult<Value>>& result) {
  const std::string& method = call.method_name();
  const Value* arguments = call.arguments();

  if (std::optional<std::string> problem = CheckArguments(method, arguments)) {
    std::unique_ptr<flutter::MethodResult<Value>> answer = std::move(result);
    answer->Error(kInvalidArguments, *problem);
    return;
  }
  const EncodableMap* args = arguments ? std::get_if<EncodableMap>(arguments) : nullptr;

  if (method == "requestPermission") {
    bool allowed = ShouldUseTunnelService() || IsProcessElevated();
    std::move(result)->Success(EncodableValue(allowed));
  } else if (method == "initializeVless") {
    LogMessage("initializeVless called");
    std::move(result)->Success(EncodableValue(false));
  } else if (method == "startVless" || method == "restartVless") {
    std::string config;
    TryGetStringArg(*args, "config", &config);
    std::string text = EmbedBlockedAppsMeta(config, args);
    bool proxyOnly = ProxyOnlyArg(*args);
    DispatchSessionCall(method == "startVless" ? SessionCall::kStart : SessionCall::kRestart, std::move(text),
                        proxyOnly, SharedResult(std::move(result)));
  } else if (method == "stopVless") {
    LogMessage("stopVless called");
    DispatchSessionCall(SessionCall::kStop, std::string(), false, SharedResult(std::move(result)));
  } else if (method == "getPhysicalUplinkFingerprint") {
    std::move(result)->Success(EncodableValue(GetPhysicalUplinkFingerprint()));
  } else if (method == "getVpnTunnelState") {
    std::unique_ptr<flutter::MethodResult<Value>> answer = std::move(result);
    AnswerTunnelState(*answer);
  } else if (method == "getServerDelay") {
    std::string config, url;
    TryGetStringArg(*args, "config", &config);
    TryGetStringArg(*args, "url", &url);
    SharedResult shared(std::move(result));
    std::shared_ptr<PluginLifeline> life = life_;
    LaunchWorker([life, config, url, shared] { ServerDelayWorker(life, config, url, shared); }, shared);
  } else if (method == "getConnectedServerDelay") {
    std::string url;
    TryGetStringArg(*args, "url", &url);
    SharedResult shared(std::move(result));
    std::shared_ptr<PluginLifeline> life = life_;
    LaunchWorker([life, url, shared] { ConnectedServerDelayWorker(life, url, shared); }, shared);
  } else if (method == "getCoreVersion") {
    // The answer may run xray.exe: never on this thread.
    SharedResult shared(std::move(result));
    std::shared_ptr<PluginLifeline> life = life_;
    LaunchWorker([life, shared] { CoreVersionWorker(life, shared); }, shared);
  } else if (method == "isProcessElevated") {
    std::move(result)->Success(EncodableValue(IsProcessElevated()));
  } else if (method == "requestElevationRestart") {
    std::unique_ptr<flutter::MethodResult<Value>> answer = std::move(result);
    if (IsProcessElevated() || RequestElevationRestart())
      answer->Success(EncodableValue(true));
    else
      answer->Error("ELEVATION_DENIED",
                    "Administrator permission is required for VPN. Approve the Windows UAC prompt to continue.");
  } else {
    std::move(result)->NotImplemented();
  }
}

// A start, restart or stop takes its engine-order ticket, and reads or
// advances the operation counter, here on the platform thread as the call
// arrives: its worker may get going later than one dispatched after it. Only
// this thread writes the counter and the latest start ticket.
void FlutterVlessPlugin::DispatchSessionCall(SessionCall call, std::string config, bool proxyOnly,
                                             SharedResult result) {
  std::shared_ptr<PluginLifeline> life = life_;
  uint64_t ticket = life->engine_order().Take();
  uint64_t generationBefore = op_generation_;
  uint64_t latestBefore = latest_start_ticket_;
  if (call != SessionCall::kStart) ++op_generation_;
  if (call != SessionCall::kStop) latest_start_ticket_ = ticket;
  uint64_t generation = op_generation_;
  std::function<void()> body;
  switch (call) {
    case SessionCall::kStart:
      body = [life, ticket, generation, config, proxyOnly, result] {
        StartWorker(life, ticket, generation, config, proxyOnly, result);
      };
      break;
    case SessionCall::kRestart:
      body = [life, ticket, generation, config, proxyOnly, result] {
        RestartWorker(life, ticket, generation, config, proxyOnly, result);
      };
      break;
    case SessionCall::kStop:
      body = [life, ticket, result] { StopWorker(life, ticket, result); };
      break;
  }
  if (LaunchWorker(std::move(body), result)) return;
  // A call without a worker did not happen.
  op_generation_ = generationBefore;
  latest_start_ticket_ = latestBefore;
  life->engine_order().Leave(ticket);
}

void FlutterVlessPlugin::AnswerTunnelState(flutter::MethodResult<Value>& result) {
  bool running = false, ready = false, adapter = false;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    running = cached_running_;
    ready = cached_tunnel_ready_;
    adapter = cached_adapter_present_;
  }
  if (SessionViaService()) {
    morvane::ipc::StatusPayload status;
    if (!running && !running_ && VpnIpcClient::IsServiceRunning() && VpnIpcClient::QueryStatus(&status, nullptr)) {
      running = status.running;
      ready = status.tunnel;
      adapter = running || ready;
      PublishCachedTunnelState(running, ready, adapter);
    }
  } else {
    VpnController& engine = VpnController::Instance();
    running = running_;
    ready = running && engine.IsConnected();
    adapter = engine.IsAdapterPresent();
    PublishCachedTunnelState(running, ready, adapter);
  }
  EncodableMap map{{EncodableValue("running"), EncodableValue(running)},
                   {EncodableValue("tunnelReady"), EncodableValue(ready)},
                   {EncodableValue("adapterPresent"), EncodableValue(adapter)}};
  result.Success(EncodableValue(map));
}

void FlutterVlessPlugin::AnswerFromWorker(const std::shared_ptr<PluginLifeline>& life, const SharedResult& result,
                                          const std::function<EncodableValue()>& compute) {
  std::optional<EncodableValue> value;
  std::string failure;
  try {
    value = compute();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "Unknown error";
  }
  if (value) {
    Reply(life, [result, answer = std::move(*value)] { result->Success(answer); });
  } else {
    Reply(life, ReplyInternalError(result, failure));
  }
}

void FlutterVlessPlugin::ServerDelayWorker(std::shared_ptr<PluginLifeline> life, std::string config,
                                           std::string url, SharedResult result) {
  AnswerFromWorker(life, result, [&] {
    return EncodableValue(static_cast<int32_t>(VpnController::Instance().TestConfigDelay(config, url)));
  });
}

void FlutterVlessPlugin::ConnectedServerDelayWorker(std::shared_ptr<PluginLifeline> life, std::string url,
                                                    SharedResult result) {
  AnswerFromWorker(life, result, [&] {
    uint16_t port = 0;
    life->With([&](FlutterVlessPlugin& plugin) { port = plugin.session_socks_port_; });
    int ms = -1;
    // The probe of the session that runs goes the way the session went.
    if (ViaService(life->session_path().Get(), &ShouldUseTunnelService) && port != 0) {
      ms = ProbeViaSocks(port, url);
      if (ms < 0) TunnelLog::Write("probe: FAILED socks=" + std::to_string(port) + " url=" + url);
    } else {
      ms = VpnController::Instance().TestDelay(url);
    }
    return EncodableValue(static_cast<int32_t>(ms));
  });
}

void FlutterVlessPlugin::CoreVersionWorker(std::shared_ptr<PluginLifeline> life, SharedResult result) {
  AnswerFromWorker(life, result, [] {
    std::string version = VpnController::Instance().GetCoreVersion();
    LogMessage("getCoreVersion: " + version);
    return EncodableValue(version);
  });
}

}  // namespace morvane::plugin
