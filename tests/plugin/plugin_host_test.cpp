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
#include "tests/support/test_support.h"

namespace mt = morvane::test;
namespace fs = std::filesystem;

namespace {

fs::path XrayFolder() { return mt::ExeDir() / "xray"; }

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The configuration a user would import, with the xray double's cue.
std::string SessionConfig(uint16_t socksPort, const std::string& fake = "") {
  std::ostringstream c;
  c << "{\n  \"log\": {\"loglevel\": \"warning\"},\n"
    << "  \"inbounds\": [{\"tag\": \"socks-in\", \"port\": " << socksPort
    << ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\", \"settings\": {\"udp\": true}}],\n"
    << "  \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": "
       "[{\"address\": \"203.0.113.5\", \"port\": 443, \"users\": [{\"id\": "
       "\"6f1c0b7e-3a52-4c8e-9d11-2b7a0c9e5f31\", \"encryption\": \"none\"}]}]}},\n"
    << "    {\"tag\": \"direct\", \"protocol\": \"freedom\"}],\n";
  if (!fake.empty()) c << "  \"fakeXray\": \"" << fake << "\",\n";
  c << "  \"morvaneMeta\": {\"panelHost\": \"panel.example.test\"}\n}\n";
  return c.str();
}

std::string StartArgs(const std::string& config, bool proxyOnly) {
  return "{\"remark\":\"Test server\",\"config\":" + Quote(config) +
         ",\"proxy_only\":" + (proxyOnly ? "true" : "false") + "}";
}

// The machine as the key property compares it (the tunnel adapter's own
// session settings are not undone by design).
std::string NetworkView(netsim::Machine m) {
  for (netsim::Adapter& a : m.adapters) {
    if (a.name.rfind("Morvane", 0) != 0) continue;
    a.up = false;
    a.metric = 0;
    a.auto_metric = true;
    a.dns4.clear();
    a.dns6.clear();
  }
  return netsim::Describe(m);
}

struct HostRun {
  std::vector<std::string> lines;
  bool timed_out = false;
  DWORD exit_code = 0;
  std::string output;

  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Replies and events, in order, without the thread mark.
  std::vector<std::string> Outcomes() const {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.rfind("reply ", 0) != 0 && l.rfind("event ", 0) != 0) continue;
      size_t mark = l.rfind(" thread=");
      out.push_back(mark == std::string::npos ? l : l.substr(0, mark));
    }
    return out;
  }
  std::string Reply(const std::string& method) const {
    for (const std::string& l : Outcomes())
      if (l.rfind("reply " + method + " ", 0) == 0) return l.substr(7 + method.size());
    return "(no reply)";
  }
  // The event lists' fields, in order.
  std::vector<std::vector<std::string>> Events() const {
    std::vector<std::vector<std::string>> out;
    for (const std::string& l : Outcomes()) {
      if (l.rfind("event [", 0) != 0) continue;
      std::vector<std::string> fields;
      std::string body = l.substr(7, l.size() - 8);
      std::stringstream in(body);
      for (std::string f; std::getline(in, f, ',');) fields.push_back(f.substr(1, f.size() - 2));
      out.push_back(fields);
    }
    return out;
  }
};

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
    fs::remove_all(mt::ExeDir() / "sim");
    sim_ = new netsim::SimSession(mt::ExeDir() / "sim", mt::FakesDir());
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

  // Runs the host on `script` with extra environment variables; the host's
  // output is split into lines.
  static HostRun Run(const std::string& script, const std::map<std::wstring, std::wstring>& env = {},
                     const std::wstring& extraArgs = L"", DWORD timeoutMs = 240000) {
    fs::path file = mt::ExeDir() / "script.txt";
    mt::WriteFileBytes(file, script);
    for (const auto& e : env) SetEnvironmentVariableW(e.first.c_str(), e.second.c_str());
    std::wstring cmd = L"\"" + (mt::ExeDir() / "flutter_host.exe").wstring() + L"\" \"" +
                       (mt::ExeDir() / "morvane_vless_windows_plugin.dll").wstring() + L"\" \"" +
                       file.wstring() + L"\"" + extraArgs;
    mt::ProcessResult r = mt::RunProcess(cmd, timeoutMs, mt::ExeDir());
    for (const auto& e : env) SetEnvironmentVariableW(e.first.c_str(), nullptr);
    HostRun run;
    run.timed_out = r.timed_out;
    run.exit_code = r.exit_code;
    run.output = r.output;
    run.lines = mt::SplitLines(r.output);
    return run;
  }

  static void ExpectClean(const HostRun& run) {
    EXPECT_FALSE(run.timed_out) << run.output;
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_TRUE(run.Starting("fault").empty()) << run.output;
    EXPECT_TRUE(run.Starting("timeout").empty()) << run.output;
    EXPECT_FALSE(run.Starting("exit").empty()) << run.output;
    for (const std::string& l : run.lines) {
      if (l.rfind("reply ", 0) == 0 || l.rfind("event ", 0) == 0) {
        EXPECT_NE(l.find(" thread=platform"), std::string::npos) << l;
      }
    }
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
  HostRun run = Run("listen\n"
                    "call startVless " + StartArgs(config, false) + "\n"
                    "wait-reply startVless 30000\n"
                    "wait-event CONNECTED 60000\n"
                    "wait-event CONNECTED 5000\n"
                    "wait-event CONNECTED 5000\n"
                    "call getVpnTunnelState\n"
                    "call getConnectedServerDelay {\"url\":" + Quote(url) + "}\n"
                    "wait-reply getConnectedServerDelay 20000\n"
                    "call getServerDelay {\"config\":" + Quote(SessionConfig(port)) + ",\"url\":" + Quote(url) + "}\n"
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
  // Ticks of the first session: connected seconds never go down, totals come
  // from the double, and each speed is the difference of two totals.
  long long lastSeconds = 0, lastUp = 0, maxSeconds = 0;
  bool traffic = false;
  size_t i = 2;
  for (; i < events.size() && events[i][5] != "CONNECTING"; ++i) {
    const auto& e = events[i];
    ASSERT_EQ(e.size(), 6u);
    long long seconds = std::stoll(e[0]), up = std::stoll(e[3]);
    EXPECT_GE(seconds, lastSeconds);
    if (e[5] == "CONNECTED") {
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

}  // namespace
