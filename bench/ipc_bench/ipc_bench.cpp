// Round trips of the client against the pipe-server double registered as
// "MorvaneTunnel": pings and status requests through VpnIpcClient, the same
// count of bare connect-write-read cycles without the framing code, and the
// server identity check on its own (as a request makes it: the service
// process, once confirmed, is kept and needs no service-manager query).
// ipc_total_ratio_median is the whole ping, log lines and identity check
// included, over the bare cycle.
//   ipc_bench [count]   (default 2000 of each)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ipc/pipe_framing.h"
#include "ipc/pipe_protocol.h"
#include "ipc/service_handle.h"
#include "ipc/vpn_ipc_client.h"

namespace {

namespace ipc = morvane::ipc;
using ipc::UniqueServiceHandle;

double NowUs() {
  static LARGE_INTEGER freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) * 1e6 / static_cast<double>(freq.QuadPart);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::wstring ExeDir() {
  wchar_t buf[MAX_PATH * 2] = {};
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
  std::wstring path(buf, n);
  return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring FakesDir() {
  std::wstring w = L"Z:";
  for (const char* c = MORVANE_FAKES_DIR_UNIX; *c; ++c) w.push_back(*c == '/' ? L'\\' : static_cast<wchar_t>(*c));
  return w;
}

bool WaitForState(SC_HANDLE service, DWORD state) {
  for (int i = 0; i < 200; ++i) {
    SERVICE_STATUS s{};
    if (QueryServiceStatus(service, &s) && s.dwCurrentState == state) return true;
    Sleep(50);
  }
  return false;
}

void RemoveService(SC_HANDLE manager) {
  {
    UniqueServiceHandle service(OpenServiceW(manager, ipc::kServiceName, SERVICE_ALL_ACCESS));
    if (!service) return;
    SERVICE_STATUS s{};
    ControlService(service.get(), SERVICE_CONTROL_STOP, &s);
    WaitForState(service.get(), SERVICE_STOPPED);
    DeleteService(service.get());
  }
  for (int i = 0; i < 200; ++i) {
    UniqueServiceHandle probe(OpenServiceW(manager, ipc::kServiceName, SERVICE_QUERY_STATUS));
    if (!probe) return;
    Sleep(50);
  }
}

// Opens the pipe the plain way, riding out the moment between two server instances.
HANDLE ConnectBare(DWORD flags) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (WaitNamedPipeW(ipc::kPipeName, 2500)) {
      HANDLE h = CreateFileW(ipc::kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             flags, nullptr);
      if (h != INVALID_HANDLE_VALUE) return h;
    }
    Sleep(0);
  }
  return INVALID_HANDLE_VALUE;
}

