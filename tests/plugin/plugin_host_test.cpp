// The plugin library driven through flutter_host.exe, which plays the Flutter
// engine: real channel messages in the standard codec, a top-level window
// with its message loop, the plugin's destructor at engine shutdown. The
// in-process engine runs against the simulated network and the doubles of
// xray.exe, tun2socks.exe and wintun.dll in the host's xray folder. No run
// may print a "fault" line.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/config/ports.h"
#include "tests/fakes/http_server/loopback_http_server.h"
#include "tests/fakes/netsim/api/sim_session.h"
#include "tests/fakes/netsim/net_model.h"
#include "tests/fakes/netsim/wfp_sim.h"
#include "tests/plugin/host_runner.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;
namespace fs = std::filesystem;

using namespace hostrun;

namespace {

class PluginHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::create_directories(XrayFolder());
    for (const char* f : {"xray.exe", "tun2socks.exe", "wintun.dll"}) {
      fs::remove(XrayFolder() / f);
      mt::CopyFileTo(mt::FakesDir() / f, XrayFolder() / f);
    }
    mt::WriteFileBytes(XrayFolder() / "geoip.dat", "geoip");
    mt::WriteFileBytes(XrayFolder() / "geosite.dat", "geosite");
    // A command double of an earlier run may still hold its folder: each run
    // takes a fresh one and clears the others as far as it can.
    std::error_code ec;
    for (fs::directory_iterator it(mt::ExeDir(), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory() && it->path().filename().u8string().rfind("sim", 0) == 0) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
      }
    sim_ = new netsim::SimSession(mt::ExeDir() / ("sim" + std::to_string(GetCurrentProcessId())), mt::FakesDir());
    server_ = new mt::LoopbackHttpServer(204);
    ASSERT_TRUE(server_->ok());
    SetEnvironmentVariableW(L"MORVANE_TEST_PROBE_URL", mt::Widen(server_->Url("/generate_204")).c_str());
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete sim_;
    sim_ = nullptr;
  }

  static netsim::SimSession* sim_;
  static mt::LoopbackHttpServer* server_;
};

netsim::SimSession* PluginHostTest::sim_ = nullptr;
mt::LoopbackHttpServer* PluginHostTest::server_ = nullptr;

