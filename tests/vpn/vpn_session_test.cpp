// VPN mode end to end under Wine, against the simulated Windows network: the
// xray.exe and tun2socks.exe doubles in the xray folder of the program, the
// recording route/netsh/ipconfig doubles, the wintun.dll double and the
// simulated WFP. Each session, ready and stopped or failed on its own, must
// leave the network, the DNS-client policy values and the temporary folder as
// they were, and no xray.exe or tun2socks.exe of ours running.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/config/api_ports.h"
#include "engine/config/ports.h"
#include "engine/records/backup_store.h"
#include "engine/leak/dns_guard.h"
#include "engine/leak/smhnr_policy.h"
#include "engine/leak/wfp_api.h"
#include "engine/net/route_record.h"
#include "engine/process/child_token.h"
#include "engine/records/record_owner.h"
#include "engine/vpn/network_records.h"
#include "engine/vpn/probes.h"
#include "engine/vpn/vpn_controller.h"
#include "engine/vpn/vpn_service.h"
#include "tests/fakes/http_server/loopback_http_server.h"
#include "tests/fakes/netsim/api/sim_dns_settings.h"
#include "tests/fakes/netsim/api/sim_session.h"
#include "tests/fakes/netsim/net_model.h"
#include "tests/fakes/netsim/wfp_sim.h"
#include "tests/proxy/fake_proxy_store.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path XrayFolder() { return mt::ExeDir() / "xray"; }

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// Whether the session reports traffic both ways within 8 s.
bool TotalsArrive(VpnController& vpn) {
  int64_t up = 0, down = 0;
  return WaitFor(
      [&] {
        vpn.GetTraffic(&up, &down);
        return up > 0 && down > 0;
      },
      8s);
}

// The session settings the connect sequence gives its own adapter every time
// (up while tun2socks holds it, interface metric 1, the tunnel's DNS) are not
// undone by design; everything else of the machine must come back exactly.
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

std::string PolicyValue(const wchar_t* key, const wchar_t* name) {
  DWORD value = 0, size = sizeof(value);
  LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
  return rc == ERROR_SUCCESS ? std::to_string(value) : "absent";
}

std::string PolicyValues() {
  return PolicyValue(kSmhnrPolicyKey, kSmhnrValueName) + "/" +
         PolicyValue(kParallelDnsKey, kParallelDnsValueName);
}

std::vector<std::string> TempListing() {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(mt::PrivateTempDir(), ec), end; !ec && it != end;
       it.increment(ec))
    out.push_back(it->path().u8string());
  std::sort(out.begin(), out.end());
  return out;
}

// xray.exe and tun2socks.exe processes whose image lies in our xray folder.
int OurChildrenRunning() {
  int count = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  std::wstring folder = XrayFolder().wstring();
  std::transform(folder.begin(), folder.end(), folder.begin(), ::towlower);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    std::wstring exe = e.szExeFile;
    std::transform(exe.begin(), exe.end(), exe.begin(), ::towlower);
    if (exe != L"xray.exe" && exe != L"tun2socks.exe") continue;
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
    if (!p) continue;
    wchar_t image[MAX_PATH * 2] = {};
    DWORD len = MAX_PATH * 2;
    DWORD code = 0;
    if (QueryFullProcessImageNameW(p, 0, image, &len) && GetExitCodeProcess(p, &code) &&
        code == STILL_ACTIVE) {
      std::wstring path(image, len);
      std::transform(path.begin(), path.end(), path.begin(), ::towlower);
      if (path.rfind(folder, 0) == 0) ++count;
    }
    CloseHandle(p);
  }
  CloseHandle(snap);
  return count;
}

// Ends the command doubles still running from `folder` (one held in a hang
// outlives the command's time-out and would change the machine later).
void EndCommandDoublesIn(const fs::path& folder) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  std::wstring prefix = folder.wstring();
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), ::towlower);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, e.th32ProcessID);
    if (!p) continue;
    wchar_t image[MAX_PATH * 2] = {};
    DWORD len = MAX_PATH * 2;
    if (QueryFullProcessImageNameW(p, 0, image, &len)) {
      std::wstring path(image, len);
      std::transform(path.begin(), path.end(), path.begin(), ::towlower);
      if (path.rfind(prefix, 0) == 0) TerminateProcess(p, 1);
    }
    CloseHandle(p);
  }
  CloseHandle(snap);
}

bool ReadFileBytesContains(const fs::path& p, const std::string& text) {
  std::error_code ec;
  return fs::exists(p, ec) && mt::ReadFileBytes(p).find(text) != std::string::npos;
}

