// The plugin's service path: the tunnel service's test build installed in
// Wine's service manager from the host's folder, the host running unelevated
// (so that nothing could run in its own process). Sessions go through the
// pipe, the status ticks come from the service's status replies, failed
// status requests end the session view, and a host that dies leaves its
// session to the service's owner watch. A session that runs in the host's
// own process keeps its way when the service is installed meanwhile.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/config/api_ports.h"
#include "engine/config/ports.h"
#include "engine/records/record_owner.h"
#include "tests/fakes/http_server/loopback_http_server.h"
#include "tests/fakes/netsim/api/sim_session.h"
#include "tests/fakes/netsim/wfp_sim.h"
#include "tests/plugin/host_runner.h"
#include "tests/service_support/sim_service.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;
namespace fs = std::filesystem;
using namespace hostrun;

namespace {

const std::map<std::wstring, std::wstring> kUnelevated{{L"MORVANE_TEST_UNELEVATED", L"1"}};

bool WaitFor(const std::function<bool()>& condition, int ms) {
  for (int waited = 0;; waited += 200) {
    if (condition()) return true;
    if (waited >= ms) return false;
    Sleep(200);
  }
}

class PluginServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mt::RemoveTunnelServiceIfAny();
    std::error_code ec;
    for (fs::directory_iterator it(mt::ExeDir(), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory() && it->path().filename().u8string().rfind("sim", 0) == 0) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
      }
    ASSERT_TRUE(mt::PrepareServiceFolder(mt::ExeDir()));
    sim_ = new netsim::SimSession(mt::ExeDir() / ("sim" + std::to_string(GetCurrentProcessId())), mt::FakesDir());
    server_ = new mt::LoopbackHttpServer(204);
    ASSERT_TRUE(server_->ok());
    fs::create_directories(mt::ExeDir() / "svc_tmp");
    sim_->Update([](netsim::Machine& m) {
      m.settings["probe_url"] = server_->Url("/generate_204");
      m.settings["service_temp"] = (mt::ExeDir() / "svc_tmp").u8string();
    });
    SetEnvironmentVariableW(L"MORVANE_TEST_PROBE_URL", mt::Widen(server_->Url("/generate_204")).c_str());
    service_ = new mt::SimService(mt::ExeDir(), sim_->StateFile());
    ASSERT_TRUE(service_->registered());
  }

  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    delete server_;
    server_ = nullptr;
    delete sim_;
    sim_ = nullptr;
  }

  void TearDown() override {
    // Whatever a case left running ends with the service.
    if (service_) service_->StopAndWait();
  }

  static std::string Before() { return NetworkView(sim_->Load()); }

  static netsim::SimSession* sim_;
  static mt::LoopbackHttpServer* server_;
  static mt::SimService* service_;
};

netsim::SimSession* PluginServiceTest::sim_ = nullptr;
mt::LoopbackHttpServer* PluginServiceTest::server_ = nullptr;
mt::SimService* PluginServiceTest::service_ = nullptr;

TEST_F(PluginServiceTest, SessionThroughThePipe) {
  std::string before = Before();
  const fs::path record = mt::ExeDir() / "xray" / "xray_record.txt";
  std::error_code ec;
  fs::remove(record, ec);
  uint16_t port = morvane::FindFreeLoopbackPort();
  std::string url = server_->Url("/generate_204");
  mt::LogWatch log;
  HostRun run = RunHost("listen\n"
                        "call requestPermission\n"
                        "call getVpnTunnelState\n"
                        "call startVless " + StartArgs(SessionConfig(port), false) + "\n"
                        "wait-reply startVless 90000\n"
                        "wait-event CONNECTED 90000\n"
                        "wait-event CONNECTED 8000\n"
                        "call getVpnTunnelState\n"
                        "call getConnectedServerDelay {\"url\":" + Quote(url) + "}\n"
                        "wait-reply getConnectedServerDelay 30000\n"
                        "call stopVless\n"
                        "wait-reply stopVless 60000\n"
                        "quit\n",
                        kUnelevated);
  ExpectClean(run);
  EXPECT_EQ(run.Reply("requestPermission"), "success true");
  EXPECT_EQ(run.Replies("getVpnTunnelState"),
            (std::vector<std::string>{"success {\"adapterPresent\":false,\"running\":false,\"tunnelReady\":false}",
                                      "success {\"adapterPresent\":true,\"running\":true,\"tunnelReady\":true}"}));
  EXPECT_EQ(run.Reply("startVless"), "success false");
  EXPECT_EQ(run.Reply("stopVless"), "success false");
  std::string delay = run.Reply("getConnectedServerDelay");
  ASSERT_EQ(delay.rfind("success ", 0), 0u) << delay;
  EXPECT_GT(std::stoi(delay.substr(8)), 0) << delay;
  bool traffic = false;
  for (const auto& e : run.Events())
    if (e.size() == 6 && e[5] == "CONNECTED" && std::stoll(e[3]) > 0 && std::stoll(e[4]) > 0) traffic = true;
  EXPECT_TRUE(traffic) << "no traffic totals from the service's status replies";
  ASSERT_FALSE(run.Events().empty());
  EXPECT_EQ(run.Events().back()[5], "DISCONNECTED");
  EXPECT_TRUE(log.Contains("probe: session socks port = " + std::to_string(port)));
  // The test build of the service took this test's own API port from the
  // simulation's registry key, not the shipped one.
  const std::vector<uint16_t> asked = mt::StatisticsPortsAsked(record);
  EXPECT_FALSE(asked.empty());
  EXPECT_EQ(std::count(asked.begin(), asked.end(), morvane::DefaultApiPorts().vpn),
            static_cast<std::ptrdiff_t>(asked.size()));
  EXPECT_TRUE(WaitFor([&] { return NetworkView(sim_->Load()) == before; }, 30000)) << "simulated network changed";
}