// One VPN-mode session through the channel, from the first listen to the
// stop: connecting, ticks about once a second with growing connected time and
// the double's traffic, the tunnel state, delays and version on the way, a
// restart that keeps the connected time, and a machine as before at the end.
TEST_F(PluginHostTest, VpnSessionInProcess) {
  std::string before = NetworkView(sim_->Load());
  uint16_t port = morvane::FindFreeLoopbackPort();
  std::string config = SessionConfig(port);
  std::string url = server_->Url("/generate_204");
  mt::LogWatch log;
  HostRun run = RunHost("listen\n"
                    "call startVless " + StartArgs(config, false) + "\n"
                    "wait-reply startVless 30000\n"
                    "wait-event CONNECTED 60000\n"
                    "wait-event CONNECTED 5000\n"
                    "wait-event CONNECTED 5000\n"
                    "call getVpnTunnelState\n"
                    "call getConnectedServerDelay {\"url\":" + Quote(url) + "}\n"
                    "wait-reply getConnectedServerDelay 20000\n"
                    "call getServerDelay {\"config\":" + Quote(ProxyConfig(port)) + ",\"url\":" + Quote(url) + "}\n"
                    "wait-reply getServerDelay 20000\n"
                    "call getCoreVersion\n"
                    "call restartVless " + StartArgs(config, false) + "\n"
                    "wait-reply restartVless 60000\n"
                    "wait-event CONNECTED 60000\n"
                    "wait-event CONNECTED 5000\n"
                    "call stopVless\n"
                    "wait-reply stopVless 60000\n"
                    "quit\n");
  ExpectClean(run);
  EXPECT_EQ(run.Reply("listen"), "success null");
  EXPECT_EQ(run.Reply("startVless"), "success false");
  EXPECT_EQ(run.Reply("getVpnTunnelState"), "success {\"adapterPresent\":true,\"running\":true,\"tunnelReady\":true}");
  EXPECT_EQ(run.Reply("restartVless"), "success false");
  EXPECT_EQ(run.Reply("stopVless"), "success false");
  std::string delay = run.Reply("getConnectedServerDelay");
  ASSERT_EQ(delay.rfind("success ", 0), 0u) << delay;
  EXPECT_GT(std::stoi(delay.substr(8)), 0) << delay;
  delay = run.Reply("getServerDelay");
  ASSERT_EQ(delay.rfind("success ", 0), 0u) << delay;
  EXPECT_GT(std::stoi(delay.substr(8)), 0) << delay;
  EXPECT_EQ(run.Reply("getCoreVersion").rfind("success \"", 0), 0u) << run.Reply("getCoreVersion");

  std::vector<std::vector<std::string>> events = run.Events();
  ASSERT_GE(events.size(), 6u) << run.output;
  EXPECT_EQ(events[0], (std::vector<std::string>{"0", "0", "0", "0", "0", "DISCONNECTED"})) << "initial list";
  EXPECT_EQ(events[1], (std::vector<std::string>{"0", "0", "0", "0", "0", "CONNECTING"}));
  EXPECT_EQ(events.back(), (std::vector<std::string>{"0", "0", "0", "0", "0", "DISCONNECTED"}));
  // Ticks of the first session (up to the restart's connecting list after
  // the first connected one): connected seconds never go down, totals come
  // from the double, and each speed is the difference of two totals.
  long long lastSeconds = 0, lastUp = 0, maxSeconds = 0;
  bool traffic = false, connected = false;
  size_t i = 2;
  for (; i < events.size() && !(connected && events[i][5] == "CONNECTING"); ++i) {
    const auto& e = events[i];
    ASSERT_EQ(e.size(), 6u);
    long long seconds = std::stoll(e[0]), up = std::stoll(e[3]);
    EXPECT_GE(seconds, lastSeconds);
    if (e[5] == "CONNECTED") {
      connected = true;
      EXPECT_EQ(std::stoll(e[1]), up - lastUp);
    }
    if (up > 0 && std::stoll(e[4]) > 0) traffic = true;
    lastSeconds = seconds;
    lastUp = up;
    maxSeconds = std::max(maxSeconds, seconds);
  }
  EXPECT_TRUE(traffic) << "no traffic totals in the ticks";
  EXPECT_GE(maxSeconds, 2);
  // After the restart the connected time goes on from where it was.
  ASSERT_LT(i, events.size());
  bool resumed = false;
  for (++i; i < events.size(); ++i)
    if (events[i][5] == "CONNECTED" && std::stoll(events[i][0]) >= maxSeconds) resumed = true;
  EXPECT_TRUE(resumed) << "connected time restarted from 0 after restartVless";

  EXPECT_TRUE(log.Contains("[plugin] Plugin initialized"));
  EXPECT_TRUE(log.Contains("probe: session socks port = " + std::to_string(port)));
  EXPECT_TRUE(log.Contains("[plugin] UpdateStatus: state=CONNECTED"));
  EXPECT_EQ(NetworkView(sim_->Load()), before) << "simulated network changed";
  EXPECT_TRUE(netsim::WfpSnapshot().empty());
}