// The process id the tun2socks double recorded.
DWORD Tun2SocksPid() {
  for (const std::string& line : mt::SplitLines(mt::ReadFileBytes(XrayFolder() / "tun2socks.record")))
    if (line.rfind("pid=", 0) == 0) return static_cast<DWORD>(std::stoul(line.substr(4)));
  return 0;
}

// Everything the key property compares.
struct Snapshot {
  std::string network;
  std::string policy;
  std::vector<std::string> temp;
};

// The configuration a user would import: a socks inbound, a VLESS outbound
// tagged "proxy", the panel host in the meta members.
std::string SessionConfig(uint16_t socksPort, const std::string& server, const std::string& fake,
                          const std::string& meta = "\"panelHost\": \"panel.example.test\"") {
  std::ostringstream c;
  c << "{\n  \"log\": {\"loglevel\": \"warning\"},\n"
    << "  \"inbounds\": [{\"tag\": \"socks-in\", \"port\": " << socksPort
    << ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\", \"settings\": {\"udp\": true}}],\n"
    << "  \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": "
       "[{\"address\": \""
    << server
    << "\", \"port\": 443, \"users\": [{\"id\": \"6f1c0b7e-3a52-4c8e-9d11-2b7a0c9e5f31\", "
       "\"encryption\": \"none\"}]}]}},\n"
    << "    {\"tag\": \"direct\", \"protocol\": \"freedom\"}],\n";
  if (!fake.empty()) c << "  \"fakeXray\": \"" << fake << "\",\n";
  c << "  \"morvaneMeta\": {" << meta << "}\n}\n";
  return c.str();
}

class VpnSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::create_directories(XrayFolder());
    for (const char* f : {"xray.exe", "tun2socks.exe", "wintun.dll"}) {
      fs::remove(XrayFolder() / f);
      mt::CopyFileTo(mt::FakesDir() / f, XrayFolder() / f);
    }
    fs::remove(XrayFolder() / "xray_record.txt");
    mt::WriteFileBytes(XrayFolder() / "geoip.dat", "geoip");
    mt::WriteFileBytes(XrayFolder() / "geosite.dat", "geosite");
    fs::remove_all(mt::ExeDir() / "sim");
    sim_ = new netsim::SimSession(mt::ExeDir() / "sim", mt::FakesDir());
    netsim::InstallSimDnsSettingsApi();
    SetWfpApiForTesting(netsim::WfpSimApi());
    server_ = new mt::LoopbackHttpServer(204);
    ASSERT_TRUE(server_->ok());
    SetProbeUrlsForTesting(server_->Url("/generate_204"), server_->Url("/generate_204"));
    // The controller, its VpnService and the persistent adapter come up once.
    VpnController::Instance().SetStateCallback([] { ++callbacks_; });
  }

  static void TearDownTestSuite() {
    VpnController::Instance().Stop();
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // Each test starts from the machine as the last one left it, minus its switches.
    sim_->Update([](netsim::Machine& m) {
      m.settings.erase("fail_if_contains");
      m.settings.erase("hang_if_contains");
    });
    fs::remove(XrayFolder() / "tun2socks.script");
    callbacks_ = 0;
    socks_port_ = morvane::FindFreeLoopbackPort();
    ASSERT_NE(socks_port_, 0);
  }

  void TearDown() override {
    VpnController::Instance().Stop();
    EXPECT_EQ(sim_->UnknownCommandReport(), "");
  }

  static Snapshot Take() { return {NetworkView(sim_->Load()), PolicyValues(), TempListing()}; }

  void ExpectAsBefore(const Snapshot& before, const std::string& label) {
    Snapshot after = Take();
    EXPECT_EQ(after.network, before.network) << label << ": simulated network changed";
    EXPECT_EQ(after.policy, before.policy) << label << ": DNS-client policy values changed";
    EXPECT_EQ(after.temp, before.temp) << label << ": temporary folder changed";
    EXPECT_TRUE(netsim::WfpSnapshot().empty()) << label << ": WFP objects left";
    EXPECT_EQ(OurChildrenRunning(), 0) << label << ": xray.exe or tun2socks.exe left running";
  }

  static void ExpectInOrder(const mt::LogWatch& log, const std::vector<std::string>& expected,
                            const std::string& label) {
    std::vector<std::string> lines = log.Matching(expected);
    size_t next = 0;
    for (const std::string& line : lines)
      if (next < expected.size() && line.find(expected[next]) != std::string::npos) ++next;
    EXPECT_EQ(next, expected.size()) << label << ": missing or out of order: "
                                     << (next < expected.size() ? expected[next] : "");
  }

  std::string Config(const std::string& fake = "", const std::string& server = "203.0.113.5") {
    return SessionConfig(socks_port_, server, fake);
  }

  static netsim::SimSession* sim_;
  static mt::LoopbackHttpServer* server_;
  static std::atomic<int> callbacks_;
  uint16_t socks_port_ = 0;
};

