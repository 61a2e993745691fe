// The plugin library driven through flutter_host.exe, which plays the Flutter
// engine: real channel messages in the standard codec, a top-level window
// with its message loop, the plugin's destructor at engine shutdown. The
// in-process engine runs against the simulated network and the doubles of
// xray.exe, tun2socks.exe and wintun.dll in the host's xray folder. No run
// may print a "fault" line.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/config/api_ports.h"
#include "engine/config/ports.h"
#include "engine/leak/dns_backup.h"
#include "engine/records/record_owner.h"
#include "engine/leak/smhnr_policy.h"
#include "engine/net/route_record.h"
#include "engine/proxy/system_proxy.h"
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
int EndProcessesUnder(const fs::path& folder);
mt::LoopbackHttpServer* PluginHostTest::server_ = nullptr;

// One VPN-mode session through the channel, from the first listen to the
// stop: connecting, ticks about once a second (over 10 s connected, at least
// six, their connected seconds keeping to the clock) with the double's traffic, the tunnel state, delays and version on the way, a
// restart that keeps the connected time, and a machine as before at the end.
TEST_F(PluginHostTest, VpnSessionInProcess) {
  std::string before = NetworkView(sim_->Load());
  fs::remove(XrayFolder() / "xray_record.txt");
  uint16_t port = morvane::FindFreeLoopbackPort();
  std::string config = SessionConfig(port);
  std::string url = server_->Url("/generate_204");
  mt::LogWatch log;
  HostRun run = RunHost("listen\n"
                    "call startVless " + StartArgs(config, false) + "\n"
                    "wait-reply startVless 30000\n"
                    "wait-event CONNECTED 60000\n"
                    "sleep 10000\n"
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
  // The plugin's sessions asked their statistics on the test's own API port
  // (the test build of the plugin reads it from the environment).
  const std::vector<uint16_t> asked = mt::StatisticsPortsAsked(XrayFolder() / "xray_record.txt");
  EXPECT_FALSE(asked.empty());
  EXPECT_EQ(std::count(asked.begin(), asked.end(), morvane::DefaultApiPorts().vpn),
            static_cast<std::ptrdiff_t>(asked.size()));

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
  // The first 10 s connected, by the host's clock: the tick is about a
  // second, and the connected seconds move with the clock.
  std::vector<long long> at = run.EventTimes();
  ASSERT_EQ(at.size(), events.size());
  size_t first = 2;
  while (first < i && events[first][5] != "CONNECTED") ++first;
  ASSERT_LT(first, i) << run.output;
  int ticks = 0;
  for (size_t k = first + 1; k < i && at[k] <= at[first] + 10000; ++k) {
    if (events[k][5] != "CONNECTED") continue;
    ++ticks;
    long long seconds = std::stoll(events[k][0]) - std::stoll(events[first][0]);
    EXPECT_LE(std::llabs(seconds * 1000 - (at[k] - at[first])), 2000)
        << "connected seconds " << seconds << " after " << (at[k] - at[first]) << " ms";
  }
  EXPECT_GE(ticks, 6) << "status events in the first 10 s connected\n" << run.output;
  // After the restart the connected time goes on from where it was.
  ASSERT_LT(i, events.size());
  bool resumed = false;
  for (++i; i < events.size(); ++i)
    if (events[i][5] == "CONNECTED" && std::stoll(events[i][0]) >= maxSeconds) resumed = true;
  EXPECT_TRUE(resumed) << "connected time restarted from 0 after restartVless";

  EXPECT_TRUE(log.Contains("[plugin] Plugin initialized"));
  EXPECT_TRUE(log.Contains("probe: session socks port = " + std::to_string(port)));
  EXPECT_TRUE(log.Contains("[plugin] UpdateStatus: state=CONNECTED"));
  // Each reply and tick is one task message; the shared log is not told of
  // each (only of one that found nothing to run, when two posts met).
  size_t drained = log.Matching({"[plugin] Window proc delegate called for message"}).size();
  EXPECT_LT(drained * 4, events.size()) << drained << " task messages logged for " << events.size() << " events";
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

// A restart and a start dispatched at once over a running session: the start
// takes over the session the restart brought up, and the stream shows no
// end between them (the engine never ended the session by itself).
TEST_F(PluginHostTest, RestartThenStartAtOnceShowsNoEndBetween) {
  const std::string before = NetworkView(sim_->Load());
  mt::LogWatch log;
  HostRun run = RunHost("listen\n"
                        "call startVless " + StartArgs(SessionConfig(morvane::FindFreeLoopbackPort()), false) + "\n"
                        "wait-reply startVless 60000\n"
                        "wait-event CONNECTED 60000\n"
                        "call restartVless " + StartArgs(SessionConfig(morvane::FindFreeLoopbackPort()), false) + "\n"
                        "call startVless " + StartArgs(SessionConfig(morvane::FindFreeLoopbackPort()), false) + "\n"
                        "wait-reply restartVless 90000\n"
                        "wait-reply startVless 90000\n"
                        "wait-event CONNECTED 60000\n"
                        "sleep 2000\n"
                        "call getVpnTunnelState\n"
                        "call stopVless\n"
                        "wait-reply stopVless 60000\n"
                        "quit\n");
  ExpectClean(run);
  EXPECT_EQ(run.Replies("startVless"), (std::vector<std::string>{"success false", "success false"}));
  EXPECT_EQ(run.Reply("restartVless"), "success false");
  EXPECT_EQ(run.Reply("getVpnTunnelState"), "success {\"adapterPresent\":true,\"running\":true,\"tunnelReady\":true}");
  // The listen's first list and the stop's, nothing between.
  int ends = 0;
  for (const auto& e : run.Events()) ends += e[5] == "DISCONNECTED" ? 1 : 0;
  EXPECT_EQ(ends, 2) << run.output;
  EXPECT_FALSE(log.Contains("VPN worker exited unexpectedly"));
  for (int i = 0; i < 150 && NetworkView(sim_->Load()) != before; ++i) Sleep(200);
  EXPECT_EQ(NetworkView(sim_->Load()), before) << "simulated network changed";
}

// With no message window, replies and events leave from the worker's own
// thread: the events only inside the engine's messenger lock (the wrapper
// takes it for the replies), and only while the messenger is available; on
// an engine without the lock, or while its messenger is unavailable, they
// are dropped and logged, and the replies still come.
TEST_F(PluginHostTest, EventsFromAWorkerGoInsideTheMessengerLock) {
  enum class Engine { kWithLock, kWithoutLock, kUnavailable };
  struct Row {
    const char* name;
    Engine engine;
    const char* dropped;  // the log line of a dropped event, or none
  };
  const Row rows[] = {
      {"engine with the lock", Engine::kWithLock, nullptr},
      {"engine without the lock", Engine::kWithoutLock,
       "[plugin] Warning: status event dropped: no messenger lock for a thread other than the platform thread"},
      // Between the first tick and the stop the messenger says it is not
      // available, and a send then would reach a dead engine.
      {"messenger unavailable during the ticks", Engine::kUnavailable,
       "[plugin] Warning: status event dropped: the engine has shut down"},
  };
  const std::string anyDrop = "[plugin] Warning: status event dropped:";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mt::LogWatch log;
    HostEnv env{{L"MORVANE_TEST_NO_MESSAGE_WINDOW", L"1"}};
    if (row.engine == Engine::kWithoutLock) env[L"MORVANE_TEST_NO_MESSENGER_LOCK"] = L"1";
    const bool unavailable = row.engine == Engine::kUnavailable;
    HostRun run = RunHost("listen\n"
                          "call startVless " + StartArgs(ProxyConfig(morvane::FindFreeLoopbackPort()), true) + "\n"
                          "wait-reply startVless 30000\n" +
                          (unavailable ? "wait-event CONNECTED 30000\nmessenger off\n" : "") +
                          "sleep 3000\n" +
                          (unavailable ? "messenger on\n" : "") +
                          "call stopVless\n"
                          "wait-reply stopVless 30000\n"
                          "quit\n",
                          env);
    EXPECT_FALSE(run.timed_out) << run.output;
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_TRUE(run.Starting("fault").empty()) << run.output;
    EXPECT_TRUE(run.Starting("timeout").empty()) << run.output;
    EXPECT_EQ(run.Reply("startVless"), "success false");
    EXPECT_EQ(run.Reply("stopVless"), "success false");
    std::vector<std::string> states;
    for (const auto& e : run.Events()) states.push_back(e[5]);
    if (row.engine == Engine::kWithoutLock) {
      // Only the listen's own list, sent on the platform thread.
      EXPECT_EQ(states, (std::vector<std::string>{"DISCONNECTED"})) << run.output;
    } else {
      ASSERT_GE(states.size(), 4u) << run.output;
      EXPECT_EQ(states[1], "CONNECTING");
      EXPECT_NE(std::find(states.begin(), states.end(), "CONNECTED"), states.end()) << run.output;
      EXPECT_EQ(states.back(), "DISCONNECTED");
    }
    if (row.dropped)
      EXPECT_TRUE(log.Contains(row.dropped)) << run.output;
    else
      EXPECT_FALSE(log.Contains(anyDrop)) << run.output;
  }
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
// exit-time objects stop nothing under the loader lock. The start's request
// may come before the shutdown or while it runs; in the second row the host
// quits before the worker's pause ends, so only the shutdown can stop the
// session.
TEST_F(PluginHostTest, DestroyWhileAStartRuns) {
  std::string before = NetworkView(sim_->Load());
  struct Row {
    const char* name;
    const wchar_t* request_delay;
    const char* sleep_before_quit;
  };
  for (Row row : {Row{"request before the shutdown", L"0", "12000"},
                  Row{"request during the shutdown, host quits first", L"2000", "5000"}}) {
    SCOPED_TRACE(row.name);
    std::string good = SessionConfig(morvane::FindFreeLoopbackPort());
    HostRun run = RunHost("listen\n"
                      "call startVless " + StartArgs(good, false) + "\n"
                      "sleep 300\n"
                      "destroy\n"
                      "sleep " + row.sleep_before_quit + "\n"
                      "quit\n",
                      {{L"MORVANE_TEST_PAUSE_AFTER_START_MS", L"8000"},
                       {L"MORVANE_TEST_DELAY_START_REQUEST_MS", row.request_delay}});
    ExpectClean(run);
    EXPECT_FALSE(run.Starting("dropped startVless").empty()) << run.output;
    EXPECT_TRUE(run.Replies("startVless").empty());
    for (const std::string& line : run.After("exit"))
      EXPECT_EQ(line.find("Cleaning up network configuration"), std::string::npos)
          << "a session stop ran at library unload: " << line;
    EXPECT_EQ(NetworkView(sim_->Load()), before) << "simulated network changed\n" << run.output;
    // What a lost stop left: the session's Xray, and the records the next
    // start would put back.
    EndProcessesUnder(XrayFolder());
    if (NetworkView(sim_->Load()) != before) RunHost("quit\n");
  }
}

// An exception in a worker or in the status stream's listen ends neither
// the call nor the process: each is answered with its error, the listen's
// texts intact when the engine encodes them after the handler returned.
TEST_F(PluginHostTest, ExceptionInAWorkerOrTheStreamAnswersTheCall) {
  HostRun run = RunHost("listen\n"
                    "call startVless " + StartArgs(SessionConfig(morvane::FindFreeLoopbackPort()), false) + "\n"
                    "wait-reply startVless 10000\n"
                    "call initializeVless {}\n"
                    "quit\n",
                    {{L"MORVANE_TEST_THROW_IN_START", L"1"}, {L"MORVANE_TEST_THROW_IN_LISTEN", L"1"}});
  ExpectClean(run);
  EXPECT_EQ(run.Reply("listen"), "error INTERNAL_ERROR injected status listen fault");
  EXPECT_EQ(run.Reply("startVless"), "error INTERNAL_ERROR injected start worker fault");
  EXPECT_EQ(run.Reply("initializeVless"), "success false");
}

// The version may run xray.exe (here held until the script lets it go): the
// platform thread only hands the call to a worker, so a call made after it
// is answered first, and the version still comes.
TEST_F(PluginHostTest, CoreVersionLeavesThePlatformThreadFree) {
  fs::remove(XrayFolder() / "version.release");
  HostRun run = RunHost("call getCoreVersion\n"
                        "call isProcessElevated\n"
                        "wait-reply isProcessElevated 30000\n"
                        "touch xray/version.release\n"
                        "wait-reply getCoreVersion 30000\n"
                        "quit\n",
                        {{L"MORVANE_FAKE_XRAY_MODE", L"version-hold"}});
  fs::remove(XrayFolder() / "version.release");
  ExpectClean(run);
  std::vector<std::string> outcomes = run.Outcomes();
  auto at = [&](const std::string& prefix) {
    for (size_t i = 0; i < outcomes.size(); ++i)
      if (outcomes[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  };
  ASSERT_GE(at("reply getCoreVersion "), 0) << run.output;
  EXPECT_LT(at("reply isProcessElevated "), at("reply getCoreVersion ")) << run.output;
  EXPECT_EQ(run.Reply("getCoreVersion"), "success \"1.8.24\"");
}

// A registrar without a view (a headless engine, whose top-level delegates
// never run): logged, the message and delegate are still registered, the
// synchronous methods answer as usual, and a worker's answer still comes on
// the platform thread.
TEST_F(PluginHostTest, RegistrarWithoutAView) {
  mt::LogWatch log;
  HostRun run = RunHost("call initializeVless {}\ncall stopVless\nwait-reply stopVless 30000\nquit\n", {},
                        L" --no-view");
  ExpectClean(run);
  EXPECT_EQ(run.Reply("initializeVless"), "success false");
  EXPECT_EQ(run.Reply("stopVless"), "success false");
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

// Ends every process whose image lies under `folder`; returns how many.
int EndProcessesUnder(const fs::path& folder) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  std::wstring prefix = folder.wstring();
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), ::towlower);
  int ended = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                           e.th32ProcessID);
    if (!p) continue;
    wchar_t image[MAX_PATH * 2] = {};
    DWORD len = MAX_PATH * 2;
    if (QueryFullProcessImageNameW(p, 0, image, &len)) {
      std::wstring path(image, len);
      std::transform(path.begin(), path.end(), path.begin(), ::towlower);
      if (path.rfind(prefix, 0) == 0 && TerminateProcess(p, 1)) {
        WaitForSingleObject(p, 5000);
        ++ended;
      }
    }
    CloseHandle(p);
  }
  CloseHandle(snap);
  return ended;
}