// Proxy mode through the channel, and every short method on the way: the
// argument checks in their order, names that differ in letter case, the
// answers of an idle, elevated plugin.
TEST_F(PluginHostTest, ProxySessionAndTheShortMethods) {
  uint16_t port = morvane::FindFreeLoopbackPort();
  std::string url = server_->Url("/generate_204");
  HostRun run = RunHost("listen\n"
                    "call initializeVless\n"
                    "call initializeVless {}\n"
                    "call startVless {\"config\":\"{}\"}\n"
                    "call startVless {\"remark\":1,\"config\":\"{}\"}\n"
                    "call restartVless {\"remark\":\"r\"}\n"
                    "call restartVless {\"remark\":\"r\",\"config\":5}\n"
                    "call getServerDelay {\"config\":\"{}\"}\n"
                    "call getServerDelay {\"config\":\"{}\",\"url\":5}\n"
                    "call getConnectedServerDelay {}\n"
                    "call getConnectedServerDelay {\"url\":1}\n"
                    "call StartVless {}\n"
                    "call stopvless\n"
                    "call isProcessElevated\n"
                    "call requestPermission\n"
                    "call requestElevationRestart\n"
                    "call getPhysicalUplinkFingerprint\n"
                    "call getVpnTunnelState\n"
                    "call getConnectedServerDelay {\"url\":" + Quote(url) + "}\n"
                    "wait-reply getConnectedServerDelay 20000\n"
                    "call startVless " + StartArgs(ProxyConfig(port), true) + "\n"
                    "wait-reply startVless 30000\n"
                    "wait-event CONNECTED 30000\n"
                    "wait-event CONNECTED 5000\n"
                    "call getVpnTunnelState\n"
                    "call stopVless\n"
                    "wait-reply stopVless 30000\n"
                    "quit\n");
  ExpectClean(run);
  EXPECT_EQ(run.Replies("initializeVless"),
            (std::vector<std::string>{"error INVALID_ARGUMENTS Invalid arguments for initializeVless", "success false"}));
  EXPECT_EQ(run.Replies("startVless"),
            (std::vector<std::string>{"error INVALID_ARGUMENTS Missing remark or config",
                                      "error INVALID_ARGUMENTS remark/config must be strings for startVless",
                                      "success false"}));
  EXPECT_EQ(run.Replies("restartVless"),
            (std::vector<std::string>{"error INVALID_ARGUMENTS Missing remark or config",
                                      "error INVALID_ARGUMENTS config must be a string for restartVless"}));
  EXPECT_EQ(run.Replies("getServerDelay"),
            (std::vector<std::string>{"error INVALID_ARGUMENTS Invalid arguments for getServerDelay",
                                      "error INVALID_ARGUMENTS config/url must be strings for getServerDelay"}));
  EXPECT_EQ(run.Replies("getConnectedServerDelay"),
            (std::vector<std::string>{"error INVALID_ARGUMENTS Invalid arguments for getConnectedServerDelay",
                                      "error INVALID_ARGUMENTS url must be a string for getConnectedServerDelay",
                                      "success -1"}));
  EXPECT_EQ(run.Reply("StartVless"), "notimplemented");
  EXPECT_EQ(run.Reply("stopvless"), "notimplemented");
  EXPECT_EQ(run.Reply("isProcessElevated"), "success true");
  EXPECT_EQ(run.Reply("requestPermission"), "success true");
  EXPECT_EQ(run.Reply("requestElevationRestart"), "success true");
  EXPECT_TRUE(run.Starting("posted-quit").empty()) << "an elevated process relaunched itself";
  EXPECT_EQ(run.Reply("getPhysicalUplinkFingerprint").rfind("success \"", 0), 0u);
  EXPECT_EQ(run.Replies("getVpnTunnelState"),
            (std::vector<std::string>{"success {\"adapterPresent\":true,\"running\":false,\"tunnelReady\":false}",
                                      "success {\"adapterPresent\":false,\"running\":true,\"tunnelReady\":true}"}));
  EXPECT_EQ(run.Reply("stopVless"), "success false");
  std::vector<std::vector<std::string>> events = run.Events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[1][5], "CONNECTING");
  EXPECT_EQ(events.back(), (std::vector<std::string>{"0", "0", "0", "0", "0", "DISCONNECTED"}));
}