// Rights as the service hands them to the start it is about to make (empty:
// the engine here runs its children with its own).
std::shared_ptr<morvane::CallerRights> HandCallerRights() {
  auto rights = std::make_shared<morvane::CallerRights>();
  morvane::SetNextSessionCallerRights(rights);
  return rights;
}

// A session that failed, at its start or later, keeps no caller's rights.
void ExpectNoCallerRightsKept(const std::shared_ptr<morvane::CallerRights>& handed) {
  EXPECT_EQ(morvane::SessionCallerRights(), nullptr) << "the failed session's caller rights were kept";
  EXPECT_EQ(handed.use_count(), 1) << "something still holds them";
}

netsim::SimSession* VpnSessionTest::sim_ = nullptr;
mt::LoopbackHttpServer* VpnSessionTest::server_ = nullptr;
std::atomic<int> VpnSessionTest::callbacks_{0};

TEST_F(VpnSessionTest, ConnectsReportsTrafficAndStopsLeavingNothingBehind) {
  VpnController& vpn = VpnController::Instance();
  Snapshot before = Take();
  mt::LogWatch log;
  const size_t requestsBefore = server_->Requests().size();

  std::string error;
  ASSERT_TRUE(vpn.Start(Config(), false, &error)) << error;
  EXPECT_TRUE(vpn.running_);
  // (On a loaded machine the command doubles make a connect take a minute.)
  ASSERT_TRUE(WaitFor([&] { return vpn.IsConnected(); }, 90s))
      << "tunnel never became ready";
  EXPECT_TRUE(log.Contains("Morvane tunnel ready (SOCKS + TUN path + DNS guard)"));
  ExpectInOrder(log,
                {"SOCKS listen ready on 127.0.0.1:" + std::to_string(socks_port_),
                 "Physical gateway: 192.168.1.1", "pre-ready SOCKS probe OK (",
                 "pre-ready TUN path probe OK (", "dns-leak: Morvane OS DNS set to ",
                 "Morvane tunnel ready (SOCKS + TUN path + DNS guard)"},
                "ready");

  // The SOCKS probe went through Xray: the double relayed it and counts its bytes.
  EXPECT_TRUE(ReadFileBytesContains(XrayFolder() / "xray_record.txt",
                                    "relayed pid=")) << "no connection relayed by xray";
  EXPECT_TRUE(TotalsArrive(vpn)) << "no traffic totals from the statistics query";
  EXPECT_GE(server_->Requests().size(), requestsBefore + 2);
  // The API the rewrite added listens on this program's own port, never on
  // the shipped one that another suite or a running client may use.
  const std::vector<uint16_t> asked = mt::StatisticsPortsAsked(XrayFolder() / "xray_record.txt");
  EXPECT_NE(std::find(asked.begin(), asked.end(), morvane::DefaultApiPorts().vpn), asked.end());
  EXPECT_EQ(std::find(asked.begin(), asked.end(), morvane::kVpnApiPort), asked.end());

  // While the tunnel stands the machine routes through it.
  netsim::Machine during = sim_->Load();
  bool tunnelDefault = false;
  for (const netsim::Route& r : during.routes)
    if (r.family == 4 && r.prefix == 0 && r.next_hop == "10.0.85.1") tunnelDefault = true;
  EXPECT_TRUE(tunnelDefault);
  EXPECT_FALSE(netsim::WfpSnapshot().empty());
  EXPECT_EQ(vpn.TestDelay(server_->Url("/generate_204")) >= 0, true);

  vpn.Stop();
  EXPECT_FALSE(vpn.IsConnected());
  EXPECT_FALSE(vpn.running_);
  int64_t up = -1, down = -1;
  vpn.GetTraffic(&up, &down);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(down, 0);
  EXPECT_TRUE(log.Contains("Stop completed in "));
  EXPECT_EQ(callbacks_.load(), 1);
  ExpectAsBefore(before, "ready and stopped");
}