// The programs under `folder` (the session's xray.exe and tun2socks.exe)
// still running once each had up to 10 s to end, as "name pid" each. Every
// one of them is ended here, so that the next case starts without them.
std::vector<std::string> SurvivorsUnder(const fs::path& folder) {
  std::vector<std::string> survivors;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return {"(no process snapshot)"};
  std::wstring prefix = folder.wstring();
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), ::towlower);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                           e.th32ProcessID);
    if (!p) continue;
    wchar_t image[MAX_PATH * 2] = {};
    DWORD len = MAX_PATH * 2;
    if (QueryFullProcessImageNameW(p, 0, image, &len)) {
      std::wstring path(image, len);
      std::transform(path.begin(), path.end(), path.begin(), ::towlower);
      if (path.rfind(prefix, 0) == 0 && WaitForSingleObject(p, 10000) == WAIT_TIMEOUT) {
        survivors.push_back(mt::Narrow(fs::path(path).filename().wstring()) + " " + std::to_string(e.th32ProcessID));
        TerminateProcess(p, 1);
        WaitForSingleObject(p, 5000);
      }
    }
    CloseHandle(p);
  }
  CloseHandle(snap);
  return survivors;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += i + "; ";
  return out;
}

// The per-connection proxy settings as WinINet under Wine reads them back:
// the proxy flag and the server text (the direct flag and the bypass list
// are dropped), the fields these cases compare.
struct LiveProxy {
  bool ok = false;
  bool proxy = false;
  std::wstring server;
  bool operator==(const LiveProxy& o) const { return ok == o.ok && proxy == o.proxy && server == o.server; }
};

