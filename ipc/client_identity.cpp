#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "engine/common/kept_handle.h"
#include "engine/common/win_handle.h"
#include "engine/log/tunnel_log.h"
#include "ipc/client_internal.h"
#include "ipc/pipe_protocol.h"
#include "ipc/service_handle.h"
#include "ipc/vpn_ipc_client.h"

namespace morvane::ipc {
namespace {

// The service process last confirmed as the pipe's server.
struct ConfirmedProcess {
  std::mutex mutex;
  UniqueHandle process;
  unsigned long pid = 0;
};

ConfirmedProcess& Confirmed() {
  static ConfirmedProcess confirmed;
  return confirmed;
}

// The full check: the service manager names `pipePid` as the running
// service's process. Each failure is logged.
bool ServiceManagerNamesPipeServer(ULONG pipePid) {
  SC_HANDLE manager = KeptServiceManager();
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

}  // namespace

// The connect-only handle of the service manager, opened on first use and
// kept for the process. No service handle is kept: an open one would hold a
// deleted service's record alive.
SC_HANDLE KeptServiceManager() {
  static std::atomic<SC_HANDLE> cached{nullptr};
  return morvane::KeepFirstHandle(
      cached, [] { return OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT); },
      CloseServiceHandle);
}

bool TunnelServiceMayServePipe() {
  SC_HANDLE manager = KeptServiceManager();
  if (!manager) return true;
  UniqueServiceHandle service(OpenServiceW(manager, kServiceName, SERVICE_QUERY_STATUS));
  if (!service) return GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.get(), &status)) return true;
  return status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING;
}

namespace detail {

bool IsConfirmedServiceProcess(unsigned long pid) {
  ConfirmedProcess& c = Confirmed();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!c.process) return false;
  if (WaitForSingleObject(c.process.get(), 0) != WAIT_TIMEOUT) {
    c.process.reset();
    c.pid = 0;
    return false;
  }
  return c.pid == pid;
}

void RememberConfirmedServiceProcess(void* process, unsigned long pid) {
  ConfirmedProcess& c = Confirmed();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.process.reset(process);
  c.pid = pid;
}

void ForgetConfirmedServiceProcess() { RememberConfirmedServiceProcess(nullptr, 0); }

}  // namespace detail

bool PipeServerIsTrustedTunnelService(void* pipe) {
  ULONG pipePid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pipePid) || pipePid == 0) {
    TunnelLog::Write("IPC trust: GetNamedPipeServerProcessId failed err=" + std::to_string(GetLastError()));
    return false;
  }
  if (detail::IsConfirmedServiceProcess(pipePid)) return true;

  // Opened ahead of the check: from here on the id stays with this process,
  // so the process the service manager names is the one this handle holds.
  // Without the right to open it, every request is checked in full.
  UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pipePid));
  if (!ServiceManagerNamesPipeServer(pipePid)) return false;
  if (process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
    detail::RememberConfirmedServiceProcess(process.release(), pipePid);
  }
  return true;
}

}  // namespace morvane::ipc