// With the workers pausing after their start request: a connect that fails
// while the start worker is still on its way must still end the session
// view (it used to show CONNECTING for ever); a stop that arrives while a
// start connects makes that start answer "ABORTED".
TEST_F(PluginHostTest, StartsOvertakenByTheirEndOrByAStop) {
  std::string failing = SessionConfig(morvane::FindFreeLoopbackPort(), "test-exit=1");
  std::string good = SessionConfig(morvane::FindFreeLoopbackPort());
  HostRun run = RunHost("listen\n"
                    "call startVless " + StartArgs(failing, false) + "\n"
                    "wait-reply startVless 60000\n"
                    "sleep 3500\n"
                    "call getVpnTunnelState\n"
                    "call startVless " + StartArgs(good, false) + "\n"
                    "sleep 500\n"
                    "call stopVless\n"
                    "wait-reply stopVless 60000\n"
                    "wait-reply startVless 60000\n"
                    "quit\n",
                    {{L"MORVANE_TEST_PAUSE_AFTER_START_MS", L"3000"}});
  ExpectClean(run);
  EXPECT_EQ(run.Replies("startVless"),
            (std::vector<std::string>{"success false", "error ABORTED VPN start cancelled"}));
  EXPECT_EQ(run.Reply("getVpnTunnelState"), "success {\"adapterPresent\":true,\"running\":false,\"tunnelReady\":false}");
  // The first session's events end with the disconnected list, before the
  // second start's connecting list.
  std::vector<std::string> outcomes = run.Outcomes();
  auto state = std::find(outcomes.begin(), outcomes.end(), "reply getVpnTunnelState success "
                                                            "{\"adapterPresent\":true,\"running\":false,\"tunnelReady\":false}");
  ASSERT_NE(state, outcomes.end());
  std::string lastEvent;
  for (auto it = outcomes.begin(); it != state; ++it)
    if (it->rfind("event ", 0) == 0) lastEvent = *it;
  EXPECT_EQ(lastEvent, "event [\"0\",\"0\",\"0\",\"0\",\"0\",\"DISCONNECTED\"]");
  EXPECT_EQ(run.Reply("stopVless"), "success false");
  std::vector<std::vector<std::string>> events = run.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()[5], "DISCONNECTED");
}

// Start, stop and restart dispatched close together end as the last call
// asked, whichever worker gets going first.
TEST_F(PluginHostTest, StartThenStopEndsStopped) {
  ExpectStartThenStopEndsStopped({}, [] { return NetworkView(sim_->Load()); });
}

TEST_F(PluginHostTest, StopThenStartEndsStarted) {
  ExpectStopThenStartEndsStarted({}, [] { return NetworkView(sim_->Load()); });
}

TEST_F(PluginHostTest, RestartOverAStartKeepsItsSession) {
  ExpectRestartOverAStartKeepsItsSession({}, [] { return NetworkView(sim_->Load()); });
}

// Without elevation and without the service: starts and restarts are
// refused, a stop is not, and the elevated relaunch runs the host again with
// "--elevated" and ends this instance's message loop.
TEST_F(PluginHostTest, UnelevatedProcessWithoutTheService) {
  fs::path marker = mt::ExeDir() / "elevated_relaunch.txt";
  fs::remove(marker);
  std::string good = SessionConfig(morvane::FindFreeLoopbackPort());
  HostRun run = RunHost("call isProcessElevated\n"
                    "call requestPermission\n"
                    "call startVless " + StartArgs(good, false) + "\n"
                    "wait-reply startVless 30000\n"
                    "call restartVless " + StartArgs(good, false) + "\n"
                    "wait-reply restartVless 60000\n"
                    "call stopVless\n"
                    "wait-reply stopVless 60000\n"
                    "call requestElevationRestart\n"
                    "sleep 5000\n"
                    "call initializeVless {}\n"
                    "quit\n",
                    {{L"MORVANE_TEST_UNELEVATED", L"1"}});
  ExpectClean(run);
  const std::string denied =
      "error ELEVATION_REQUIRED Administrator permission is required to create the VPN tunnel. Approve the UAC "
      "prompt when Morvane asks for elevation.";
  EXPECT_EQ(run.Reply("isProcessElevated"), "success false");
  EXPECT_EQ(run.Reply("requestPermission"), "success false");
  EXPECT_EQ(run.Reply("startVless"), denied);
  EXPECT_EQ(run.Reply("restartVless"), denied);
  EXPECT_EQ(run.Reply("stopVless"), "success false");
  EXPECT_EQ(run.Reply("requestElevationRestart"), "success true");
  EXPECT_FALSE(run.Starting("posted-quit").empty()) << run.output;
  EXPECT_TRUE(run.Replies("initializeVless").empty()) << "the script went on after the posted quit";
  bool relaunched = false;
  for (int i = 0; i < 100 && !relaunched; ++i) {
    relaunched = fs::exists(marker) && mt::ReadFileBytes(marker).find("--elevated") != std::string::npos;
    if (!relaunched) Sleep(100);
  }
  EXPECT_TRUE(relaunched) << "no relaunch with --elevated";
}