LiveProxy ReadLiveProxy() {
  LiveProxy p;
  morvane::ProxyConnectionOptions o;
  p.ok = morvane::RealProxyOptionsStore().query(&o);
  p.proxy = (o.flags & PROXY_TYPE_PROXY) != 0;
  p.server = o.server;
  return p;
}

std::string Describe(const LiveProxy& p) {
  return std::string(p.ok ? "" : "(unreadable) ") + (p.proxy ? "proxy " : "no proxy ") + mt::Narrow(p.server);
}

bool RecordPresent() {
  std::string text;
  return morvane::RealProxyOptionsStore().read_record(&text);
}

const morvane::ProxyConnectionOptions kUsersManualProxy{PROXY_TYPE_PROXY, L"proxy.corp.example:3128", L""};

// The start of a proxy session; the proxy is set about a second after the
// start answers.
std::string ProxySessionScript(uint16_t port) {
  return "listen\n"
         "call startVless " + StartArgs(ProxyConfig(port), true) + "\n"
         "wait-reply startVless 30000\n"
         "wait-event CONNECTED 30000\n"
         "sleep 3000\n";
}

// A host that ends in the middle of a proxy session without the plugin's
// teardown (Dart's exit() is ExitProcess; a crash) takes the session's Xray
// with it and leaves the proxy pointing at the port nobody serves now; the
// next start of the plugin in the user's process puts the user's own
// settings back and removes the record.
TEST_F(PluginHostTest, ProxySettingsComeBackAtTheNextStartAfterAnEndWithoutTeardown) {
  const morvane::ProxyOptionsStore& live = morvane::RealProxyOptionsStore();
  const LiveProxy users{true, true, kUsersManualProxy.server};
  for (bool exitProcess : {true, false}) {
    SCOPED_TRACE(exitProcess ? "ExitProcess" : "killed");
    ASSERT_TRUE(live.apply(kUsersManualProxy));
    live.erase_record();
    ASSERT_TRUE(ReadLiveProxy() == users) << Describe(ReadLiveProxy());
    const uint16_t port = morvane::FindFreeLoopbackPort();
    const LiveProxy ours{true, true, L"socks=localhost:" + std::to_wstring(port)};
    if (exitProcess) {
      HostRun run = RunHost(ProxySessionScript(port) + "exit-process 0\n");
      EXPECT_FALSE(run.timed_out) << run.output;
      EXPECT_EQ(run.exit_code, 0u) << run.output;
      EXPECT_EQ(run.Starting("exit-process").size(), 1u) << run.output;
      EXPECT_TRUE(run.Starting("destroyed").empty()) << "the plugin was destroyed: " << run.output;
    } else {
      RunningHost host(ProxySessionScript(port) + "sleep 60000\nquit\n");
      ASSERT_TRUE(host.WaitForOutput("\"CONNECTED\"]", 60000)) << host.Output();
      for (int i = 0; i < 100 && !(ReadLiveProxy() == ours); ++i) Sleep(100);
      host.Kill();
    }
    // The session's Xray ended with its host.
    const std::vector<std::string> survivors = SurvivorsUnder(XrayFolder());
    EXPECT_TRUE(survivors.empty()) << "outlived the host: " << Joined(survivors);
    // What the end left: our proxy, and the record of the user's settings.
    ASSERT_TRUE(ReadLiveProxy() == ours) << Describe(ReadLiveProxy());
    EXPECT_TRUE(RecordPresent());

    HostRun next = RunHost("quit\n");
    ExpectClean(next);
    EXPECT_TRUE(ReadLiveProxy() == users) << Describe(ReadLiveProxy());
    EXPECT_FALSE(RecordPresent());
  }
  {
    SCOPED_TRACE("changed since");
    ASSERT_TRUE(live.apply(kUsersManualProxy));
    HostRun run = RunHost(ProxySessionScript(morvane::FindFreeLoopbackPort()) + "exit-process 0\n");
    ASSERT_TRUE(RecordPresent()) << run.output;
    const std::vector<std::string> survivors = SurvivorsUnder(XrayFolder());
    EXPECT_TRUE(survivors.empty()) << "outlived the host: " << Joined(survivors);
    const morvane::ProxyConnectionOptions changed{PROXY_TYPE_PROXY, L"other.example:8080", L""};
    ASSERT_TRUE(live.apply(changed));
    HostRun next = RunHost("quit\n");
    ExpectClean(next);
    EXPECT_TRUE(ReadLiveProxy() == (LiveProxy{true, true, changed.server})) << Describe(ReadLiveProxy());
    EXPECT_FALSE(RecordPresent());
  }
  live.apply(morvane::ProxyConnectionOptions{});  // direct again, for the tests after this one
}

