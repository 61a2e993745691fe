// Nothing leaks in the service: 200 request cycles (ping, status, a start,
// a stop, a caller from outside the folder) leave the service process's
// handle and thread counts where they were after the first cycle. This test
// program lies in the service's folder, so it calls through VpnIpcClient
// itself; the foreign caller is a client copy in another folder.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>

#include "engine/config/ports.h"
#include "ipc/vpn_ipc_client.h"
#include "tests/fakes/netsim/api/sim_session.h"
#include "tests/service_support/sim_service.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;
namespace fs = std::filesystem;
namespace ipc = morvane::ipc;

namespace {

int ThreadCount(DWORD pid) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 t{};
  t.dwSize = sizeof(t);
  int n = 0;
  for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
    n += t.th32OwnerProcessID == pid ? 1 : 0;
  CloseHandle(snap);
  return n;
}

TEST(ServiceLeak, RequestCyclesLeaveHandlesAndThreadsAsAfterTheFirst) {
  ASSERT_TRUE(mt::PrepareServiceFolder(mt::ExeDir()));
  const fs::path foreign = mt::ExeDir() / "foreign";
  mt::CopyFileTo(mt::FakesDir() / mt::kServiceClientExe, foreign / mt::kServiceClientExe);
  std::error_code ec;
  fs::remove_all(mt::ExeDir() / "sim", ec);
  netsim::SimSession sim(mt::ExeDir() / "sim", mt::FakesDir());
  mt::SimService service(mt::ExeDir(), sim.StateFile());
  ASSERT_TRUE(service.registered());
  ASSERT_TRUE(service.StartAndWaitRunning());
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               service.ProcessId());
  ASSERT_TRUE(process);

  std::string error;
  // A proxy-mode session whose Xray ends at once: the engine stays in proxy
  // mode, so each later stop is a cheap one.
  const std::string proxyConfig =
      "{\"inbounds\":[{\"tag\":\"socks-in\",\"port\":" + std::to_string(morvane::FindFreeLoopbackPort()) +
      ",\"listen\":\"127.0.0.1\",\"protocol\":\"socks\"}],"
      "\"outbounds\":[{\"tag\":\"proxy\",\"protocol\":\"freedom\"}],\"fakeXray\":\"exit=1\"}";
  ASSERT_TRUE(ipc::VpnIpcClient::Start(proxyConfig, true, &error)) << error;
  ASSERT_TRUE(ipc::VpnIpcClient::Stop(&error)) << error;

  DWORD handlesAfterFirst = 0;
  int threadsAfterFirst = 0;
  const std::wstring foreignPing = L"\"" + (foreign / mt::kServiceClientExe).wstring() + L"\" --raw ping";
  for (int cycle = 1; cycle <= 200; ++cycle) {
    // The foreign caller runs beside this cycle's own requests.
    std::wstring line = foreignPing;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // Under a heavy load Wine now and then fails a process creation (1359):
    // a caller that never started asked nothing, and is started again.
    bool created = false;
    for (int attempt = 0; !created && attempt < 4; ++attempt) {
      if (attempt > 0) Sleep(100);
      created = CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &si, &pi) != FALSE;
    }
    ASSERT_TRUE(created) << cycle << ": err=" << GetLastError();
    ASSERT_TRUE(ipc::VpnIpcClient::Ping(&error)) << cycle << ": " << error;
    ipc::StatusPayload status;
    ASSERT_TRUE(ipc::VpnIpcClient::QueryStatus(&status, &error)) << cycle << ": " << error;
    EXPECT_FALSE(ipc::VpnIpcClient::Start("not a configuration", false, &error));
    ASSERT_TRUE(ipc::VpnIpcClient::Stop(&error)) << cycle << ": " << error;
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 1u) << cycle << ": the foreign caller got a reply";
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (cycle == 1) {
      ASSERT_TRUE(GetProcessHandleCount(process, &handlesAfterFirst));
      threadsAfterFirst = ThreadCount(service.ProcessId());
    }
  }
  DWORD handles = 0;
  ASSERT_TRUE(GetProcessHandleCount(process, &handles));
  const int threads = ThreadCount(service.ProcessId());
  std::printf("handles after the first cycle %lu, after 200: %lu; threads %d, %d\n", handlesAfterFirst,
              handles, threadsAfterFirst, threads);
  // A little room for handles that live longer than one request (pooled
  // transfer events, the kept log and service-manager handles).
  if (handlesAfterFirst == 0 && handles == 0) {
    std::printf("skipped: this Wine reports no handle count for another process\n");
  } else {
    EXPECT_LE(handles, handlesAfterFirst + 8);
  }
  EXPECT_LE(threads, threadsAfterFirst);
  CloseHandle(process);
  EXPECT_TRUE(service.StopAndWait());
}

}  // namespace
