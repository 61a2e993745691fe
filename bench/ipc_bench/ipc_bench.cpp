// Round trips of the client against the pipe-server double registered as
// "MorvaneTunnel", which keeps one pipe instance as the service does: pings
// through VpnIpcClient, each followed at once by the leanest correct bare
// cycle (open retried on a busy or missing pipe, one write, reads until the
// reply is whole), so that each ratio compares two neighbouring requests;
// then status requests, and the server identity check on its own (as a
// request makes it: the service process, once confirmed, is kept and needs no
// service-manager query). ipc_total_ratio_median is the median over the pairs
// of the whole ping, log lines and identity check included, over its bare
// neighbour.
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

// Opens the pipe the plain way: a server between two connections answers
// busy (or, while it has no instance, not found) for a moment, so the open is
// simply tried again.
HANDLE ConnectLean(DWORD flags) {
  const ULONGLONG end = GetTickCount64() + 5000;
  for (;;) {
    HANDLE h = CreateFileW(ipc::kPipeName, ipc::kPipeClientAccess, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    const DWORD err = GetLastError();
    if ((err != ERROR_PIPE_BUSY && err != ERROR_FILE_NOT_FOUND) || GetTickCount64() >= end) {
      return INVALID_HANDLE_VALUE;
    }
    Sleep(0);
  }
}

// One ping request written at once and its reply read with plain synchronous calls.
bool BareCycle() {
  HANDLE h = ConnectLean(0);
  if (h == INVALID_HANDLE_VALUE) return false;
  const unsigned char request[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  DWORD n = 0;
  bool ok = WriteFile(h, request, sizeof(request), &n, nullptr) && n == sizeof(request);
  unsigned char reply[64] = {};
  DWORD have = 0;
  DWORD whole = 4;  // the length word first, then the text it announces
  while (ok && have < whole) {
    ok = ReadFile(h, reply + have, sizeof(reply) - have, &n, nullptr) && n > 0;
    have += ok ? n : 0;
    if (ok && have >= 4) {
      whole = 4 + ipc::DecodeU32(reply);
      ok = whole <= sizeof(reply);
    }
  }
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
    HANDLE h = ConnectLean(FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
    const double t2 = NowUs();
    if (h != INVALID_HANDLE_VALUE) {
      const unsigned char request[8] = {4, 0, 0, 0, 0, 0, 0, 0};
      std::string reply;
      ipc::PipeWriteExact(h, request, sizeof(request), 5000) && ipc::PipeReadMessage(h, &reply, 5000);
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
  std::vector<double> ping, status, bare, identity, pairRatio;
  for (int i = 0; i < count; ++i) {
    double t0 = NowUs();
    const bool ok = ipc::VpnIpcClient::Ping(&error);
    const double pingUs = NowUs() - t0;
    if (!ok) std::printf("ping failed: %s\n", error.c_str());
    t0 = NowUs();
    const bool bareOk = BareCycle();
    const double bareUs = NowUs() - t0;
    if (!bareOk) std::printf("bare cycle failed\n");
    failures += (ok ? 0 : 1) + (bareOk ? 0 : 1);
    ping.push_back(pingUs);
    bare.push_back(bareUs);
    if (ok && bareOk && bareUs > 0) pairRatio.push_back(pingUs / bareUs);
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
    HANDLE h = ConnectLean(FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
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
  // Each pair's ping without the identity check, over its bare neighbour.
  std::vector<double> pairRatioNoIdentity;
  for (std::size_t i = 0; i < ping.size() && i < bare.size(); ++i) {
    if (bare[i] > 0) pairRatioNoIdentity.push_back((ping[i] - identityMedian) / bare[i]);
  }
  std::printf("requests: %d of each, failed: %d\n", count, failures);
  std::printf("ping_rtt_median_us: %.0f\n", pingMedian);
  std::printf("ping_rtt_p99_us: %.0f\n", Percentile(ping, 0.99));
  std::printf("status_rtt_median_us: %.0f\n", Percentile(status, 0.5));
  std::printf("bare_rtt_median_us: %.0f\n", bareMedian);
  std::printf("identity_check_median_us: %.0f\n", identityMedian);
  std::printf("ipc_ratio_median: %.2f\n", Percentile(pairRatioNoIdentity, 0.5));
  // The whole request as the plugin pays for it, log lines and identity check included.
  std::printf("ipc_total_ratio_median: %.2f\n", Percentile(pairRatio, 0.5));
  return failures == 0 ? 0 : 2;
}