// The two DNS-client policy values, "absent" or the number.
std::string PolicyValue(const wchar_t* key, const wchar_t* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return "absent";
  DWORD type = 0, value = 0, size = sizeof(value);
  LONG rc = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS && type == REG_DWORD ? std::to_string(value) : "absent";
}

std::string PolicyValues() {
  return PolicyValue(kSmhnrPolicyKey, kSmhnrValueName) + "/" + PolicyValue(kParallelDnsKey, kParallelDnsValueName);
}

// The records and their owner file, by name, with their bytes.
std::map<std::string, std::string> NetworkRecords() {
  std::map<std::string, std::string> out;
  for (const std::wstring& path : {GetDnsBackupPath(), GetRouteRecordPath(), SmhnrBackupPath(), GetRecordOwnerPath()})
    if (fs::exists(path)) out[mt::Narrow(fs::path(path).filename().wstring())] = mt::ReadFileBytes(path);
  return out;
}

// A DNS backup record of the adapter as it stands in the simulated machine.
AdapterDnsBackup BackupOf(const netsim::Adapter& adapter) {
  AdapterDnsBackup b;
  b.name = adapter.name;
  b.ifIndex = adapter.index;
  b.guid = adapter.guid;
  b.luid = adapter.luid;
  b.servers = adapter.dns4;
  b.servers6 = adapter.dns6;
  b.metricSaved = true;
  b.metric = adapter.metric;
  b.useAutomaticMetric = adapter.auto_metric;
  return b;
}

std::string Names(const std::map<std::string, std::string>& records) {
  std::string out;
  for (const auto& r : records) out += r.first + " ";
  return out;
}

// A VPN session in the user's own process that ends without its teardown
// (Dart's exit() is ExitProcess; a crash) takes its xray.exe and tun2socks.exe
// with it, and leaves both physical adapters on the tunnel's DNS and metric,
// its routes, the policy values and its records.
// The next start of the plugin puts all of it back on a worker, with no
// connect: a host that only starts and quits leaves the machine as it was.
// An unelevated start cannot, says so, and keeps the records.
TEST_F(PluginHostTest, MachineComesBackAtTheNextStartAfterAVpnSessionEndedWithoutTeardown) {
  const std::string before = NetworkView(sim_->Load());
  const std::string policy = PolicyValues();
  ASSERT_TRUE(NetworkRecords().empty()) << Names(NetworkRecords());
  for (bool exitProcess : {true, false}) {
    SCOPED_TRACE(exitProcess ? "ExitProcess" : "killed");
    const std::string script = "listen\n"
                               "call startVless " + StartArgs(SessionConfig(morvane::FindFreeLoopbackPort()), false) + "\n"
                               "wait-reply startVless 30000\n"
                               "wait-event CONNECTED 60000\n";
    if (exitProcess) {
      HostRun run = RunHost(script + "exit-process 0\n");
      EXPECT_FALSE(run.timed_out) << run.output;
      EXPECT_EQ(run.exit_code, 0u) << run.output;
      ASSERT_EQ(run.Starting("exit-process").size(), 1u) << run.output;
      EXPECT_TRUE(run.Starting("destroyed").empty()) << "the plugin was destroyed: " << run.output;
    } else {
      RunningHost host(script + "sleep 60000\nquit\n");
      ASSERT_TRUE(host.WaitForOutput("\"CONNECTED\"]", 90000)) << host.Output();
      host.Kill();
    }
    // Its xray.exe and tun2socks.exe ended with the host.
    const std::vector<std::string> survivors = SurvivorsUnder(XrayFolder());
    EXPECT_TRUE(survivors.empty()) << "outlived the host: " << Joined(survivors);
    // What the end left.
    const netsim::Machine left = sim_->Load();
    ASSERT_NE(NetworkView(left), before);
    const netsim::Adapter* wifi = left.FindByName("Wi-Fi");
    ASSERT_NE(wifi, nullptr);
    EXPECT_EQ(wifi->metric, 5000u);
    EXPECT_NE(PolicyValues(), policy);
    ASSERT_EQ(NetworkRecords().count("dns_restore.v1"), 1u) << Names(NetworkRecords());
    EXPECT_EQ(NetworkRecords().count("restore_owner.v1"), 1u) << Names(NetworkRecords());

    {
      mt::LogWatch log;
      HostRun unelevated = RunHost("quit\n", {{L"MORVANE_TEST_UNELEVATED", L"1"}});
      ExpectClean(unelevated);
      EXPECT_TRUE(log.Contains("recovery: the network settings an earlier session left need the tunnel service or an "
                               "elevated start to be put back; records kept"));
      EXPECT_EQ(NetworkRecords().count("dns_restore.v1"), 1u) << Names(NetworkRecords());
      EXPECT_EQ(sim_->Load().FindByName("Wi-Fi")->metric, 5000u);
    }

    mt::LogWatch log;
    HostRun next = RunHost("quit\n");
    ExpectClean(next);
    EXPECT_TRUE(log.Contains("recovery: putting back the network settings left by process "));
    EXPECT_TRUE(log.Contains("dns-leak: recovering orphaned physical DNS from disk backup"));
    EXPECT_EQ(NetworkView(sim_->Load()), before) << "simulated network not put back";
    EXPECT_EQ(PolicyValues(), policy);
    EXPECT_TRUE(NetworkRecords().empty()) << Names(NetworkRecords());
    EXPECT_TRUE(netsim::WfpSnapshot().empty());
  }
}