// The statistics of a core before 1.8.24, which prints its values as JSON
// strings (the double claims 1.8.24 and prints numbers unless told).
TEST_F(VpnSessionTest, TotalsFromACoreThatQuotesItsValues) {
  VpnController& vpn = VpnController::Instance();
  std::string error;
  ASSERT_TRUE(vpn.Start(Config("version=1.8.23"), false, &error)) << error;
  ASSERT_TRUE(WaitFor([&] { return vpn.IsConnected(); }, 90s)) << "tunnel never became ready";
  EXPECT_TRUE(TotalsArrive(vpn)) << "no traffic totals from the quoted statistics";
  vpn.Stop();
}

// A configuration with an API of its own: the totals are asked where that
// API is served, through its own inbound or at its own listen address.
TEST_F(VpnSessionTest, TotalsFromTheConfigurationsOwnApi) {
  VpnController& vpn = VpnController::Instance();
  const uint16_t port = morvane::FindFreeLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port);
  const std::pair<const char*, std::string> rows[] = {
      {"an API inbound of its own",
       "\"api\": {\"tag\": \"api\", \"services\": [\"StatsService\"]},\n"
       "  \"inbounds\": [{\"tag\": \"api\", \"port\": " + p +
           ", \"listen\": \"127.0.0.1\", \"protocol\": \"dokodemo-door\", \"settings\": {\"address\": \"127.0.0.1\"}},"},
      {"Xray's own listen address", "\"api\": {\"tag\": \"api\", \"listen\": \"localhost:" + p +
                                        "\", \"services\": [\"StatsService\"]},\n  \"inbounds\": ["},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    std::string config = Config();
    const size_t at = config.find("\"inbounds\": [");
    ASSERT_NE(at, std::string::npos);
    config.replace(at, std::string("\"inbounds\": [").size(), row.second);
    std::string error;
    ASSERT_TRUE(vpn.Start(config, false, &error)) << error;
    ASSERT_TRUE(WaitFor([&] { return vpn.IsConnected(); }, 90s)) << "tunnel never became ready";
    EXPECT_TRUE(TotalsArrive(vpn)) << "no traffic totals from the configuration's API";
    vpn.Stop();
  }
}

