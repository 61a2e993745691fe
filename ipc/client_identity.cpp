#include <windows.h>

#include <atomic>
#include <string>

#include "engine/common/kept_handle.h"
#include "engine/log/tunnel_log.h"
#include "ipc/pipe_protocol.h"
#include "ipc/service_handle.h"
#include "ipc/vpn_ipc_client.h"

namespace morvane::ipc {
namespace {

// The connect-only handle of the service manager, opened on first use and
// kept for the process. No service handle is kept: an open one would hold a
// deleted service's record alive.
SC_HANDLE ServiceManagerHandle() {
  static std::atomic<SC_HANDLE> cached{nullptr};
  return morvane::KeepFirstHandle(
      cached, [] { return OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT); },
      CloseServiceHandle);
}

}  // namespace

bool PipeServerIsTrustedTunnelService(void* pipe) {
  ULONG pipePid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pipePid) || pipePid == 0) {
    TunnelLog::Write("IPC trust: GetNamedPipeServerProcessId failed err=" + std::to_string(GetLastError()));
    return false;
  }
  SC_HANDLE manager = ServiceManagerHandle();
  if (!manager) {
    TunnelLog::Write("IPC trust: OpenSCManager failed err=" + std::to_string(GetLastError()));
    return false;
  }
  UniqueServiceHandle service(OpenServiceW(manager, kServiceName, SERVICE_QUERY_STATUS));
  if (!service) {
    const DWORD err = GetLastError();
    TunnelLog::Write("IPC trust: OpenService failed err=" + std::to_string(err));
    return false;
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  const BOOL queried = QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                            reinterpret_cast<BYTE*>(&status), sizeof(status), &needed);
  const DWORD err = GetLastError();
  service.reset();
  if (!queried) {
    TunnelLog::Write("IPC trust: QueryServiceStatusEx failed err=" + std::to_string(err));
    return false;
  }
  if (status.dwCurrentState != SERVICE_RUNNING || status.dwProcessId == 0) {
    TunnelLog::Write("IPC trust: service not running (state=" + std::to_string(status.dwCurrentState) + ")");
    return false;
  }
  if (status.dwProcessId == pipePid) return true;
  TunnelLog::Write("IPC trust: pipe pid=" + std::to_string(pipePid) +
                   " != service pid=" + std::to_string(status.dwProcessId));
  return false;
}

}  // namespace morvane::ipc
