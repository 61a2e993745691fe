#include "tests/ipc/service_fixture.h"

#include <atomic>
#include <cstdio>

#include "ipc/service_handle.h"
#include "tests/support/test_support.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;
using morvane::ipc::UniqueServiceHandle;

constexpr wchar_t kService[] = L"MorvaneTunnel";

bool WaitForState(SC_HANDLE service, DWORD state, DWORD waitMs) {
  for (DWORD waited = 0; waited <= waitMs; waited += 50) {
    SERVICE_STATUS s{};
    if (QueryServiceStatus(service, &s) && s.dwCurrentState == state) return true;
    Sleep(50);
  }
  return false;
}

fs::path UniqueFile(const std::wstring& stem) {
  static std::atomic<unsigned> counter{0};
  return PrivateTempDir() / (stem + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                             std::to_wstring(counter++) + L".txt");
}

std::string Unhex(const std::string& hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

// Copies a double into this test's folder; once per process, since a
// service started from the copy may still be exiting.
fs::path PlaceDouble(const wchar_t* name) {
  const fs::path target = ExeDir() / name;
  const fs::path source = FakesDir() / name;
  static std::vector<std::wstring> placed;
  for (const std::wstring& p : placed) {
    if (p == name) return target;
  }
  CopyFileW(source.c_str(), target.c_str(), FALSE);
  placed.push_back(name);
  return target;
}

}  // namespace

void RemoveTunnelService() {
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return;
  {
    UniqueServiceHandle service(OpenServiceW(manager.get(), kService, SERVICE_ALL_ACCESS));
    if (!service) return;
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    HANDLE process = nullptr;
    if (QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp),
                             sizeof(sp), &needed) &&
        sp.dwProcessId != 0) {
      process = OpenProcess(SYNCHRONIZE, FALSE, sp.dwProcessId);
    }
    SERVICE_STATUS s{};
    ControlService(service.get(), SERVICE_CONTROL_STOP, &s);
    WaitForState(service.get(), SERVICE_STOPPED, 10000);
    DeleteService(service.get());
    // The next test registers the name again at once: the old process must
    // be gone first, or Wine's service manager may still hold its entry.
    if (process) {
      WaitForSingleObject(process, 10000);
      CloseHandle(process);
    }
  }
  for (int i = 0; i < 200; ++i) {
    UniqueServiceHandle probe(OpenServiceW(manager.get(), kService, SERVICE_QUERY_STATUS));
    if (!probe) return;
    Sleep(50);
  }
}

ScopedTunnelService::ScopedTunnelService(const std::string& mode) : record_(UniqueFile(L"service_record")) {
  RemoveTunnelService();
  const fs::path exe = PlaceDouble(L"pipe_server_double.exe");
  const std::wstring commandLine = L"\"" + exe.wstring() + L"\" --mode " + Widen(mode) +
                                   L" --record \"" + record_.wstring() + L"\"";
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return;
  for (int attempt = 0; attempt < 50 && !registered_; ++attempt) {
    UniqueServiceHandle service(CreateServiceW(manager.get(), kService, kService, SERVICE_ALL_ACCESS,
                                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                               SERVICE_ERROR_IGNORE, commandLine.c_str(), nullptr,
                                               nullptr, nullptr, nullptr, nullptr));
    registered_ = static_cast<bool>(service);
    if (registered_) break;
    // A name still held by the entry of the service just deleted.
    const DWORD error = GetLastError();
    std::fprintf(stderr, "service fixture: CreateServiceW failed, error %lu\n", error);
    if (error != ERROR_SERVICE_MARKED_FOR_DELETE && error != ERROR_SERVICE_EXISTS) break;
    RemoveTunnelService();
    Sleep(100);
  }
}

ScopedTunnelService::~ScopedTunnelService() {
  RemoveTunnelService();
  std::error_code ec;
  fs::remove(record_, ec);
}