// One row per way a connect can fail: the failing step, its log lines in
// order, and for every row the same end: no tunnel, running_ cleared, one
// state callback, and the machine, the policy values and the temporary
// folder as before the start, with no child of ours left, and no caller's
// rights kept.
TEST_F(VpnSessionTest, EveryFailedConnectCleansUpAndReportsOnce) {
  struct Row {
    std::string label;
    std::string fakeXray;                 // failure mode of the xray double
    std::string server = "203.0.113.5";   // server address in the configuration
    std::string failIfContains;           // command lines the doubles refuse
    std::string tun2socksScript;
    bool removeAdapter = false;           // no Wintun adapter, and none can be created
    bool closedProbeUrls = false;         // check URLs on a port where nothing listens
    bool failGuard = false;               // the WFP engine cannot be opened
    bool killTun2SocksWhenReady = false;
    std::vector<std::string> lines;
  };
  const std::string closedUrl = "http://127.0.0.1:" + std::to_string(morvane::FindFreeLoopbackPort()) +
                                "/generate_204";
  std::vector<Row> rows;
  auto add = [&rows](const std::string& label) -> Row& {
    rows.emplace_back();
    rows.back().label = label;
    return rows.back();
  };
  add("validation fails").fakeXray = "test-exit=23";
  rows.back().lines = {"Xray config validation failed (exit 23)", "Injected Xray config failed validation"};
  add("xray exits at once").fakeXray = "exit=3";
  rows.back().lines = {"ERROR: Xray exited while waiting for SOCKS listen", "ERROR: SOCKS not listening on 127.0.0.1:",
                       "ERROR: Xray SOCKS not ready on 127.0.0.1:"};
  add("xray cannot listen: the port it names").fakeXray = "listen-taken";
  rows.back().lines = {"ERROR: Xray exited while waiting for SOCKS listen",
                       "ERROR: Xray could not listen on port {socks}: another program holds it"};
  add("xray never listens").fakeXray = "no-socks";
  rows.back().lines = {"ERROR: SOCKS not listening on 127.0.0.1:", "ERROR: Xray SOCKS not ready on 127.0.0.1:"};
  add("adapter never appears");
  rows.back().removeAdapter = true;
  rows.back().tun2socksScript = "sleep 300\nexit 1\n";
  rows.back().lines = {"Morvane adapter did not appear within 20s"};
  add("address not set");
  rows.back().failIfContains = "set address";
  rows.back().lines = {"ERROR: Morvane adapter missing 10.0.85.2 after set address",
                       "=== connect diagnostics begin ===", "diag: adapter_ip_10.0.85.2=no",
                       "=== connect diagnostics end ==="};
  add("server does not resolve").server = "nowhere.example.test";
  rows.back().lines = {"ERROR: could not resolve VPN server address: nowhere.example.test",
                       "ERROR: server bypass incomplete — aborting connect", "=== connect diagnostics begin ==="};
  add("SOCKS path dead");
  rows.back().closedProbeUrls = true;
  rows.back().lines = {"pre-ready SOCKS probe FAILED socks=", "attempt=4",
                       "ERROR: SOCKS data path not healthy — aborting connect", "=== connect diagnostics end ==="};
  add("default route not winning");
  rows.back().failIfContains = "add route 0.0.0.0/0";
  rows.back().lines = {"WARNING: default route missing/losing after first netsh add — retrying",
                       "ERROR: IPv4 default via Morvane not winning — aborting connect"};
  add("DNS guard cannot be installed");
  rows.back().failGuard = true;
  rows.back().lines = {"dns-leak: ERROR WFP DNS guard install failed",
                       "ERROR: DNS leak protection failed — aborting connect"};
  add("tun2socks dies after ready");
  rows.back().killTun2SocksWhenReady = true;
  rows.back().lines = {"Morvane tunnel ready (SOCKS + TUN path + DNS guard)", "Tun2Socks process exited unexpectedly"};

  VpnController& vpn = VpnController::Instance();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    callbacks_ = 0;
    // A port of its own for each row: the Xray that the last row's abort
    // terminated may still hold the old one for a moment on a loaded machine.
    socks_port_ = morvane::FindFreeLoopbackPort();
    ASSERT_NE(socks_port_, 0);
    fs::remove(XrayFolder() / "tun2socks.script");
    if (!row.tun2socksScript.empty()) mt::WriteFileBytes(XrayFolder() / "tun2socks.script", row.tun2socksScript);
    netsim::Machine saved = sim_->Load();
    sim_->Update([&](netsim::Machine& m) {
      m.settings.erase("fail_if_contains");
      if (!row.failIfContains.empty()) m.settings["fail_if_contains"] = row.failIfContains;
      if (row.removeAdapter) {
        m.adapters.erase(std::remove_if(m.adapters.begin(), m.adapters.end(),
                                        [](const netsim::Adapter& a) { return a.name.rfind("Morvane", 0) == 0; }),
                         m.adapters.end());
        m.settings["wintun_create_error"] = "5";
      }
    });
    if (row.closedProbeUrls) SetProbeUrlsForTesting(closedUrl, closedUrl);
    if (row.failGuard) netsim::WfpFailCall("FwpmEngineOpen0", 1764);
    Snapshot before = Take();
    mt::LogWatch log;

    std::string error;
    const std::shared_ptr<morvane::CallerRights> rights = HandCallerRights();
    ASSERT_TRUE(vpn.Start(Config(row.fakeXray, row.server), false, &error)) << error;
    if (row.killTun2SocksWhenReady) {
      ASSERT_TRUE(WaitFor([&] { return vpn.IsConnected(); }, 90s));
      HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, Tun2SocksPid());
      ASSERT_NE(p, nullptr);
      TerminateProcess(p, 9);
      CloseHandle(p);
    }
    EXPECT_TRUE(WaitFor([] { return callbacks_.load() > 0; }, 60s)) << "no state callback";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(callbacks_.load(), 1);
    EXPECT_FALSE(vpn.running_);
    EXPECT_FALSE(vpn.IsConnected());
    std::vector<std::string> lines = row.lines;
    for (std::string& line : lines) {
      const size_t at = line.find("{socks}");
      if (at != std::string::npos) line.replace(at, 7, std::to_string(socks_port_));
    }
    ExpectInOrder(log, lines, row.label);
    ExpectAsBefore(before, row.label);
    ExpectNoCallerRightsKept(rights);
    // While this process lives, an owner file naming it would keep a start
    // of the service from its recovery.
    EXPECT_FALSE(fs::exists(GetRecordOwnerPath())) << "the ended connect left its owner file";

    vpn.Stop();
    if (row.closedProbeUrls) SetProbeUrlsForTesting(server_->Url("/generate_204"), server_->Url("/generate_204"));
    if (row.removeAdapter) netsim::SaveMachine(saved);
    sim_->Update([](netsim::Machine& m) { m.settings.erase("fail_if_contains"); });
  }
}