// Start, stop and restart dispatched close together end as the last call
// asked, through the pipe as in process.
TEST_F(PluginServiceTest, StartThenStopEndsStopped) {
  ExpectStartThenStopEndsStopped(kUnelevated, [] { return NetworkView(sim_->Load()); });
}

TEST_F(PluginServiceTest, StopThenStartEndsStarted) {
  ExpectStopThenStartEndsStarted(kUnelevated, [] { return NetworkView(sim_->Load()); });
}

TEST_F(PluginServiceTest, RestartOverAStartKeepsItsSession) {
  ExpectRestartOverAStartKeepsItsSession(kUnelevated, [] { return NetworkView(sim_->Load()); });
}

// The client's named mutex held by someone else: every status request fails
// after its wait while the service runs; the third ends the session view.
TEST_F(PluginServiceTest, ThreeFailedStatusRequestsEndTheSessionView) {
  // Under Wine the test process gets the client mutex (it opens the existing
  // object and its wait succeeds), yet the host's status requests still get
  // theirs and succeed: the failures cannot be caused this way here.
  GTEST_SKIP() << "a held client mutex does not make the host's status requests fail under Wine";
  mt::LogWatch log;
  RunningHost host("listen\n"
                   "call startVless " + StartArgs(SessionConfig(morvane::FindFreeLoopbackPort()), false) + "\n"
                   "wait-reply startVless 90000\n"
                   "wait-event CONNECTED 90000\n"
                   "wait-event DISCONNECTED 60000\n"
                   "call stopVless\n"
                   "wait-reply stopVless 60000\n"
                   "quit\n",
                   kUnelevated);
  ASSERT_TRUE(host.WaitForOutput("\"CONNECTED\"] thread", 120000)) << host.Output();
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\Morvane_IpcClient");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "not the host's client mutex";
  ASSERT_EQ(WaitForSingleObject(mutex, 20000), WAIT_OBJECT_0);
  bool ended = host.WaitForOutput("\"DISCONNECTED\"] thread", 40000);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  EXPECT_TRUE(ended) << host.Output();
  HostRun run = host.Wait(120000);
  ExpectClean(run);
  EXPECT_TRUE(log.Contains("[plugin] UpdateStatus: IPC status failed repeatedly"));
  EXPECT_EQ(run.Reply("stopVless"), "success false");
}