bool ScopedTunnelService::StartAndWait() {
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueServiceHandle service(
      manager ? OpenServiceW(manager.get(), kService, SERVICE_START | SERVICE_QUERY_STATUS) : nullptr);
  if (!service) {
    std::fprintf(stderr, "service fixture: OpenServiceW failed, error %lu\n", GetLastError());
    return false;
  }
  // Under load Wine's service manager may fail a start at once (its start
  // lock, or a start message that did not get through); the double itself
  // never refuses to run, so a failed start is tried again.
  for (int attempt = 0;; ++attempt) {
    if (StartServiceW(service.get(), 0, nullptr)) break;
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_ALREADY_RUNNING) break;
    std::fprintf(stderr, "service fixture: StartServiceW failed, error %lu\n", error);
    if (attempt >= 10) return false;
    WaitForState(service.get(), SERVICE_STOPPED, 2000);
    Sleep(200);
  }
  return WaitForState(service.get(), SERVICE_RUNNING, 10000);
}

bool ScopedTunnelService::StopAndWait() {
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueServiceHandle service(
      manager ? OpenServiceW(manager.get(), kService, SERVICE_STOP | SERVICE_QUERY_STATUS) : nullptr);
  if (!service) return false;
  SERVICE_STATUS s{};
  ControlService(service.get(), SERVICE_CONTROL_STOP, &s);
  return WaitForState(service.get(), SERVICE_STOPPED, 10000);
}

DWORD ScopedTunnelService::ProcessId() const {
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueServiceHandle service(
      manager ? OpenServiceW(manager.get(), kService, SERVICE_QUERY_STATUS) : nullptr);
  if (!service) return 0;
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                            sizeof(s), &needed)) {
    return 0;
  }
  return s.dwProcessId;
}

std::vector<std::string> ScopedTunnelService::RecordLines() const {
  return SplitLines(ReadFileBytes(record_));
}

int ScopedTunnelService::StartedCount() const {
  int n = 0;
  for (const std::string& line : RecordLines()) n += line.rfind("started ", 0) == 0 ? 1 : 0;
  return n;
}

std::vector<std::string> ScopedTunnelService::Payloads(unsigned command) const {
  const std::string prefix = "request command=" + std::to_string(command) + " payload=";
  std::vector<std::string> out;
  for (const std::string& line : RecordLines()) {
    if (line.rfind(prefix, 0) == 0) out.push_back(Unhex(line.substr(prefix.size())));
  }
  return out;
}

std::vector<std::string> ScopedTunnelService::WireRequests() const {
  std::vector<std::string> out;
  for (const std::string& line : RecordLines()) {
    if (line.rfind("wire ", 0) == 0) out.push_back(Unhex(line.substr(5)));
  }
  return out;
}

ScopedSquatter::ScopedSquatter() : record_(UniqueFile(L"squatter_record")) {
  const fs::path exe = PlaceDouble(L"pipe_squatter.exe");
  std::wstring commandLine = L"\"" + exe.wstring() + L"\" --record \"" + record_.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  // It runs until it is killed: in this process's job, so that it ends with it.
  if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                      nullptr, nullptr, &si, &pi_)) {
    pi_ = PROCESS_INFORMATION{};
    return;
  }
  EndWithThisProcess(pi_.hProcess);
  ResumeThread(pi_.hThread);
  for (int i = 0; i < 200 && !ready_; ++i) {
    for (const std::string& line : SplitLines(ReadFileBytes(record_))) ready_ = ready_ || line == "ready";
    if (!ready_) Sleep(50);
  }
}

ScopedSquatter::~ScopedSquatter() {
  if (pi_.hProcess) {
    TerminateProcess(pi_.hProcess, 0);
    WaitForSingleObject(pi_.hProcess, 5000);
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
  }
  std::error_code ec;
  fs::remove(record_, ec);
}

std::vector<unsigned long> ScopedSquatter::ConnectionBytes(std::size_t count, DWORD waitMs) const {
  std::vector<unsigned long> out;
  for (DWORD waited = 0;; waited += 50) {
    out.clear();
    for (const std::string& line : SplitLines(ReadFileBytes(record_))) {
      if (line.rfind("connection bytes=", 0) == 0) out.push_back(std::stoul(line.substr(17)));
    }
    if (out.size() >= count || waited >= waitMs) return out;
    Sleep(50);
  }
}

}  // namespace morvane::test