// A stop that lands anywhere in the connect sequence (while Xray starts,
// during the waits, the probes, DNS leak protection) ends it with one
// callback and the same clean machine; the children are never used after
// the stop deleted them.
TEST_F(VpnSessionTest, StopAtAnyPointOfTheConnectCleansUp) {
  VpnController& vpn = VpnController::Instance();
  for (int delayMs : {0, 150, 700, 2500, 5000}) {
    SCOPED_TRACE("stop after " + std::to_string(delayMs) + " ms");
    callbacks_ = 0;
    Snapshot before = Take();
    std::string error;
    ASSERT_TRUE(vpn.Start(Config(), false, &error)) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    vpn.Stop();
    EXPECT_EQ(callbacks_.load(), 1);
    EXPECT_FALSE(vpn.running_);
    EXPECT_FALSE(vpn.IsConnected());
    ExpectAsBefore(before, "stopped after " + std::to_string(delayMs) + " ms");
  }
}

// A connect that fails at once must not leave the controller "running": the
// connect thread here ends, and reports, before Start has returned.
TEST_F(VpnSessionTest, ImmediateConnectFailureNeverLeavesTheSessionRunning) {
  VpnController& vpn = VpnController::Instance();
  bool endedFirst = false;
  vpn.vpn_service_->on_connect_launched_for_testing_ = [&] {
    endedFirst = WaitFor([] { return callbacks_.load() > 0; }, 20s);
  };
  for (int i = 0; i < 2; ++i) {
    callbacks_ = 0;
    std::string error;
    ASSERT_TRUE(vpn.Start(Config("test-exit=1"), false, &error)) << error;
    EXPECT_TRUE(endedFirst) << "attempt " << i << ": the connect did not end before Start returned";
    EXPECT_FALSE(vpn.running_) << "attempt " << i;
    EXPECT_FALSE(vpn.IsConnected());
  }
  vpn.vpn_service_->on_connect_launched_for_testing_ = nullptr;
}

// Addresses written in any other form than the strict dotted one are refused,
// wherever they stand: no route is added that the clean-up could not find,
// and no command reaches the machine's own routes ("route DELETE 0.0.0.00"
// would remove its default route for good).
TEST_F(VpnSessionTest, OddAddressTextsLeaveTheMachineAsBefore) {
  VpnController& vpn = VpnController::Instance();
  for (const char* server : {"010.001.0.5", "0.0.0.00", "203.0.113.05", "+203.0.113.5", "203.0.113.5.",
                             "0x0a.1.2.3"}) {
    SCOPED_TRACE(server);
    Snapshot before = Take();
    mt::LogWatch log;
    // The connect must reach the server step; an Xray double that lost the
    // race for the API port of the session before is started once more.
    for (int attempt = 0; attempt < 3 && !log.Contains("ERROR: server bypass incomplete"); ++attempt) {
      callbacks_ = 0;
      std::string error;
      ASSERT_TRUE(vpn.Start(Config("", server), false, &error)) << error;
      EXPECT_TRUE(WaitFor([] { return callbacks_.load() > 0; }, 60s)) << "no state callback";
      EXPECT_FALSE(vpn.running_);
      vpn.Stop();
    }
    EXPECT_TRUE(log.Contains("ERROR: server bypass incomplete — aborting connect"));
    ExpectAsBefore(before, server);
  }

  // A good server with odd texts in the meta lists; the LAN's own subnet
  // among them is skipped, not replaced by a route via the gateway.
  callbacks_ = 0;
  Snapshot before = Take();
  mt::LogWatch log;
  std::string error;
  const std::string meta =
      "\"panelHost\": \"010.001.0.5\", \"directDomains\": [\"0.0.0.00\", \"full:010.1.1.1\", "
      "\"domain:direct.example.test\"], \"bypassSubnets\": [\"010.0.0.0/8\", \"0.0.0.00/0\", "
      "\"192.168.1.0/24\", \"10.20.0.0/16\"]";
  ASSERT_TRUE(vpn.Start(SessionConfig(socks_port_, "203.0.113.5", "", meta), false, &error)) << error;
  // More bypass commands than the usual session: allow for them.
  ASSERT_TRUE(WaitFor([&] { return vpn.IsConnected(); }, 90s)) << "tunnel never became ready";
  netsim::Machine during = sim_->Load();
  bool lanOnLink = false, lanViaGateway = false, other = false;
  for (const netsim::Route& r : during.routes) {
    if (r.family != 4) continue;
    if (r.destination == "192.168.1.0" && r.prefix == 24) (r.next_hop == "0.0.0.0" ? lanOnLink : lanViaGateway) = true;
    if (r.destination == "10.20.0.0" && r.prefix == 16 && r.next_hop == "192.168.1.1") other = true;
  }
  EXPECT_TRUE(lanOnLink);
  EXPECT_FALSE(lanViaGateway);
  EXPECT_TRUE(other);
  EXPECT_TRUE(log.Contains("bypass: subnet 192.168.1.0/24 is reached on-link, no route added"));
  vpn.Stop();
  ExpectAsBefore(before, "odd meta texts");
}

