#include <windows.h>

#include <string>

#include "engine/log/tunnel_log.h"
#include "ipc/pipe_protocol.h"
#include "ipc/service_handle.h"
#include "ipc/vpn_ipc_client.h"

namespace morvane::ipc {
namespace {

constexpr DWORD kPollStepMs = 250;
constexpr int kStartPolls = 40;
constexpr int kStopPolls = 20;

const char kNotInstalled[] = "Morvane tunnel service is not installed. Reinstall Morvane.";

bool Fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

// Polls until the service reports `state`, at most `polls` times.
void PollForState(SC_HANDLE service, DWORD state, int polls) {
  for (int i = 0; i < polls; ++i) {
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service, &status) && status.dwCurrentState == state) return;
    Sleep(kPollStepMs);
  }
}

}  // namespace

bool VpnIpcClient::IsServiceInstalled() {
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  UniqueServiceHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
  return static_cast<bool>(service);
}

bool VpnIpcClient::IsServiceRunning() {
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  UniqueServiceHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
  if (!service) return false;
  SERVICE_STATUS status{};
  return QueryServiceStatus(service.get(), &status) && status.dwCurrentState == SERVICE_RUNNING;
}

bool VpnIpcClient::EnsureServiceRunning(std::string* error) {
  if (!IsServiceInstalled()) return Fail(error, kNotInstalled);
  if (IsServiceRunning()) return true;
  {
    UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return Fail(error, "Cannot open Service Control Manager.");
    UniqueServiceHandle service(
        OpenServiceW(manager.get(), kServiceName, SERVICE_START | SERVICE_QUERY_STATUS));
    if (!service) return Fail(error, "Cannot open Morvane tunnel service.");
    if (!StartServiceW(service.get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
      return Fail(error, "Failed to start Morvane tunnel service.");
    }
    PollForState(service.get(), SERVICE_RUNNING, kStartPolls);
  }
  if (IsServiceRunning()) return true;
  return Fail(error, "Morvane tunnel service did not start in time.");
}

void VpnIpcClient::RestartServiceAfterDeadPipe() {
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return;
  UniqueServiceHandle service(OpenServiceW(manager.get(), kServiceName,
                                           SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP));
  if (!service) return;
  SERVICE_STATUS status{};
  ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
  PollForState(service.get(), SERVICE_STOPPED, kStopPolls);
  StartServiceW(service.get(), 0, nullptr);
  PollForState(service.get(), SERVICE_RUNNING, kStartPolls);
}

bool VpnIpcClient::StartWithEnsure(const std::string& config, bool proxyOnly, std::string* error) {
  std::string localError;
  if (!error) error = &localError;

  if (!IsServiceInstalled()) {
    *error = kNotInstalled;
    TunnelLog::Write("IPC client start blocked: tunnel service not installed");
    return false;
  }

  if (IsServiceRunning()) {
    std::string pingError;
    RequestFailure failure = RequestFailure::None;
    // A ping that only found the client mutex busy, or a pipe served by another
    // process, says nothing against the service: restarting it would end a
    // healthy session.
    if (!PingWithFailure(&pingError, &failure) && detail::PingFailureMeansDeadPipe(failure)) {
      TunnelLog::Write("IPC client start: service running but pipe dead, restarting: " + pingError);
      RestartServiceAfterDeadPipe();
      if (!EnsureServiceRunning(error)) return false;
    }
  } else {
    TunnelLog::Write("IPC client start: tunnel service stopped, starting service");
    if (!EnsureServiceRunning(error)) return false;
  }

  if (Start(config, proxyOnly, error)) return true;

  TunnelLog::Write("IPC client start failed, retrying once: " + *error);
  if (!EnsureServiceRunning(error)) return false;
  return Start(config, proxyOnly, error);
}

}  // namespace morvane::ipc
