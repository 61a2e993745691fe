// One request against the engine facade: the reply text and the log lines
// of each command. The engine calls go through a small table so that the
// decisions can be checked without a tunnel.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ipc/pipe_protocol.h"

struct DispatchEngine {
  std::function<bool(const std::string& config, bool proxyOnly, std::string* error)> start;
  std::function<void()> stop;
  std::function<morvane::ipc::StatusPayload()> status;
  // True once the service has begun to stop: no session may start then.
  std::function<bool()> stopping;
};

// The table over VpnController and the service's stop flag for one request
// of `caller`, the verified caller's process (held open for the request):
// a start takes that process's rights for its Xray.
DispatchEngine ServiceEngineFor(HANDLE caller);

// The reply to a start refused because the service is stopping.
inline constexpr char kStoppingReply[] = "ERR:Tunnel service is stopping.";

// Runs one command; the reply is always set and the answer is always true.
bool DispatchCommandWith(const DispatchEngine& engine, uint32_t command, const std::string& payload,
                         std::string* reply, const std::function<void(const std::string&)>& log);

// The same against the service's engine for `caller`, logging to the shared log.
bool DispatchCommand(uint32_t command, const std::string& payload, HANDLE caller,
                     std::string* reply);

// What a finished request does to the owner record.
enum class OwnerAction { kNone, kRegister, kClear };
OwnerAction OwnerActionFor(uint32_t command, const std::string& reply);