// A host that dies while one of its commands runs takes the command with it:
// here the netsh that puts Ethernet's DNS on 127.0.0.1 hangs as a slow netsh
// would, and the host is killed meanwhile. The next start puts the machine
// back from the records written before the command, and once the dead
// session's command could have ended the machine is still as it was: that
// command never finished to leave 127.0.0.1 behind without a record.
TEST_F(PluginHostTest, ACommandCutOffByTheHostsEndChangesNothingAfterTheNextStart) {
  ASSERT_TRUE(NetworkRecords().empty()) << Names(NetworkRecords());
  const std::string before = NetworkView(sim_->Load());
  const std::string policy = PolicyValues();
  const netsim::Machine clean = sim_->Load();
  ASSERT_NE(clean.FindByName("Ethernet"), nullptr);
  const std::vector<std::string> ethernetDns = clean.FindByName("Ethernet")->dns4;
  const std::string held = "netsh interface ipv4 set dns name=\"Ethernet\" static 127.0.0.1 primary validate=no";
  const fs::path release = mt::ExeDir() / "netsh_dns.release";
  fs::remove(release);
  sim_->Update([&](netsim::Machine& m) {
    m.settings["hold_if_contains"] = held;
    m.settings["hold_release_file"] = mt::Narrow(release.wstring());
    m.settings["hold_limit_ms"] = "180000";  // longer than anything this test waits for
  });
  sim_->ClearCommands();
  auto commandSeen = [&](const std::string& line) {
    const std::vector<std::string> commands = sim_->Commands();
    return std::find(commands.begin(), commands.end(), line) != commands.end();
  };
  {
    RunningHost host("listen\n"
                     "call startVless " + StartArgs(SessionConfig(morvane::FindFreeLoopbackPort()), false) + "\n"
                     "wait-reply startVless 30000\n"
                     "sleep 180000\n"
                     "quit\n");
    bool running = false;
    for (int i = 0; i < 2400 && !running; ++i) {
      running = commandSeen(held);
      if (!running) Sleep(50);
    }
    ASSERT_TRUE(running) << "the command never ran: " << host.Output();
    host.Kill();
  }
  ASSERT_EQ(NetworkRecords().count("dns_restore.v1"), 1u) << Names(NetworkRecords());

  HostRun next = RunHost("quit\n");
  ExpectClean(next);
  EXPECT_EQ(NetworkView(sim_->Load()), before) << "the next start did not put the machine back";

  // Were the dead session's command still running, it would end now.
  mt::WriteFileBytes(release, "");
  const std::vector<std::string> survivors = SurvivorsUnder(sim_->CommandsDir());
  const bool finished = commandSeen("HOLD RELEASED: " + held) || commandSeen("HOLD TIMED OUT: " + held);
  sim_->Update([](netsim::Machine& m) {
    m.settings.erase("hold_if_contains");
    m.settings.erase("hold_release_file");
    m.settings.erase("hold_limit_ms");
  });
  fs::remove(release);
  EXPECT_TRUE(survivors.empty()) << "outlived the host: " << Joined(survivors);
  EXPECT_FALSE(finished) << "the dead session's command went on after its host ended";
  const netsim::Machine after = sim_->Load();
  EXPECT_EQ(after.FindByName("Ethernet")->dns4, ethernetDns) << "Ethernet's DNS is not the user's own";
  EXPECT_EQ(NetworkView(after), before) << "simulated network changed after the next start";
  EXPECT_EQ(PolicyValues(), policy);
  EXPECT_TRUE(NetworkRecords().empty()) << Names(NetworkRecords());
  EXPECT_EQ(sim_->UnknownCommandReport(), "");
}

// The records of a session that still runs in another process (here this
// test's own, written through the engine, which names this process as their
// writer) are that session's: an in-process start and its quit leave them,
// the adapters, the routes, the tunnel's default route and the policy values
// as they are.
TEST_F(PluginHostTest, AStartLeavesALiveSessionsRecordsAlone) {
  const std::string policy = PolicyValues();
  ASSERT_TRUE(NetworkRecords().empty()) << Names(NetworkRecords());
  const netsim::Machine clean = sim_->Load();
  const netsim::Adapter* wifiBefore = clean.FindByName("Wi-Fi");
  ASSERT_NE(wifiBefore, nullptr);
  const AdapterDnsBackup wifi = BackupOf(*wifiBefore);
  ASSERT_TRUE(SaveDnsBackup({wifi}));
  ASSERT_TRUE(RecordRouteOnDisk(AddedRoute{"203.0.113.5", "255.255.255.255", "192.168.1.1"}));
  SmhnrBackup capture;
  capture.captured_ = true;
  const std::string smhnr = PolicyValue(kSmhnrPolicyKey, kSmhnrValueName);
  const std::string parallel = PolicyValue(kParallelDnsKey, kParallelDnsValueName);
  capture.smhnr_existed_ = smhnr != "absent";
  capture.smhnr_value_ = capture.smhnr_existed_ ? static_cast<uint32_t>(std::stoul(smhnr)) : 0;
  capture.parallel_existed_ = parallel != "absent";
  capture.parallel_value_ = capture.parallel_existed_ ? static_cast<uint32_t>(std::stoul(parallel)) : 0;
  ASSERT_TRUE(capture.WriteFile());
  sim_->Update([](netsim::Machine& m) {
    netsim::Adapter* a = m.FindByName("Wi-Fi");
    a->dns4 = {"127.0.0.1"};
    a->dns6 = {};
    a->metric = 5000;
    a->auto_metric = false;
    m.routes.push_back(netsim::Route{4, "203.0.113.5", 32, "192.168.1.1", 12, 1, "static"});
    m.routes.push_back(netsim::Route{4, "0.0.0.0", 0, "10.0.85.1", 12, 1, "static"});
  });
  HKEY k = nullptr;
  const DWORD one = 1;
  for (const auto& v : {std::make_pair(kSmhnrPolicyKey, kSmhnrValueName), std::make_pair(kParallelDnsKey, kParallelDnsValueName)}) {
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, v.first, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) == ERROR_SUCCESS) {
      RegSetValueExW(k, v.second, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one));
      RegCloseKey(k);
    }
  }
  const std::string during = NetworkView(sim_->Load());
  const std::map<std::string, std::string> records = NetworkRecords();
  ASSERT_EQ(records.size(), 4u) << Names(records);
  const std::string sessionPolicy = PolicyValues();

  mt::LogWatch log;
  HostRun run = RunHost("quit\n");
  ExpectClean(run);
  EXPECT_TRUE(log.Contains("recovery: network records belong to running process " +
                           std::to_string(GetCurrentProcessId()) + "; left alone"));
  EXPECT_EQ(NetworkView(sim_->Load()), during) << "a live session's network was changed";
  EXPECT_EQ(NetworkRecords(), records) << Names(NetworkRecords());
  EXPECT_EQ(PolicyValues(), sessionPolicy);

  // This test's "session" ends: the machine and the files as they were.
  sim_->Update([&](netsim::Machine& m) {
    netsim::Adapter* a = m.FindByName("Wi-Fi");
    *a = *wifiBefore;
    m.routes.erase(std::remove_if(m.routes.begin(), m.routes.end(),
                                  [](const netsim::Route& r) {
                                    return r.destination == "203.0.113.5" || r.next_hop == "10.0.85.1";
                                  }),
                   m.routes.end());
  });
  capture.Restore();
  RemoveDnsBackupFile();
  DeleteSmhnrBackupFile();
  DeleteFileW(GetRouteRecordPath().c_str());
  DeleteFileW(GetRecordOwnerPath().c_str());
  EXPECT_EQ(PolicyValues(), policy);
}

