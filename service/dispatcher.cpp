#include "service/dispatcher.h"

#include "engine/config/comments.h"
#include "engine/log/tunnel_log.h"
#include "engine/vpn/vpn_controller.h"
#include "service/service_lifecycle.h"
#include "service/xray_log_paths.h"

namespace ipc = morvane::ipc;

const DispatchEngine& ServiceEngine() {
  static const DispatchEngine engine{
      [](const std::string& config, bool proxyOnly, std::string* error) {
        return VpnController::Instance().Start(config, proxyOnly, error);
      },
      [] { VpnController::Instance().Stop(); },
      [] {
        VpnController& controller = VpnController::Instance();
        ipc::StatusPayload status;
        status.running = controller.running_.load();
        status.tunnel = controller.IsConnected();
        controller.GetTraffic(&status.up, &status.down);
        return status;
      },
      [] { return g_stop_requested.load(); }};
  return engine;
}

bool DispatchCommandWith(const DispatchEngine& engine, uint32_t command, const std::string& payload,
                         std::string* reply, const std::function<void(const std::string&)>& log) {
  std::string local;
  if (!reply) reply = &local;
  switch (command) {
    case static_cast<uint32_t>(ipc::Command::Ping):
      log("IPC ping");
      *reply = "OK";
      break;
    case static_cast<uint32_t>(ipc::Command::Start): {
      log("IPC start (payload bytes=" + std::to_string(payload.size()) + ")");
      bool proxyOnly = false;
      std::string config;
      if (!ipc::ParseStartPayload(payload, &proxyOnly, &config)) {
        log("IPC start failed: missing config");
        *reply = "ERR:Missing VPN config.";
        break;
      }
      // A session started once the stop has begun would outlive the stop's teardown.
      if (engine.stopping()) {
        log("IPC start failed: service stopping");
        *reply = kStoppingReply;
        break;
      }
      // The comments go first, read as Xray reads them: every removal below,
      // the engine and Xray then read one and the same text.
      std::string text = morvane::StripXrayComments(config);
      text = RemoveXrayLogFilePaths(text);
      std::string error;
      const bool started = engine.start(text, proxyOnly, &error);
      if (started && engine.stopping()) {
        // The stop began while this start ran: the session goes again.
        engine.stop();
        log("IPC start failed: service stopping");
        *reply = kStoppingReply;
        break;
      }
      if (started) {
        log("IPC start accepted");
        *reply = "OK";
      } else {
        log("IPC start failed: " + error);
        *reply = "ERR:" + (error.empty() ? std::string("Could not start VPN.") : error);
      }
      break;
    }
    case static_cast<uint32_t>(ipc::Command::Stop):
      log("IPC stop");
      engine.stop();
      *reply = "OK";
      break;
    case static_cast<uint32_t>(ipc::Command::Status):
      *reply = ipc::FormatStatusReply(engine.status());
      break;
    default:
      *reply = "ERR:Unknown command.";
      break;
  }
  return true;
}

bool DispatchCommand(uint32_t command, const std::string& payload, std::string* reply) {
  return DispatchCommandWith(ServiceEngine(), command, payload, reply,
                             [](const std::string& line) { TunnelLog::Write(line); });
}

OwnerAction OwnerActionFor(uint32_t command, const std::string& reply) {
  if (command == static_cast<uint32_t>(ipc::Command::Start)) {
    return reply.compare(0, 2, "OK") == 0 ? OwnerAction::kRegister : OwnerAction::kNone;
  }
  if (command == static_cast<uint32_t>(ipc::Command::Stop)) return OwnerAction::kClear;
  return OwnerAction::kNone;
}
