#include "service/dispatcher.h"

#include "engine/common/morvane_folder.h"
#include "engine/config/comments.h"
#include "engine/log/tunnel_log.h"
#include "engine/process/child_token.h"
#include "engine/vpn/vpn_controller.h"
#include "service/service_lifecycle.h"
#include "service/xray_api_listen.h"
#include "service/xray_log_paths.h"
#include "service/xray_unsafe_members.h"

namespace ipc = morvane::ipc;

DispatchEngine ServiceEngineFor(HANDLE caller) {
  return DispatchEngine{
      [caller](const std::string& config, bool proxyOnly, std::string* error) {
        // Every Xray of the session runs with the rights of the user who
        // asked for it (the verified caller's own token, restricted), never
        // with the service's: without them there is no session.
        std::shared_ptr<const morvane::CallerRights> rights = morvane::MakeCallerRights(caller, error);
        if (!rights) return false;
        // A Morvane folder made by another account that cannot be moved
        // aside is not used, and a session needs it.
        std::string problem;
        if (morvane::PrepareMorvaneFolder(&problem) == morvane::FolderTrust::kUnusable &&
            !problem.empty()) {
          if (error) *error = problem;
          return false;
        }
        morvane::SetNextSessionCallerRights(std::move(rights));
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
      UnsafeMemberResult safe =
          RemoveUnsafeXrayMembers(RemoveXrayLogFilePaths(morvane::StripXrayComments(config)));
      for (const std::string& line : safe.log_lines) log(line);
      if (safe.refusal.empty()) safe.refusal = ApiListenRefusal(safe.config);
      if (!safe.refusal.empty()) {
        log("IPC start failed: configuration refused");
        *reply = "ERR:" + safe.refusal;
        break;
      }
      std::string error;
      const bool started = engine.start(safe.config, proxyOnly, &error);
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

bool DispatchCommand(uint32_t command, const std::string& payload, HANDLE caller,
                     std::string* reply) {
  return DispatchCommandWith(ServiceEngineFor(caller), command, payload, reply,
                             [](const std::string& line) { TunnelLog::Write(line); });
}

OwnerAction OwnerActionFor(uint32_t command, const std::string& reply) {
  if (command == static_cast<uint32_t>(ipc::Command::Start)) {
    return reply.compare(0, 2, "OK") == 0 ? OwnerAction::kRegister : OwnerAction::kNone;
  }
  if (command == static_cast<uint32_t>(ipc::Command::Stop)) return OwnerAction::kClear;
  return OwnerAction::kNone;
}
