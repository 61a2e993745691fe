#include "tests/service_support/sim_service.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>

#include "ipc/service_handle.h"
#include "tests/support/api_ports_of_own.h"
#include "tests/support/test_support.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;
using morvane::ipc::UniqueServiceHandle;

constexpr wchar_t kService[] = L"MorvaneTunnel";
constexpr wchar_t kSimKey[] = L"Software\\MorvaneSim";

bool CopyInto(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  // A service started from an earlier copy may still be exiting: retry a little.
  for (int i = 0; i < 40; ++i) {
    if (CopyFileW(from.c_str(), to.c_str(), FALSE)) return true;
    Sleep(50);
  }
  return false;
}

UniqueServiceHandle OpenTunnelService(DWORD access) {
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return UniqueServiceHandle();
  return UniqueServiceHandle(OpenServiceW(manager.get(), kService, access));
}

std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

}  // namespace

bool PrepareServiceFolder(const fs::path& folder) {
  bool ok = CopyInto(FakesDir() / kSimServiceExe, folder / kSimServiceExe) &&
            CopyInto(FakesDir() / kServiceClientExe, folder / kServiceClientExe);
  for (const wchar_t* f : {L"xray.exe", L"tun2socks.exe", L"wintun.dll"})
    ok = CopyInto(FakesDir() / f, folder / L"xray" / f) && ok;
  WriteFileBytes(folder / L"xray" / L"geoip.dat", "geoip");
  WriteFileBytes(folder / L"xray" / L"geosite.dat", "geosite");
  return ok;
}

void RemoveTunnelServiceIfAny() {
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return;
  {
    UniqueServiceHandle service(OpenServiceW(manager.get(), kService, SERVICE_ALL_ACCESS));
    if (!service) return;
    // The process goes on for a while after it reported SERVICE_STOPPED (its
    // exit-time teardown): it is waited for too, so that nothing of it acts
    // on shared state once the caller's resource locks are released.
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    HANDLE process = nullptr;
    if (QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof(sp),
                             &needed) &&
        sp.dwProcessId != 0) {
      process = OpenProcess(SYNCHRONIZE, FALSE, sp.dwProcessId);
    }
    SERVICE_STATUS s{};
    for (int i = 0; i < 600; ++i) {
      // Again every second: after a killed process only a failing control
      // makes Wine's service manager see it stopped.
      if (i % 10 == 0) ControlService(service.get(), SERVICE_CONTROL_STOP, &s);
      if (QueryServiceStatus(service.get(), &s) && s.dwCurrentState == SERVICE_STOPPED) break;
      Sleep(100);
    }
    DeleteService(service.get());
    if (process) {
      WaitForSingleObject(process, 60000);
      CloseHandle(process);
    }
  }
  for (int i = 0; i < 200; ++i) {
    UniqueServiceHandle probe(OpenServiceW(manager.get(), kService, SERVICE_QUERY_STATUS));
    if (!probe) return;
    Sleep(50);
  }
}