// The service installed while a session runs in the host's own process (an
// elevated host that found no service at its start): the session keeps its
// way. Its ticks still read the engine, so the view stays CONNECTED, and its
// stop ends it in process, leaving the machine as before while the host
// still runs.
TEST_F(PluginServiceTest, ServiceInstalledDuringASessionInProcess) {
  delete service_;
  service_ = nullptr;
  mt::RemoveTunnelServiceIfAny();
  const fs::path installed = mt::ExeDir() / "service_installed.flag";
  const fs::path checked = mt::ExeDir() / "machine_checked.flag";
  std::error_code ec;
  fs::remove(installed, ec);
  fs::remove(checked, ec);
  std::string before = Before();
  mt::LogWatch log;
  RunningHost host("listen\n"
                   "call startVless " + StartArgs(SessionConfig(morvane::FindFreeLoopbackPort()), false) + "\n"
                   "wait-reply startVless 60000\n"
                   "wait-event CONNECTED 60000\n"
                   "wait-file 120000 service_installed.flag\n"
                   "sleep 3000\n"
                   "wait-event CONNECTED 10000\n"
                   "call getVpnTunnelState\n"
                   "call stopVless\n"
                   "wait-reply stopVless 60000\n"
                   "wait-file 120000 machine_checked.flag\n"
                   "quit\n");
  bool connected = host.WaitForOutput("\"CONNECTED\"] thread", 120000);
  EXPECT_NE(NetworkView(sim_->Load()), before) << "the session changed nothing";
  service_ = new mt::SimService(mt::ExeDir(), sim_->StateFile());
  bool registered = service_->registered();
  mt::WriteFileBytes(installed, "");
  bool stopped = connected && registered && host.WaitForOutput("reply stopVless", 120000);
  // Read before the host ends: its destructor would stop the session anyway.
  bool asBefore = stopped && WaitFor([&] { return NetworkView(sim_->Load()) == before; }, 30000);
  int programs = SessionProgramsRunning();
  mt::WriteFileBytes(checked, "");
  HostRun run = host.Wait(120000);
  ASSERT_TRUE(connected) << run.output;
  ASSERT_TRUE(registered);
  ExpectClean(run);
  EXPECT_TRUE(asBefore) << "the stop left the session in process running";
  EXPECT_EQ(programs, 0) << "xray.exe or tun2socks.exe ran on after the stop";
  EXPECT_EQ(run.Reply("startVless"), "success false");
  EXPECT_EQ(run.Reply("getVpnTunnelState"),
            "success {\"adapterPresent\":true,\"running\":true,\"tunnelReady\":true}");
  EXPECT_EQ(run.Reply("stopVless"), "success false");
  // The listen's first list and the stop's, nothing between.
  std::vector<std::vector<std::string>> events = run.Events();
  ASSERT_GE(events.size(), 3u) << run.output;
  int ends = 0;
  for (const auto& e : events) ends += e[5] == "DISCONNECTED" ? 1 : 0;
  EXPECT_EQ(ends, 2) << run.output;
  EXPECT_EQ(events.back()[5], "DISCONNECTED");
  EXPECT_FALSE(log.Contains("[plugin] UpdateStatus: tunnel service not running")) << run.output;
}

// The host dies while the service runs its session: the owner watch stops it.
TEST_F(PluginServiceTest, OwnerWatchEndsTheSessionOfADeadHost) {
  std::string before = Before();
  RunningHost host("listen\n"
                   "call startVless " + StartArgs(SessionConfig(morvane::FindFreeLoopbackPort()), false) + "\n"
                   "wait-reply startVless 90000\n"
                   "wait-event CONNECTED 90000\n"
                   "sleep 120000\n"
                   "quit\n",
                   kUnelevated);
  ASSERT_TRUE(host.WaitForOutput("\"CONNECTED\"] thread", 120000)) << host.Output();
  EXPECT_NE(NetworkView(sim_->Load()), before) << "the session changed nothing";
  host.Kill();
  EXPECT_TRUE(WaitFor([&] { return NetworkView(sim_->Load()) == before; }, 45000))
      << "the service kept the dead host's session";
  EXPECT_EQ(service_->Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
}

// The service's refusal reaches the caller as a start failure with its
// text: while another process (here this test, named as the records'
// holder) holds the network settings, the start through the pipe answers
// START_FAILED with the holder's process id, and nothing is changed.
TEST_F(PluginServiceTest, AStartRefusedByTheServiceAnswersStartFailed) {
  const std::string before = Before();
  ASSERT_TRUE(ClaimRecordOwnership());
  HostRun run = RunHost("call startVless " + StartArgs(SessionConfig(morvane::FindFreeLoopbackPort()), false) + "\n"
                        "wait-reply startVless 90000\n"
                        "quit\n",
                        kUnelevated);
  ExpectClean(run);
  EXPECT_EQ(run.Reply("startVless"), "error START_FAILED Another session (process " +
                                          std::to_string(GetCurrentProcessId()) +
                                          ") holds the network settings; stop it first");
  EXPECT_EQ(NetworkView(sim_->Load()), before);
  service_->StopAndWait();
  DeleteFileW(GetRecordOwnerPath().c_str());
}

}  // namespace