// One ping request written and its reply read with plain synchronous calls.
bool BareCycle() {
  HANDLE h = ConnectBare(0);
  if (h == INVALID_HANDLE_VALUE) return false;
  const unsigned char request[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  DWORD n = 0;
  bool ok = WriteFile(h, request, 4, &n, nullptr) && n == 4 && WriteFile(h, request + 4, 4, &n, nullptr) &&
            n == 4;
  unsigned char length[4] = {};
  char reply[16] = {};
  ok = ok && ReadFile(h, length, 4, &n, nullptr) && n == 4;
  const DWORD want = ipc::DecodeU32(length);
  ok = ok && want <= sizeof(reply) && ReadFile(h, reply, want, &n, nullptr) && n == want;
  CloseHandle(h);
  return ok;
}

// The request path of the client without its log lines and identity check:
// client mutex, connect, framed status request and reply. Medians, printed
// as a breakdown ahead of the figures.
void PrintClientPathBreakdown(int count) {
  std::vector<double> mutex, connect, exchange;
  for (int i = 0; i < count; ++i) {
    const double t0 = NowUs();
    HANDLE m = CreateMutexW(nullptr, FALSE, ipc::kIpcClientMutexName);
    WaitForSingleObject(m, 3000);
    const double t1 = NowUs();
    HANDLE h = ConnectBare(FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
    const double t2 = NowUs();
    if (h != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_BYTE;
      SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
      const unsigned char command[4] = {4, 0, 0, 0};
      const unsigned char length[4] = {0, 0, 0, 0};
      std::string reply;
      ipc::PipeWriteExact(h, command, 4, 5000) && ipc::PipeWriteExact(h, length, 4, 5000) &&
          ipc::PipeReadMessage(h, &reply, 5000);
      CloseHandle(h);
    }
    ReleaseMutex(m);
    CloseHandle(m);
    const double t3 = NowUs();
    mutex.push_back(t1 - t0);
    connect.push_back(t2 - t1);
    exchange.push_back(t3 - t2);
  }
  std::printf("client path without log lines and identity check (medians): mutex %.0f us, "
              "connect %.0f us, framed exchange %.0f us\n",
              Percentile(mutex, 0.5), Percentile(connect, 0.5), Percentile(exchange, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    std::printf("cannot open the service manager\n");
    return 1;
  }
  RemoveService(manager.get());
  const std::wstring exe = ExeDir() + L"\\pipe_server_double.exe";
  CopyFileW((FakesDir() + L"\\pipe_server_double.exe").c_str(), exe.c_str(), FALSE);
  const std::wstring commandLine = L"\"" + exe + L"\" --mode normal";
  {
    UniqueServiceHandle service(CreateServiceW(manager.get(), ipc::kServiceName, ipc::kServiceName,
                                               SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                               SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                               commandLine.c_str(), nullptr, nullptr, nullptr, nullptr,
                                               nullptr));
    if (!service || !StartServiceW(service.get(), 0, nullptr) || !WaitForState(service.get(), SERVICE_RUNNING)) {
      std::printf("cannot register and start the service double\n");
      RemoveService(manager.get());
      return 1;
    }
  }

  std::string error;
  for (int i = 0; i < 50; ++i) ipc::VpnIpcClient::Ping(&error);

  int failures = 0;
  std::vector<double> ping, status, bare, identity;
  for (int i = 0; i < count; ++i) {
    const double t0 = NowUs();
    const bool ok = ipc::VpnIpcClient::Ping(&error);
    ping.push_back(NowUs() - t0);
    failures += ok ? 0 : 1;
    if (!ok) std::printf("ping failed: %s\n", error.c_str());
  }
  for (int i = 0; i < count; ++i) {
    ipc::StatusPayload s;
    const double t0 = NowUs();
    const bool ok = ipc::VpnIpcClient::QueryStatus(&s, &error);
    status.push_back(NowUs() - t0);
    failures += ok ? 0 : 1;
    if (!ok) std::printf("status failed: %s\n", error.c_str());
  }
  for (int i = 0; i < count; ++i) {
    const double t0 = NowUs();
    const bool ok = BareCycle();
    bare.push_back(NowUs() - t0);
    failures += ok ? 0 : 1;
    if (!ok) std::printf("bare cycle failed\n");
  }
  for (int i = 0; i < count; ++i) {
    HANDLE h = ConnectBare(FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
    if (h == INVALID_HANDLE_VALUE) {
      ++failures;
      continue;
    }
    const double t0 = NowUs();
    const bool ok = ipc::PipeServerIsTrustedTunnelService(h);
    identity.push_back(NowUs() - t0);
    failures += ok ? 0 : 1;
    CloseHandle(h);
  }
  PrintClientPathBreakdown(count);
  RemoveService(manager.get());

  const double pingMedian = Percentile(ping, 0.5);
  const double bareMedian = Percentile(bare, 0.5);
  const double identityMedian = Percentile(identity, 0.5);
  std::printf("requests: %d of each, failed: %d\n", count, failures);
  std::printf("ping_rtt_median_us: %.0f\n", pingMedian);
  std::printf("ping_rtt_p99_us: %.0f\n", Percentile(ping, 0.99));
  std::printf("status_rtt_median_us: %.0f\n", Percentile(status, 0.5));
  std::printf("bare_rtt_median_us: %.0f\n", bareMedian);
  std::printf("identity_check_median_us: %.0f\n", identityMedian);
  std::printf("ipc_ratio_median: %.2f\n", bareMedian > 0 ? (pingMedian - identityMedian) / bareMedian : 0.0);
  // The whole request as the plugin pays for it, log lines and identity check included.
  std::printf("ipc_total_ratio_median: %.2f\n", bareMedian > 0 ? pingMedian / bareMedian : 0.0);
  return failures == 0 ? 0 : 2;
}