// Engine shutdown while a start is on its way (its worker comes back long
// after the plugin is gone): the start's answer is dropped, never sent to the
// destroyed engine, the session it made is stopped, and the library's
// exit-time objects stop nothing under the loader lock.
TEST_F(PluginHostTest, DestroyWhileAStartRuns) {
  std::string before = NetworkView(sim_->Load());
  std::string good = SessionConfig(morvane::FindFreeLoopbackPort());
  HostRun run = RunHost("listen\n"
                    "call startVless " + StartArgs(good, false) + "\n"
                    "sleep 300\n"
                    "destroy\n"
                    "sleep 12000\n"
                    "quit\n",
                    {{L"MORVANE_TEST_PAUSE_AFTER_START_MS", L"8000"}});
  ExpectClean(run);
  EXPECT_FALSE(run.Starting("dropped startVless").empty()) << run.output;
  EXPECT_TRUE(run.Replies("startVless").empty());
  for (const std::string& line : run.After("exit"))
    EXPECT_EQ(line.find("Cleaning up network configuration"), std::string::npos)
        << "a session stop ran at library unload: " << line;
  EXPECT_EQ(NetworkView(sim_->Load()), before) << "simulated network changed";
}

// An exception in a worker ends neither the worker's call nor the process.
TEST_F(PluginHostTest, ExceptionInAWorkerAnswersTheCall) {
  HostRun run = RunHost("call startVless " + StartArgs(SessionConfig(morvane::FindFreeLoopbackPort()), false) + "\n"
                    "wait-reply startVless 10000\n"
                    "call initializeVless {}\n"
                    "quit\n",
                    {{L"MORVANE_TEST_THROW_IN_START", L"1"}});
  ExpectClean(run);
  EXPECT_EQ(run.Reply("startVless"), "error INTERNAL_ERROR injected start worker fault");
  EXPECT_EQ(run.Reply("initializeVless"), "success false");
}

// A registrar without a view: logged, and the message and delegate are
// still registered; the synchronous methods answer as usual.
TEST_F(PluginHostTest, RegistrarWithoutAView) {
  mt::LogWatch log;
  HostRun run = RunHost("call initializeVless {}\nquit\n", {}, L" --no-view");
  ExpectClean(run);
  EXPECT_EQ(run.Reply("initializeVless"), "success false");
  EXPECT_TRUE(log.Contains("[plugin] Warning: GetView returned null"));
  EXPECT_TRUE(log.Contains("[plugin] Window message ID registered: "));
  EXPECT_TRUE(log.Contains("[plugin] Window proc delegate registered successfully"));
}

// The shipped library exports both registration overloads.
TEST_F(PluginHostTest, ShippedLibraryExportsBothEntries) {
  HMODULE lib = LoadLibraryW((mt::ExeDir() / "shipped" / "morvane_vless_windows_plugin.dll").wstring().c_str());
  ASSERT_NE(lib, nullptr) << GetLastError();
  EXPECT_NE(GetProcAddress(lib, "_Z39FlutterVlessPluginRegisterWithRegistrarP29FlutterDesktopPluginRegistrar"),
            nullptr);
  EXPECT_NE(GetProcAddress(lib, "_Z39FlutterVlessPluginRegisterWithRegistrarPN7flutter15PluginRegistrarE"), nullptr);
  FreeLibrary(lib);
}

}  // namespace