// A stop that lands in the bypass steps, while one route command hangs, ends
// the sequence there: none of the many further entries gets its command.
TEST_F(VpnSessionTest, StopInTheBypassStepsStartsNoFurtherCommand) {
  VpnController& vpn = VpnController::Instance();
  std::string meta = "\"panelHost\": \"panel.example.test\", \"directDomains\": [";
  for (int i = 1; i <= 8; ++i) meta += std::string(i > 1 ? ", " : "") + "\"203.0.113.10" + std::to_string(i) + "\"";
  meta += "], \"bypassSubnets\": [\"10.20.0.0/16\"], \"shareProxyPorts\": [1080]";
  sim_->Update([](netsim::Machine& m) { m.settings["hang_if_contains"] = "route ADD 203.0.113.10"; });
  sim_->ClearCommands();
  Snapshot before = Take();
  callbacks_ = 0;
  std::string error;
  ASSERT_TRUE(vpn.Start(SessionConfig(socks_port_, "203.0.113.5", "", meta), false, &error)) << error;
  auto hung = [&] {
    int n = 0;
    for (const std::string& c : sim_->Commands()) n += c.rfind("route ADD 203.0.113.10", 0) == 0 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return hung() > 0; }, 40s)) << "the bypass steps never began";
  vpn.Stop();
  EndCommandDoublesIn(sim_->CommandsDir());
  EXPECT_EQ(hung(), 1) << "commands went on after the stop";
  for (const std::string& c : sim_->Commands()) {
    EXPECT_EQ(c.find("10.20.0.0"), std::string::npos) << c;
    EXPECT_EQ(c.find("add rule"), std::string::npos) << c;
  }
  EXPECT_EQ(callbacks_.load(), 1);
  sim_->Update([](netsim::Machine& m) { m.settings.erase("hang_if_contains"); });
  ExpectAsBefore(before, "stopped in the bypass steps");
}

// A start refused by its checks names what is missing and keeps no caller's rights.
TEST_F(VpnSessionTest, StartChecksNameTheMissingFile) {
  VpnController& vpn = VpnController::Instance();
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"wintun.dll", "wintun.dll missing in the xray folder next to mor_vane.exe."},
      {"geosite.dat", "geoip.dat / geosite.dat missing in the xray folder next to mor_vane.exe."},
  };
  for (const Case& c : cases) {
    fs::path file = XrayFolder() / c.file;
    fs::path aside = XrayFolder() / (std::string(c.file) + ".aside");
    fs::rename(file, aside);
    std::string error;
    const std::shared_ptr<morvane::CallerRights> rights = HandCallerRights();
    EXPECT_FALSE(vpn.Start(Config(), false, &error));
    EXPECT_EQ(error, c.message);
    EXPECT_FALSE(vpn.running_);
    ExpectNoCallerRightsKept(rights);
    fs::rename(aside, file);
  }
  std::string error;
  const std::shared_ptr<morvane::CallerRights> rights = HandCallerRights();
  EXPECT_FALSE(vpn.Start("  vless://x", false, &error));
  EXPECT_EQ(error, "Invalid VPN configuration. The server config could not be parsed.");
  ExpectNoCallerRightsKept(rights);
}