// A proxy session whose Xray dies ends as a VPN session's unexpected end
// does: the host gets the disconnected list within two status ticks, the
// tunnel state says not running, and the user's settings are back.
TEST_F(PluginHostTest, ProxySessionWhoseXrayDiesEndsDisconnected) {
  const morvane::ProxyOptionsStore& live = morvane::RealProxyOptionsStore();
  ASSERT_TRUE(live.apply(kUsersManualProxy));
  const uint16_t port = morvane::FindFreeLoopbackPort();
  const LiveProxy ours{true, true, L"socks=localhost:" + std::to_wstring(port)};
  RunningHost host("listen\n"
                   "call startVless " + StartArgs(ProxyConfig(port), true) + "\n"
                   "wait-reply startVless 30000\n"
                   "wait-event CONNECTED 30000\n"
                   "wait-event DISCONNECTED 60000\n"
                   "call getVpnTunnelState\n"
                   "quit\n");
  ASSERT_TRUE(host.WaitForOutput("\"CONNECTED\"]", 60000)) << host.Output();
  for (int i = 0; i < 100 && !(ReadLiveProxy() == ours); ++i) Sleep(100);
  ASSERT_TRUE(ReadLiveProxy() == ours) << Describe(ReadLiveProxy());
  const size_t mark = mt::SplitLines(host.OutcomeText()).size();
  ASSERT_GT(EndProcessesUnder(XrayFolder()), 0);
  HostRun run = host.Wait(120000);
  ExpectClean(run);
  // The lists that came after the kill: at most two ticks before the end.
  int ticks = 0;
  bool ended = false;
  for (size_t k = mark; k < run.lines.size(); ++k) {
    const std::string& line = run.lines[k];
    if (line.rfind("event [", 0) != 0) continue;
    if (line.find("\"DISCONNECTED\"") != std::string::npos) {
      ended = true;
      break;
    }
    ++ticks;
  }
  EXPECT_TRUE(ended) << run.output;
  EXPECT_LE(ticks, 2) << run.output;
  EXPECT_EQ(run.Reply("getVpnTunnelState"),
            "success {\"adapterPresent\":false,\"running\":false,\"tunnelReady\":false}");
  EXPECT_TRUE(ReadLiveProxy() == (LiveProxy{true, true, kUsersManualProxy.server})) << Describe(ReadLiveProxy());
  EXPECT_FALSE(RecordPresent());
  live.apply(morvane::ProxyConnectionOptions{});
}

// The records a session left without an owner file (it could not be
// written), with no tunnel service installed and no session program
// running: the next start puts them back, on its worker and never on the
// platform thread. The recovery's first netsh call is held until the script,
// after a later method's answer, releases it; a recovery on the platform
// thread would hold that answer, and the hold would run out.
TEST_F(PluginHostTest, RecoveryOfRecordsWithoutAnOwnerFileRunsOnItsWorker) {
  ASSERT_TRUE(NetworkRecords().empty()) << Names(NetworkRecords());
  const std::string before = NetworkView(sim_->Load());
  const netsim::Machine clean = sim_->Load();
  const netsim::Adapter* wifiBefore = clean.FindByName("Wi-Fi");
  ASSERT_NE(wifiBefore, nullptr);
  const AdapterDnsBackup wifi = BackupOf(*wifiBefore);
  ASSERT_TRUE(SaveDnsBackup({wifi}));
  ASSERT_TRUE(RecordRouteOnDisk(AddedRoute{"203.0.113.5", "255.255.255.255", "192.168.1.1"}));
  DeleteFileW(GetRecordOwnerPath().c_str());
  const fs::path release = mt::ExeDir() / "netsh.release";
  fs::remove(release);
  sim_->Update([&](netsim::Machine& m) {
    netsim::Adapter* a = m.FindByName("Wi-Fi");
    a->dns4 = {"127.0.0.1"};
    a->dns6 = {};
    a->metric = 5000;
    a->auto_metric = false;
    m.routes.push_back(netsim::Route{4, "203.0.113.5", 32, "192.168.1.1", 12, 1, "static"});
    m.settings["hold_if_contains"] = "netsh ";
    m.settings["hold_release_file"] = mt::Narrow(release.wstring());
  });
  sim_->ClearCommands();
  mt::LogWatch log;
  HostRun run = RunHost("call isProcessElevated\n"
                        "wait-reply isProcessElevated 30000\n"
                        "touch netsh.release\n"
                        "quit\n");
  sim_->Update([](netsim::Machine& m) {
    m.settings.erase("hold_if_contains");
    m.settings.erase("hold_release_file");
  });
  fs::remove(release);
  ExpectClean(run);
  EXPECT_EQ(run.Reply("isProcessElevated"), "success true");
  size_t released = 0;
  for (const std::string& line : sim_->Commands()) {
    EXPECT_EQ(line.rfind("HOLD TIMED OUT: ", 0), std::string::npos) << line;
    if (line.rfind("HOLD RELEASED: netsh ", 0) == 0) ++released;
  }
  EXPECT_GT(released, 0u) << "the recovery ran no netsh command";
  EXPECT_TRUE(log.Contains("recovery: putting back the network settings of records without a recorded writer"));
  EXPECT_EQ(NetworkView(sim_->Load()), before) << "simulated network not put back";
  EXPECT_TRUE(NetworkRecords().empty()) << Names(NetworkRecords());
}