SimService::SimService(const fs::path& folder, const fs::path& stateFile) : folder_(folder) {
  RemoveTunnelServiceIfAny();
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSimKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) == ERROR_SUCCESS) {
    const std::wstring value = stateFile.wstring();
    RegSetValueExW(key, L"StatePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    // The service's sessions use this test's own API ports.
    const std::wstring ports = ApiPortsText(DefaultApiPorts());
    RegSetValueExW(key, L"ApiPorts", 0, REG_SZ, reinterpret_cast<const BYTE*>(ports.c_str()),
                   static_cast<DWORD>((ports.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  const std::wstring commandLine = L"\"" + (folder / kSimServiceExe).wstring() + L"\"";
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return;
  UniqueServiceHandle service(CreateServiceW(manager.get(), kService, kService, SERVICE_ALL_ACCESS,
                                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                             SERVICE_ERROR_IGNORE, commandLine.c_str(), nullptr,
                                             nullptr, nullptr, nullptr, nullptr));
  registered_ = static_cast<bool>(service);
}

SimService::~SimService() {
  RemoveTunnelServiceIfAny();
  RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kSimKey, L"StatePath");
  RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kSimKey, L"ApiPorts");
}

bool SimService::StartAndWaitRunning(DWORD waitMs) {
  UniqueServiceHandle service = OpenTunnelService(SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) return false;
  for (int attempt = 0;; ++attempt) {
    if (StartServiceW(service.get(), 0, nullptr)) break;
    if (GetLastError() != ERROR_SERVICE_ALREADY_RUNNING || attempt >= 50) return false;
    if (ProcessAlive(ProcessId())) break;
    // A process that was killed: Wine's service manager still shows it
    // running until a control fails on it.
    SERVICE_STATUS s{};
    ControlService(service.get(), SERVICE_CONTROL_STOP, &s);
    Sleep(200);
  }
  return WaitForState(SERVICE_RUNNING, waitMs);
}

bool SimService::StopAndWait(DWORD waitMs) {
  UniqueServiceHandle service = OpenTunnelService(SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, ProcessId());
  SERVICE_STATUS s{};
  ControlService(service.get(), SERVICE_CONTROL_STOP, &s);
  const bool stopped = WaitForState(SERVICE_STOPPED, waitMs);
  if (process) {
    // Its exit-time teardown still touches shared state: wait for the end.
    WaitForSingleObject(process, 60000);
    CloseHandle(process);
  }
  return stopped;
}

bool SimService::WaitForState(DWORD state, DWORD waitMs) const {
  for (DWORD waited = 0;; waited += 50) {
    if (Status().dwCurrentState == state) return true;
    if (waited >= waitMs) return false;
    Sleep(50);
  }
}

SERVICE_STATUS_PROCESS SimService::Status() const {
  SERVICE_STATUS_PROCESS s{};
  UniqueServiceHandle service = OpenTunnelService(SERVICE_QUERY_STATUS);
  DWORD needed = 0;
  if (!service || !QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                        reinterpret_cast<BYTE*>(&s), sizeof(s), &needed)) {
    s = SERVICE_STATUS_PROCESS{};
  }
  return s;
}

DWORD SimService::ProcessId() const { return Status().dwProcessId; }

bool SimService::Kill() {
  const DWORD pid = ProcessId();
  if (pid == 0) return false;
  HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!p) return false;
  TerminateProcess(p, 1);
  const bool ended = WaitForSingleObject(p, 10000) == WAIT_OBJECT_0;
  CloseHandle(p);
  if (!ended) return false;
  // Windows marks the service stopped when its process dies; Wine's service
  // manager notices only when a control fails on the dead process.
  UniqueServiceHandle service = OpenTunnelService(SERVICE_STOP | SERVICE_QUERY_STATUS);
  for (int i = 0; i < 50 && Status().dwCurrentState != SERVICE_STOPPED; ++i) {
    SERVICE_STATUS s{};
    if (service) ControlService(service.get(), SERVICE_CONTROL_STOP, &s);
    Sleep(200);
  }
  return true;
}

bool ProcessAlive(DWORD pid) {
  if (pid == 0) return false;
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!p) return false;
  const bool alive = WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
  CloseHandle(p);
  return alive;
}

int TerminateProcessesUnder(const fs::path& folder) {
  std::wstring prefix = Lower(folder.wstring());
  if (!prefix.empty() && prefix.back() != L'\\') prefix += L'\\';
  int ended = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == GetCurrentProcessId()) continue;
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                           e.th32ProcessID);
    if (!p) continue;
    wchar_t image[1024] = {};
    DWORD len = 1024;
    if (QueryFullProcessImageNameW(p, 0, image, &len) &&
        Lower(std::wstring(image, len)).rfind(prefix, 0) == 0) {
      if (TerminateProcess(p, 1)) {
        WaitForSingleObject(p, 5000);
        ++ended;
      }
    }
    CloseHandle(p);
  }
  CloseHandle(snap);
  return ended;
}

}  // namespace morvane::test