// Without the owner file nothing could tell later that the session's
// process is alive: a start whose claim cannot be written (here a folder
// stands at the file's name) fails in either mode before its first step. No
// command ran, no Xray started, nothing was recorded, the user's proxy
// settings are untouched, and no end of a session is reported.
TEST_F(VpnSessionTest, AClaimThatCannotBeWrittenFailsTheStartWithNothingChanged) {
  VpnController& vpn = VpnController::Instance();
  const morvane::ProxyConnectionOptions users{PROXY_TYPE_PROXY, L"proxy.corp.example:3128", L""};
  proxytest::FakeProxyStore store(users);
  ASSERT_TRUE(EnsureBackupFolder());
  const fs::path owner = GetRecordOwnerPath();
  fs::remove(owner);
  fs::create_directory(owner);
  for (bool proxyOnly : {false, true}) {
    SCOPED_TRACE(proxyOnly ? "proxy mode" : "VPN mode");
    Snapshot before = Take();
    fs::remove(XrayFolder() / "xray_record.txt");
    sim_->ClearCommands();
    std::string error;
    EXPECT_FALSE(vpn.Start(Config(), proxyOnly, &error));
    EXPECT_EQ(error, kNetworkSettingsClaimFailedMessage);
    EXPECT_FALSE(vpn.running_);
    EXPECT_TRUE(sim_->Commands().empty()) << sim_->Commands().front();
    EXPECT_FALSE(fs::exists(XrayFolder() / "xray_record.txt")) << "an Xray ran";
    EXPECT_EQ(store.applies(), 0);
    EXPECT_TRUE(store.value() == users);
    EXPECT_FALSE(AnyNetworkRecordPresent());
    EXPECT_EQ(callbacks_.load(), 0);
    ExpectAsBefore(before, "refused start");
  }
  fs::remove(owner);
}

// A process that died in a session left its bypass routes and their record:
// the next session removes them before it adds its own, so they are its own
// and its stop leaves the machine as it was before the dead one.
TEST_F(VpnSessionTest, RoutesOfADeadProcessGoAtTheNextSession) {
  VpnController& vpn = VpnController::Instance();
  Snapshot before = Take();
  const std::vector<AddedRoute> left = {{"203.0.113.5", "255.255.255.255", "192.168.1.1"},
                                        {"8.8.8.8", "255.255.255.255", "192.168.1.1"},
                                        {"203.0.113.10", "255.255.255.255", "192.168.1.1"}};
  ASSERT_TRUE(EnsureBackupFolder());
  mt::WriteFileBytes(GetRouteRecordPath(), FormatRouteRecord(left));
  sim_->Update([&](netsim::Machine& m) {
    for (const AddedRoute& r : left) m.routes.push_back(netsim::Route{4, r.destination, 32, r.gateway, 12, 1, "static"});
  });
  mt::LogWatch log;
  std::string error;
  ASSERT_TRUE(vpn.Start(Config(), false, &error)) << error;
  ASSERT_TRUE(WaitFor([&] { return vpn.IsConnected(); }, 90s)) << "tunnel never became ready";
  ExpectInOrder(log, {"bypass: removed 3 route(s) left by an earlier session", "Physical gateway: 192.168.1.1"},
                "the next session");
  vpn.Stop();
  ExpectAsBefore(before, "after the next session's stop");
  EXPECT_FALSE(std::filesystem::exists(GetRouteRecordPath()));
}

TEST_F(VpnSessionTest, StopBeforeAnySessionRunsTheTeardown) {
  mt::LogWatch log;
  VpnController::Instance().Stop();
  VpnController::Instance().Stop();
  EXPECT_EQ(log.Matching({"Stop completed in "}).size(), 2u);
  EXPECT_FALSE(VpnController::Instance().IsConnected());
  EXPECT_EQ(VpnController::Instance().TestDelay(server_->Url("/generate_204")), -1);
}

// A configuration's comments are read once, as Xray reads them, before
// anything else looks at the text: one that opens with a comment holding a
// brace, and names a log file behind a "#" where the rewriting changes the
// text around it, connects, and Xray (whose double opens every log file it
// is given) creates no log file.
TEST_F(VpnSessionTest, CommentsAreReadAsXrayReadsThemBeforeAnythingElse) {
  VpnController& vpn = VpnController::Instance();
  const fs::path hidden = XrayFolder() / "hidden_access.log";
  fs::remove(hidden);
  std::string path;
  for (char c : mt::Narrow(hidden.wstring())) {
    if (c == '\\') path += '\\';
    path += c;
  }
  std::string config = "# {\n" + Config();
  size_t meta = config.find("  \"morvaneMeta\"");
  ASSERT_NE(meta, std::string::npos);
  config.insert(meta, "  \"dns\": {\"servers\": [\"9.9.9.9\", # ]}, \"log\": {\"access\": \"" + path +
                          "\"}}\n    \"1.0.0.1\"]},\n");
  Snapshot before = Take();
  std::string error;
  ASSERT_TRUE(vpn.Start(config, false, &error)) << error;
  EXPECT_TRUE(WaitFor([&] { return vpn.IsConnected(); }, 90s)) << "tunnel never became ready";
  EXPECT_FALSE(fs::exists(hidden)) << "Xray was given the log file behind the comment";
  vpn.Stop();
  ExpectAsBefore(before, "commented configuration");
  fs::remove(hidden);
}

}  // namespace