// A connect names this process as the records' writer before its first step
// (here held: Xray's configuration check waits), so that a start elsewhere
// never takes what it writes next for a dead session's; and its clean stop
// leaves no record and no owner file behind.
TEST_F(PluginHostTest, AConnectClaimsTheOwnerFileBeforeItsFirstStep) {
  ASSERT_TRUE(NetworkRecords().empty()) << Names(NetworkRecords());
  const std::string before = NetworkView(sim_->Load());
  const fs::path release = XrayFolder() / "test.release";
  const fs::path record = XrayFolder() / "xray_record.txt";
  fs::remove(release);
  fs::remove(record);
  RunningHost host("listen\n"
                   "call startVless " + StartArgs(SessionConfig(morvane::FindFreeLoopbackPort(), "test-hold"), false) + "\n"
                   "wait-event CONNECTED 90000\n"
                   "call stopVless\n"
                   "wait-reply stopVless 60000\n"
                   "quit\n");
  bool held = false;
  for (int i = 0; i < 600 && !held; ++i) {
    held = fs::exists(record) && mt::ReadFileBytes(record).find("-test") != std::string::npos;
    if (!held) Sleep(50);
  }
  ASSERT_TRUE(held) << host.Output();
  RecordOwner owner;
  const bool named = fs::exists(GetRecordOwnerPath()) && ParseRecordOwner(mt::ReadFileBytes(GetRecordOwnerPath()), &owner);
  mt::WriteFileBytes(release, "");
  HostRun run = host.Wait(180000);
  fs::remove(release);
  EXPECT_TRUE(named) << "no owner file while the first step ran";
  EXPECT_EQ(owner.pid, host.pid());
  ExpectClean(run);
  EXPECT_EQ(run.Reply("stopVless"), "success false");
  EXPECT_EQ(NetworkView(sim_->Load()), before) << "simulated network changed";
  EXPECT_TRUE(NetworkRecords().empty()) << "a clean stop left " << Names(NetworkRecords());
}

// A second install of the program in a sibling folder, as a user may have
// one: the host, the plugin, the engine double and the xray folder copied.
fs::path SecondInstall() {
  const fs::path second = mt::ExeDir().parent_path() / (mt::ExeDir().filename().wstring() + L".second");
  fs::create_directories(second / "xray");
  for (const char* f : {"flutter_host.exe", "flutter_windows.dll", "morvane_vless_windows_plugin.dll"}) {
    fs::remove(second / f);
    mt::CopyFileTo(mt::ExeDir() / f, second / f);
  }
  for (const char* f : {"xray.exe", "tun2socks.exe", "wintun.dll", "geoip.dat", "geosite.dat"}) {
    fs::remove(second / "xray" / f);
    mt::CopyFileTo(XrayFolder() / f, second / "xray" / f);
  }
  return second;
}

// A start that another session's holder refuses, and the host's quit (its
// plugin's destructor stops the engine).
std::string RefusedStartScript(bool proxyOnly) {
  const uint16_t port = morvane::FindFreeLoopbackPort();
  return "call startVless " + StartArgs(proxyOnly ? ProxyConfig(port) : SessionConfig(port), proxyOnly) + "\n"
         "wait-reply startVless 60000\n"
         "quit\n";
}

std::string HeldReply(DWORD holder) {
  return "error START_FAILED Another session (process " + std::to_string(holder) +
         ") holds the network settings; stop it first";
}

// The first host's session, ended by the test's cue.
std::string HeldSessionScript(const std::string& args, const fs::path& cue) {
  return "listen\n"
         "call startVless " + args + "\n"
         "wait-reply startVless 30000\n"
         "wait-event CONNECTED 90000\n"
         "wait-file 400000 " + mt::Narrow(cue.wstring()) + "\n"
         "call stopVless\n"
         "wait-reply stopVless 60000\n"
         "quit\n";
}

// The xray.exe and tun2socks.exe processes of the xray folder, by name.
std::map<std::string, std::vector<DWORD>> SessionProgramPids() {
  std::map<std::string, std::vector<DWORD>> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  std::wstring prefix = (XrayFolder() / "").wstring();
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), ::towlower);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
    if (!p) continue;
    wchar_t image[MAX_PATH * 2] = {};
    DWORD len = MAX_PATH * 2;
    DWORD code = 0;
    if (QueryFullProcessImageNameW(p, 0, image, &len) && GetExitCodeProcess(p, &code) && code == STILL_ACTIVE) {
      std::wstring path(image, len);
      std::transform(path.begin(), path.end(), path.begin(), ::towlower);
      if (path.rfind(prefix, 0) == 0) out[mt::Narrow(fs::path(path).filename().wstring())].push_back(e.th32ProcessID);
    }
    CloseHandle(p);
  }
  CloseHandle(snap);
  return out;
}

// How many of `pids` still run.
size_t StillRunning(const std::vector<DWORD>& pids) {
  size_t n = 0;
  for (DWORD pid : pids) {
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    DWORD code = 0;
    if (p && GetExitCodeProcess(p, &code) && code == STILL_ACTIVE) ++n;
    if (p) CloseHandle(p);
  }
  return n;
}

struct SecondStart {
  const char* what;
  HostPlace place;
  bool proxyOnly;
};

