// The tunnel service test build installed in Wine's service manager: its
// status reports and log lines through a service run, and a VPN session
// asked for by a real client process in its folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "engine/net/route_record.h"
#include "engine/records/record_owner.h"
#include "ipc/service_handle.h"
#include "tests/fakes/netsim/sim_state.h"
#include "tests/fakes/netsim/wfp_sim.h"
#include "tests/service_live/live_fixture.h"

namespace live {
namespace {

using namespace std::chrono_literals;

TEST_F(ServiceLiveTest, ServiceRunReportsItsStatesAndLogsItsSteps) {
  mt::LogWatch log;
  // The states the service manager shows from the start on.
  std::vector<SERVICE_STATUS_PROCESS> seen;
  {
    morvane::ipc::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    morvane::ipc::UniqueServiceHandle svc(OpenServiceW(manager.get(), L"MorvaneTunnel", SERVICE_START));
    ASSERT_TRUE(svc && StartServiceW(svc.get(), 0, nullptr));
  }
  WaitFor(
      [&] {
        SERVICE_STATUS_PROCESS s = service_->Status();
        if (seen.empty() || seen.back().dwCurrentState != s.dwCurrentState) seen.push_back(s);
        return s.dwCurrentState == SERVICE_RUNNING;
      },
      20s);
  ASSERT_FALSE(seen.empty());
  const SERVICE_STATUS_PROCESS running = seen.back();
  ASSERT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(running.dwControlsAccepted, 0x101u);
  EXPECT_EQ(running.dwWaitHint, 0u);
  EXPECT_EQ(running.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  for (const SERVICE_STATUS_PROCESS& s : seen) {
    if (s.dwCurrentState != SERVICE_START_PENDING) continue;
    EXPECT_EQ(s.dwControlsAccepted, 0u);
    EXPECT_EQ(s.dwWaitHint, 3000u);
  }
  const bool sawPending = std::any_of(seen.begin(), seen.end(), [](const SERVICE_STATUS_PROCESS& s) {
    return s.dwCurrentState == SERVICE_START_PENDING;
  });
  if (!sawPending) std::printf("note: START_PENDING passed between two queries\n");

  // Pause, continue and interrogate change nothing.
  {
    morvane::ipc::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    morvane::ipc::UniqueServiceHandle svc(
        OpenServiceW(manager.get(), L"MorvaneTunnel", SERVICE_ALL_ACCESS));
    ASSERT_TRUE(svc);
    for (DWORD control : {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE, SERVICE_CONTROL_INTERROGATE}) {
      SERVICE_STATUS s{};
      ControlService(svc.get(), control, &s);
      EXPECT_EQ(service_->Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << control;
    }
  }
  EXPECT_EQ(RunClient(Program(), L"ping").line, "OK");

  ASSERT_TRUE(service_->StopAndWait());
  const SERVICE_STATUS_PROCESS stopped = service_->Status();
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 0u);
  ExpectInOrder(log,
                {"MorvaneTunnel service starting", "=== ", "dns-guard: purged stale filters/provider/sublayer (if present)",
                 "dns-guard: force-cleared orphaned SMHNR session keys", "IPC server command 1 received",
                 "IPC ping", "MorvaneTunnel: stopping tunnel", "Stop completed in ", "MorvaneTunnel: stopped"},
                "service run");
  EXPECT_FALSE(log.Contains("dns-leak: recovering orphaned physical DNS")) << "nothing to recover";
}

TEST_F(ServiceLiveTest, StartedByHandWithoutConsoleLogsTheDispatcherFailure) {
  mt::LogWatch log;
  mt::ProcessResult r = mt::RunProcess(L"\"" + (Program() / mt::kSimServiceExe).wstring() + L"\"", 20000);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  EXPECT_TRUE(WaitFor([&] { return log.Contains("StartServiceCtrlDispatcher failed: 1063"); }, 5s));
}

TEST_F(ServiceLiveTest, VpnSessionThroughThePipeLeavesTheMachineAsBefore) {
  ASSERT_TRUE(service_->StartAndWaitRunning());
  SetPolicyValues("absent", "0");
  const Snapshot before = Take();
  mt::LogWatch log;
  WriteSessionConfig();
  EXPECT_EQ(RunClient(Program(), L"ping").line, "OK");
  EXPECT_EQ(RunClient(Program(), L"status").line, "OK running=0 tunnel=0 up=0 down=0");
  // The process that starts the session stands for the user interface: it stays.
  LingeringClient ui(Program(), L"start \"" + ConfigFile() + L"\"");
  EXPECT_EQ(ui.Result(), "OK");
  ASSERT_TRUE(WaitTunnelReady()) << "the session never became ready";
  EXPECT_TRUE(log.Contains("Morvane tunnel ready (SOCKS + TUN path + DNS guard)"));
  EXPECT_TRUE(log.Contains("Xray started with a low-integrity token without privileges (pid "));
  // The probes went through the xray double: its totals reach the status reply.
  std::string status;
  EXPECT_TRUE(WaitFor(
      [&] {
        status = RunClient(Program(), L"status").line;
        return status.find(" up=0 ") == std::string::npos && status.find(" down=0") == std::string::npos;
      },
      15s))
      << status;
  EXPECT_FALSE(netsim::WfpSnapshot().empty());
  EXPECT_EQ(PolicyValues(), "1/1");
  // Every Xray the service ran (the configuration test, the session, the
  // statistics queries) had a restricted low-integrity token made from the
  // caller's own, the caller's environment and its own job.
  ExpectXrayStartsRestricted({"run", "-config", "api"}, ui.pid(), "VPN session");
  // The configuration file it runs is the caller's to read, and only to read.
  ExpectTempFilesReadableByTheCaller("vpn_config_", "VPN session");
  const std::vector<std::string> starts = mt::SplitLines(netsim::Read()["child_starts"]);
  EXPECT_NE(std::find(starts.begin(), starts.end(), "tun2socks.exe -device engine job"), starts.end());
  // Every child of the session ran in a job of its own, which ends it with the service.
  for (const std::string& line : starts)
    EXPECT_NE((line + " ").find(" job "), std::string::npos) << line;

  EXPECT_EQ(RunClient(Program(), L"stop").line, "OK");
  EXPECT_EQ(RunClient(Program(), L"status").line, "OK running=0 tunnel=0 up=0 down=0");
  ExpectInOrder(log,
                {"IPC server command 2 received", "IPC start (payload bytes=", "IPC start accepted",
                 "Morvane tunnel ready", "IPC server command 3 received", "IPC stop", "Stop completed in "},
                "session");
  EXPECT_FALSE(log.Contains("IPC server command 4 received")) << "status requests are not logged";
  ExpectAsBefore(before, "session stopped");
  ASSERT_TRUE(service_->StopAndWait());
  ExpectAsBefore(before, "service stopped");
}

// A caller whose token the service cannot take gets no session: nothing
// falls back to the service's own rights, and no Xray runs.
TEST_F(ServiceLiveTest, CallerRightsThatCannotBeTakenStartNoXray) {
  ASSERT_TRUE(service_->StartAndWaitRunning());
  sim_->Update([](netsim::Machine& m) { m.settings["token_fail"] = "open"; });
  WriteSessionConfig();
  const std::string reply = RunClient(Program(), L"start \"" + ConfigFile() + L"\"").line;
  sim_->Update([](netsim::Machine& m) { m.settings.erase("token_fail"); });
  // The client prints the reply "ERR:<text>" as "ERR <text>".
  EXPECT_EQ(reply,
            "ERR The service could not take the caller's rights for Xray: OpenProcessToken failed (err=5)");
  EXPECT_EQ(RunClient(Program(), L"status").line, "OK running=0 tunnel=0 up=0 down=0");
  for (const std::string& line : mt::SplitLines(netsim::Read()["child_starts"]))
    EXPECT_NE(line.rfind("xray.exe ", 0), 0u) << line;
  ASSERT_TRUE(service_->StopAndWait());
}

// The network settings of a session in a user's own process (here this
// test's: it names itself the records' holder, as an elevated application's
// connect does, and stands for that session with a bypass route and the
// tunnel's default route) are that session's. The service's start in either
// mode is refused before its first step and names the holder; it starts no
// child, and neither the refusals nor the service's stop change the
// session's routes or records.
TEST_F(ServiceLiveTest, AStartWhileAnInProcessSessionHoldsTheNetworkIsRefused) {
  ASSERT_TRUE(ClaimRecordOwnership());
  const AddedRoute bypass{"8.8.8.8", "255.255.255.255", "192.168.1.1"};
  ASSERT_TRUE(RecordRouteOnDisk(bypass));
  const netsim::Machine clean = sim_->Load();
  sim_->Update([](netsim::Machine& m) {
    m.routes.push_back(netsim::Route{4, "8.8.8.8", 32, "192.168.1.1", 12, 1, "static"});
    m.routes.push_back(netsim::Route{4, "0.0.0.0", 0, "10.0.85.1", 12, 1, "static"});
  });
  const std::string during = NetworkView(sim_->Load());
  const std::string owner = mt::ReadFileBytes(GetRecordOwnerPath());
  const std::string routes = mt::ReadFileBytes(GetRouteRecordPath());
  ASSERT_TRUE(service_->StartAndWaitRunning());
  const std::string held =
      "ERR Another session (process " + std::to_string(GetCurrentProcessId()) + ") holds the network settings; stop it first";
  for (bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "proxy mode" : "VPN mode");
    WriteSessionConfig();
    EXPECT_EQ(RunClient(Program(), L"start \"" + ConfigFile() + L"\"" + (proxy ? L" --proxy" : L"")).line, held);
    EXPECT_EQ(RunClient(Program(), L"status").line, "OK running=0 tunnel=0 up=0 down=0");
    EXPECT_EQ(NetworkView(sim_->Load()), during) << "the in-process session's network changed";
  }
  for (const std::string& line : mt::SplitLines(netsim::Read()["child_starts"])) ADD_FAILURE() << "started " << line;
  ASSERT_TRUE(service_->StopAndWait());
  EXPECT_EQ(NetworkView(sim_->Load()), during) << "the service's stop changed the in-process session's network";
  EXPECT_EQ(mt::ReadFileBytes(GetRecordOwnerPath()), owner);
  EXPECT_EQ(mt::ReadFileBytes(GetRouteRecordPath()), routes);
  // This test's "session" ends.
  sim_->Update([&](netsim::Machine& m) { m.routes = clean.routes; });
  DeleteFileW(GetRouteRecordPath().c_str());
  DeleteFileW(GetRecordOwnerPath().c_str());
}

}  // namespace
}  // namespace live