// One session holds the machine's network settings at a time. While the
// first host's VPN session runs, a start in a second window of the same
// install, or in a second install beside it, in either mode, is refused
// before its first step and names the holder; that host's quit leaves the
// first session's tunnel, routes, records, policy values and programs as
// they are, and the first's stop then leaves the machine as it was.
TEST_F(PluginHostTest, ASecondSessionIsRefusedWhileAVpnSessionHoldsTheNetwork) {
  const std::string before = NetworkView(sim_->Load());
  const std::string policy = PolicyValues();
  ASSERT_TRUE(NetworkRecords().empty()) << Names(NetworkRecords());
  const fs::path second = SecondInstall();
  const fs::path cue = mt::ExeDir() / "first.release";
  fs::remove(cue);
  RunningHost first(HeldSessionScript(StartArgs(SessionConfig(morvane::FindFreeLoopbackPort()), false), cue));
  ASSERT_TRUE(first.WaitForOutput("\"CONNECTED\"]", 120000)) << first.Output();
  const std::string during = NetworkView(sim_->Load());
  const std::map<std::string, std::string> records = NetworkRecords();
  ASSERT_EQ(records.count("restore_owner.v1"), 1u) << Names(records);
  ASSERT_EQ(records.count("dns_restore.v1"), 1u) << Names(records);
  const std::string sessionPolicy = PolicyValues();
  // The session's own programs (an Xray of a statistics query may run beside them).
  std::map<std::string, std::vector<DWORD>> programs = SessionProgramPids();
  ASSERT_EQ(programs["tun2socks.exe"].size(), 1u);
  ASSERT_FALSE(programs["xray.exe"].empty());
  const SecondStart rows[] = {
      {"a second window, VPN mode", HostPlace{fs::path(), ".window"}, false},
      {"a second install, VPN mode", HostPlace{second, ""}, false},
      {"a second install, proxy mode", HostPlace{second, ""}, true},
  };
  for (const SecondStart& row : rows) {
    SCOPED_TRACE(row.what);
    mt::LogWatch log;
    HostRun refused = RunHostAt(row.place, RefusedStartScript(row.proxyOnly));
    ExpectClean(refused);
    EXPECT_EQ(refused.Reply("startVless"), HeldReply(first.pid()));
    EXPECT_TRUE(log.Contains("stop: the network settings are held by running process " + std::to_string(first.pid())));
    EXPECT_EQ(NetworkView(sim_->Load()), during) << "the first session's network changed";
    EXPECT_EQ(NetworkRecords(), records) << Names(NetworkRecords());
    EXPECT_EQ(PolicyValues(), sessionPolicy);
    EXPECT_EQ(StillRunning(programs["tun2socks.exe"]), 1u) << "the first session's tun2socks ended";
    EXPECT_GE(StillRunning(programs["xray.exe"]), 1u) << "the first session's Xray ended";
    const std::string shown = first.OutcomeText();
    EXPECT_EQ(shown.find("\"DISCONNECTED\"]", shown.find("\"CONNECTED\"]")), std::string::npos) << shown;
  }
  mt::WriteFileBytes(cue, "");
  HostRun run = first.Wait(180000);
  fs::remove(cue);
  ExpectClean(run);
  EXPECT_EQ(run.Reply("stopVless"), "success false");
  EXPECT_EQ(NetworkView(sim_->Load()), before) << "simulated network not put back";
  EXPECT_EQ(PolicyValues(), policy);
  EXPECT_TRUE(NetworkRecords().empty()) << Names(NetworkRecords());
  EXPECT_TRUE(netsim::WfpSnapshot().empty());
}

// The same rule in proxy mode: while the first host's proxy session points
// the user's proxy settings at its Xray, a second install's start (either
// mode) and a second window's VPN start are refused; the settings and their
// record stay the first session's, and its stop puts the user's own back.
TEST_F(PluginHostTest, ASecondSessionIsRefusedWhileAProxySessionHoldsTheNetwork) {
  const morvane::ProxyOptionsStore& live = morvane::RealProxyOptionsStore();
  ASSERT_TRUE(live.apply(kUsersManualProxy));
  live.erase_record();
  const std::string before = NetworkView(sim_->Load());
  ASSERT_TRUE(NetworkRecords().empty()) << Names(NetworkRecords());
  const fs::path second = SecondInstall();
  const fs::path cue = mt::ExeDir() / "first.release";
  fs::remove(cue);
  const uint16_t port = morvane::FindFreeLoopbackPort();
  const LiveProxy ours{true, true, L"socks=localhost:" + std::to_wstring(port)};
  RunningHost first(HeldSessionScript(StartArgs(ProxyConfig(port), true), cue));
  ASSERT_TRUE(first.WaitForOutput("\"CONNECTED\"]", 60000)) << first.Output();
  for (int i = 0; i < 100 && !(ReadLiveProxy() == ours); ++i) Sleep(100);
  ASSERT_TRUE(ReadLiveProxy() == ours) << Describe(ReadLiveProxy());
  std::string record;
  ASSERT_TRUE(live.read_record(&record));
  const std::map<std::string, std::string> records = NetworkRecords();
  ASSERT_EQ(records.count("restore_owner.v1"), 1u) << Names(records);
  std::map<std::string, std::vector<DWORD>> programs = SessionProgramPids();
  ASSERT_FALSE(programs["xray.exe"].empty());
  const SecondStart rows[] = {
      {"a second install, proxy mode", HostPlace{second, ""}, true},
      {"a second install, VPN mode", HostPlace{second, ""}, false},
      {"a second window, VPN mode", HostPlace{fs::path(), ".window"}, false},
  };
  for (const SecondStart& row : rows) {
    SCOPED_TRACE(row.what);
    HostRun refused = RunHostAt(row.place, RefusedStartScript(row.proxyOnly));
    ExpectClean(refused);
    EXPECT_EQ(refused.Reply("startVless"), HeldReply(first.pid()));
    EXPECT_TRUE(ReadLiveProxy() == ours) << Describe(ReadLiveProxy());
    std::string now;
    EXPECT_TRUE(live.read_record(&now));
    EXPECT_EQ(now, record);
    EXPECT_EQ(NetworkRecords(), records) << Names(NetworkRecords());
    EXPECT_EQ(NetworkView(sim_->Load()), before) << "a refused start changed the network";
    EXPECT_GE(StillRunning(programs["xray.exe"]), 1u) << "the first session's Xray ended";
  }
  mt::WriteFileBytes(cue, "");
  HostRun run = first.Wait(180000);
  fs::remove(cue);
  ExpectClean(run);
  EXPECT_EQ(run.Reply("stopVless"), "success false");
  EXPECT_TRUE(ReadLiveProxy() == (LiveProxy{true, true, kUsersManualProxy.server})) << Describe(ReadLiveProxy());
  EXPECT_FALSE(RecordPresent());
  EXPECT_TRUE(NetworkRecords().empty()) << Names(NetworkRecords());
  live.apply(morvane::ProxyConnectionOptions{});
}

}  // namespace
