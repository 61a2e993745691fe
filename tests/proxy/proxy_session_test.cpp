// Proxy-mode sessions with the xray double: SOCKS served, the system proxy
// pointed at it while running and the user's own settings back after every
// end, traffic totals from the statistics query, and the session's ends.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "engine/config/api_ports.h"
#include "engine/http/socks_http.h"
#include "engine/proxy/proxy_service.h"
#include "engine/proxy/system_proxy.h"
#include "tests/fakes/http_server/loopback_http_server.h"
#include "tests/proxy/fake_proxy_store.h"
#include "tests/proxy/proxy_test_util.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;
using proxytest::ReadProxySettings;
using proxytest::WaitUntil;

namespace {

bool ProxyPointsAt(uint16_t port) {
  auto s = ReadProxySettings();
  return s.ok && (s.flags & PROXY_TYPE_PROXY) &&
         s.server == L"socks=localhost:" + std::to_wstring(port);
}

bool ProxyIsOff() {
  auto s = ReadProxySettings();
  return s.ok && !(s.flags & PROXY_TYPE_PROXY);
}

class ProxySession : public ::testing::Test {
 protected:
  void SetUp() override { record_ = proxytest::InstallXrayDouble("session_record.txt"); }
  void TearDown() override { SetEnvironmentVariableW(L"MORVANE_FAKE_XRAY_MODE", nullptr); }

  // Pid of the latest "-config" run of the double.
  DWORD LastRunPid() {
    DWORD pid = 0;
    for (const auto& l : proxytest::RecordLines(record_, "call")) {
      if (l.find("args=-config\t") != std::string::npos) pid = proxytest::PidOf(l);
    }
    return pid;
  }

  std::filesystem::path record_;
};

TEST_F(ProxySession, ServesSocksWithSystemProxyAndTotals) {
  uint16_t port = proxytest::FreePort();
  ProxyService svc;
  ASSERT_TRUE(svc.Start(proxytest::SocksConfig(port)));
  ASSERT_TRUE(WaitUntil([&] { return ProxyPointsAt(port); }, 8000));

  // The temporary configuration: our protected folder, a fresh name, the
  // statistics API only.
  std::filesystem::path temp = svc.TempConfigPath();
  EXPECT_EQ(temp.parent_path(), mt::PrivateTempDir() / L"flutter_vless");
  EXPECT_TRUE(morvane::IsTempFileName(mt::Narrow(temp.filename().wstring()), "xray_config_", ".json"));
  std::string written = mt::ReadFileBytes(temp);
  EXPECT_NE(written.find("StatsService"), std::string::npos);
  EXPECT_EQ(written.find("HandlerService"), std::string::npos);
  EXPECT_EQ(written.find("LoggerService"), std::string::npos);

  // Xray got the file, in its own folder.
  // (The statistics thread's queries are calls too: pick the run itself.)
  std::string run;
  for (const auto& l : proxytest::RecordLines(record_, "call"))
    if (l.find("args=-config\t") != std::string::npos) run = l;
  ASSERT_FALSE(run.empty());
  EXPECT_NE(run.find("args=-config\t" + mt::Narrow(temp.wstring())), std::string::npos) << run;
  EXPECT_NE(run.find("cwd=" + mt::Narrow(mt::ExeDir().wstring())), std::string::npos) << run;

  // While running, the version is the first line of "xray version"; the
  // same xray.exe answers it from memory the next time.
  auto versionRuns = [this] {
    size_t n = 0;
    for (const auto& l : proxytest::RecordLines(record_, "call"))
      if (l.find("args=version") != std::string::npos) ++n;
    return n;
  };
  const std::string line = "Xray 1.8.24 (Xray, Penetrates Everything.) 4a3bd3e (go1.22.4 windows/amd64)";
  EXPECT_EQ(svc.GetCoreVersion(), line);
  const size_t runs = versionRuns();
  EXPECT_GE(runs, 1u);
  EXPECT_EQ(svc.GetCoreVersion(), line);
  EXPECT_EQ(versionRuns(), runs) << "the same xray.exe was run again";

  // Traffic through the SOCKS port shows in the totals (inbound and outbound
  // counters both count).
  mt::LoopbackHttpServer server(204);
  morvane::http::HttpRequestOptions o;
  o.url = server.Url("/t");
  o.socks_port = port;
  ASSERT_TRUE(morvane::http::SendHttpRequest(o).ok);
  morvane::http::HttpUrl u;
  ASSERT_TRUE(morvane::http::ParseHttpUrl(o.url, &u));
  const int64_t up = 2 * static_cast<int64_t>(morvane::http::BuildHttpRequest("HEAD", u, "Morvane/1.0").size());
  const int64_t down = 2 * static_cast<int64_t>(server.ResponseFor("HEAD").size());
  int64_t gotUp = 0, gotDown = 0;
  EXPECT_TRUE(WaitUntil([&] {
    svc.GetTraffic(gotUp, gotDown);
    return gotUp == up && gotDown == down;
  }, 8000)) << gotUp << " " << gotDown;
  // Asked on this program's own API port, never on the shipped 10085.
  for (uint16_t asked : mt::StatisticsPortsAsked(record_)) EXPECT_EQ(asked, morvane::DefaultApiPorts().proxy);
  EXPECT_FALSE(mt::StatisticsPortsAsked(record_).empty());

  // A statistics query that hangs (and is cut off) keeps the totals.
  SetEnvironmentVariableW(L"MORVANE_FAKE_XRAY_MODE", L"stats-hang");
  Sleep(4500);
  svc.GetTraffic(gotUp, gotDown);
  EXPECT_EQ(gotUp, up);
  EXPECT_EQ(gotDown, down);
  SetEnvironmentVariableW(L"MORVANE_FAKE_XRAY_MODE", nullptr);

  DWORD pid = LastRunPid();
  svc.Stop();
  EXPECT_TRUE(ProxyIsOff());
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_TRUE(proxytest::ProcessEnded(pid));
  svc.GetTraffic(gotUp, gotDown);
  EXPECT_EQ(gotUp, 0);
  EXPECT_EQ(gotDown, 0);
}

// Every end of a session (stop, Xray's death, the end of the object at process
// exit) puts back exactly the settings the user had before it, whatever kind
// they were. The store keeps every option (WinINet under Wine would not).
TEST_F(ProxySession, EveryEndPutsBackTheUsersSettings) {
  enum class End { kStop, kXrayDies, kDestroyed };
  struct Row {
    size_t kind;
    End end;
  };
  const auto kinds = proxytest::PreviousKinds();
  const Row rows[] = {{0, End::kStop},     {1, End::kStop},     {2, End::kStop},
                      {3, End::kStop},     {1, End::kXrayDies}, {2, End::kDestroyed},
                      {3, End::kXrayDies}};
  for (const Row& row : rows) {
    const auto& kind = kinds[row.kind];
    SCOPED_TRACE(kind.first + (row.end == End::kStop        ? " / stop"
                               : row.end == End::kXrayDies ? " / xray dies"
                                                           : " / destroyed"));
    proxytest::FakeProxyStore store(kind.second);
    uint16_t port = proxytest::FreePort();
    const std::wstring ours = L"socks=localhost:" + std::to_wstring(port);
    auto svc = std::make_unique<ProxyService>();
    std::string extra = row.end == End::kXrayDies ? "  \"fakeXray\": \"die-after=1500\"" : "";
    ASSERT_TRUE(svc->Start(proxytest::SocksConfig(port, extra)));
    ASSERT_TRUE(WaitUntil([&] { return store.value().server == ours; }, 8000));
    EXPECT_EQ(store.value().flags, static_cast<DWORD>(PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY));
    EXPECT_EQ(store.value().bypass, mt::Widen(morvane::kSystemProxyBypassList));
    DWORD pid = LastRunPid();
    switch (row.end) {
      case End::kStop:
        svc->Stop();
        break;
      case End::kXrayDies:
        // Nobody calls Stop: the session's own end puts the settings back.
        ASSERT_TRUE(WaitUntil([&] { return proxytest::ProcessEnded(pid); }, 5000));
        EXPECT_TRUE(WaitUntil([&] { return store.value() == kind.second; }, 3000));
        break;
      case End::kDestroyed:
        svc.reset();
        break;
    }
    EXPECT_TRUE(store.value() == kind.second);
    // Whatever ends it later writes nothing more.
    int writes = store.applies();
    if (svc) svc->Stop();
    svc.reset();
    EXPECT_EQ(store.applies(), writes);
  }
}

// A session that ends by itself (Xray dies, or never comes up) tells its
// owner once, after the user's settings are back and its temporary file is
// gone; a stop is never reported.
TEST_F(ProxySession, EndsByItselfAreReportedOnceAndStopsNever) {
  enum class End { kStop, kXrayDies, kXrayNeverComesUp };
  for (End end : {End::kStop, End::kXrayDies, End::kXrayNeverComesUp}) {
    SCOPED_TRACE(end == End::kStop ? "stop" : end == End::kXrayDies ? "xray dies" : "xray never comes up");
    const morvane::ProxyConnectionOptions manual = proxytest::PreviousKinds()[1].second;
    proxytest::FakeProxyStore store(manual);
    ProxyService svc;
    std::atomic<int> reports{0};
    std::atomic<bool> settingsBackWhenTold{false};
    std::atomic<bool> fileGoneWhenTold{false};
    svc.SetStateCallback([&] {
      ++reports;
      settingsBackWhenTold = store.value() == manual;
      fileGoneWhenTold = proxytest::TempConfigFiles().empty();
    });
    uint16_t port = proxytest::FreePort();
    const std::string cue = end == End::kXrayDies           ? "  \"fakeXray\": \"die-after=1500\""
                            : end == End::kXrayNeverComesUp ? "  \"fakeXray\": \"exit=3\""
                                                            : "";
    ASSERT_TRUE(svc.Start(proxytest::SocksConfig(port, cue)));
    if (end == End::kStop) {
      ASSERT_TRUE(WaitUntil([&] { return store.value().server == L"socks=localhost:" + std::to_wstring(port); },
                            8000));
      svc.Stop();
      Sleep(700);
      EXPECT_EQ(reports.load(), 0);
    } else {
      EXPECT_TRUE(WaitUntil([&] { return reports.load() > 0; }, 10000));
      Sleep(700);
      EXPECT_EQ(reports.load(), 1);
      EXPECT_TRUE(settingsBackWhenTold.load());
      EXPECT_TRUE(fileGoneWhenTold.load());
      svc.Stop();
      EXPECT_EQ(reports.load(), 1);
    }
    EXPECT_TRUE(store.value() == manual);
    EXPECT_EQ(store.record(), "");
    svc.SetStateCallback(nullptr);
  }
}

// An engine that never set the proxy never writes the settings, at stop or at
// its end.
TEST_F(ProxySession, NoSessionNoWrite) {
  proxytest::FakeProxyStore store(proxytest::PreviousKinds()[2].second);
  {
    ProxyService svc;
    svc.Stop();
    EXPECT_FALSE(svc.Start("}{"));
    svc.Stop();
  }
  EXPECT_EQ(store.applies(), 0);
}

// The same with the real per-connection options, as far as WinINet under Wine
// keeps them (flags and server text).
TEST_F(ProxySession, LiveManualProxyComesBack) {
  const morvane::ProxyOptionsStore& live = morvane::RealProxyOptionsStore();
  morvane::ProxyConnectionOptions manual{PROXY_TYPE_PROXY, L"proxy.corp.example:3128", L""};
  ASSERT_TRUE(live.apply(manual));
  auto isManual = [] {
    auto s = ReadProxySettings();
    return s.ok && (s.flags & PROXY_TYPE_PROXY) && s.server == L"proxy.corp.example:3128";
  };
  {
    auto now = ReadProxySettings();
    ASSERT_TRUE(isManual()) << now.ok << " " << now.flags << " " << mt::Narrow(now.server);
  }
  {
    ProxyService idle;
    idle.Stop();
  }
  EXPECT_TRUE(isManual()) << "an engine that never set the proxy changed it";

  uint16_t port = proxytest::FreePort();
  {
    ProxyService svc;
    ASSERT_TRUE(svc.Start(proxytest::SocksConfig(port)));
    ASSERT_TRUE(WaitUntil([&] { return ProxyPointsAt(port); }, 8000));
    svc.Stop();
    EXPECT_TRUE(isManual());
  }
  EXPECT_TRUE(isManual());
  live.apply(morvane::ProxyConnectionOptions{});  // direct again, for the tests after this one
  EXPECT_TRUE(ProxyIsOff());
}

// With the configured SOCKS port taken, the session listens elsewhere, and the
// delay test of the running session measures through that port.
TEST_F(ProxySession, CurrentDelayUsesTheSessionsPort) {
  mt::LoopbackHttpServer server(204, 5);
  // Something else holds the configured port: it listens but speaks no SOCKS.
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET blocker = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(a);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(blocker, 4), 0);
  getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t configured = ntohs(a.sin_port);

  ProxyService svc;
  ASSERT_TRUE(svc.Start(proxytest::SocksConfig(configured)));
  uint16_t real = 0;
  ASSERT_TRUE(WaitUntil([&] {
    auto s = ReadProxySettings();
    const std::wstring head = L"socks=localhost:";
    if (!s.ok || s.server.rfind(head, 0) != 0) return false;
    real = static_cast<uint16_t>(std::stoi(s.server.substr(head.size())));
    return real != 0 && real != configured;
  }, 8000));
  ASSERT_TRUE(WaitUntil([&] { return svc.TestCurrentDelay(server.Url("/warm")) > 0; }, 8000));
  size_t before = proxytest::RecordLines(record_, "relayed").size();
  EXPECT_GT(svc.TestCurrentDelay(server.Url("/now")), 0);
  auto relayed = proxytest::RecordLines(record_, "relayed");
  ASSERT_EQ(relayed.size(), before + 1);
  EXPECT_NE(relayed.back().find("port=" + std::to_string(real) + " "), std::string::npos)
      << relayed.back();
  svc.Stop();
  EXPECT_EQ(svc.TestCurrentDelay(server.Url("/after")), -1);
  closesocket(blocker);
  WSACleanup();
}

// Traffic totals in both statistics formats: numbers (the core the double
// claims by default, 1.8.24) and JSON strings (cores before it).
TEST_F(ProxySession, TotalsInBothStatisticsFormats) {
  for (const char* version : {"", "version=1.8.23"}) {
    SCOPED_TRACE(*version ? version : "version 1.8.24");
    uint16_t port = proxytest::FreePort();
    ProxyService svc;
    std::string extra = *version ? std::string("  \"fakeXray\": \"") + version + "\"" : "";
    ASSERT_TRUE(svc.Start(proxytest::SocksConfig(port, extra)));
    ASSERT_TRUE(WaitUntil([&] { return ProxyPointsAt(port); }, 8000));
    mt::LoopbackHttpServer server(204);
    morvane::http::HttpRequestOptions o;
    o.url = server.Url("/t");
    o.socks_port = port;
    ASSERT_TRUE(morvane::http::SendHttpRequest(o).ok);
    morvane::http::HttpUrl u;
    ASSERT_TRUE(morvane::http::ParseHttpUrl(o.url, &u));
    const int64_t up =
        2 * static_cast<int64_t>(morvane::http::BuildHttpRequest("HEAD", u, "Morvane/1.0").size());
    const int64_t down = 2 * static_cast<int64_t>(server.ResponseFor("HEAD").size());
    int64_t gotUp = 0, gotDown = 0;
    EXPECT_TRUE(WaitUntil([&] {
      svc.GetTraffic(gotUp, gotDown);
      return gotUp == up && gotDown == down;
    }, 8000)) << gotUp << " " << gotDown;
    svc.Stop();
  }
}

// Totals come from an API of the user's own, wherever Xray serves it: an
// inbound of another tag that routing takes to the API, or the API's own
// listen address on IPv6 loopback.
TEST_F(ProxySession, TotalsFromTheUsersOwnApi) {
  struct Row {
    const char* name;
    std::string api, inbound, routing;
    bool v6;
  };
  const uint16_t apiPort = proxytest::FreePort();
  const Row rows[] = {
      {"an inbound of another tag routed to the API", "{\"tag\": \"api\", \"services\": [\"StatsService\"]}",
       ",\n    {\"tag\": \"api-in\", \"port\": " + std::to_string(apiPort) +
           ", \"listen\": \"127.0.0.1\", \"protocol\": \"dokodemo-door\", \"settings\": {\"address\": \"127.0.0.1\"}}",
       ",\n  \"routing\": {\"rules\": [{\"type\": \"field\", \"inboundTag\": [\"api-in\"], \"outboundTag\": \"api\"}]}",
       false},
      {"the API's own listen on IPv6 loopback",
       "{\"tag\": \"api\", \"listen\": \"[::1]:" + std::to_string(apiPort) + "\", \"services\": [\"StatsService\"]}", "",
       "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.v6) {
      // IPv6 loopback must be there to serve on it.
      WSADATA wsa;
      WSAStartup(MAKEWORD(2, 2), &wsa);
      SOCKET probe = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr.s6_addr[15] = 1;
      const bool v6 = probe != INVALID_SOCKET && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      if (probe != INVALID_SOCKET) closesocket(probe);
      WSACleanup();
      if (!v6) {
        std::printf("skipped: no IPv6 loopback here\n");
        continue;
      }
    }
    uint16_t port = proxytest::FreePort();
    const std::string config =
        "{\n  \"api\": " + r.api + ",\n  \"stats\": {},\n  \"inbounds\": [\n    {\"tag\": \"in_proxy\", \"port\": " +
        std::to_string(port) + ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"}" + r.inbound +
        "\n  ],\n  \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\":"
        " [{\"address\": \"example.com\", \"port\": 443}]}}]" + r.routing + "\n}\n";
    ProxyService svc;
    ASSERT_TRUE(svc.Start(config));
    ASSERT_TRUE(WaitUntil([&] { return ProxyPointsAt(port); }, 8000));
    mt::LoopbackHttpServer server(204);
    morvane::http::HttpRequestOptions o;
    o.url = server.Url("/t");
    o.socks_port = port;
    ASSERT_TRUE(morvane::http::SendHttpRequest(o).ok);
    int64_t gotUp = 0, gotDown = 0;
    EXPECT_TRUE(WaitUntil([&] {
      svc.GetTraffic(gotUp, gotDown);
      return gotUp > 0 && gotDown > 0;
    }, 8000)) << gotUp << " " << gotDown;
    svc.Stop();
  }
}

TEST_F(ProxySession, StopWhileStartingLeavesNothing) {
  for (int delayMs : {0, 300, 700, 1100}) {
    SCOPED_TRACE(delayMs);
    uint16_t port = proxytest::FreePort();
    ProxyService svc;
    size_t callsBefore = proxytest::RecordLines(record_, "call").size();
    ASSERT_TRUE(svc.Start(proxytest::SocksConfig(port)));
    Sleep(static_cast<DWORD>(delayMs));
    svc.Stop();
    EXPECT_TRUE(ProxyIsOff());
    Sleep(600);
    EXPECT_TRUE(ProxyIsOff());
    for (const auto& l : proxytest::RecordLines(record_, "call")) {
      if (l.find("args=-config") != std::string::npos) {
        EXPECT_TRUE(proxytest::ProcessEnded(proxytest::PidOf(l))) << l;
      }
    }
    EXPECT_TRUE(proxytest::TempConfigFiles().empty());
    (void)callsBefore;
  }
}

TEST_F(ProxySession, SecondStartReplacesTheFirst) {
  uint16_t port1 = proxytest::FreePort();
  ProxyService svc;
  ASSERT_TRUE(svc.Start(proxytest::SocksConfig(port1)));
  ASSERT_TRUE(WaitUntil([&] { return ProxyPointsAt(port1); }, 8000));
  DWORD pid1 = LastRunPid();
  std::filesystem::path temp1 = svc.TempConfigPath();
  uint16_t port2 = proxytest::FreePort();
  ASSERT_TRUE(svc.Start(proxytest::SocksConfig(port2)));
  EXPECT_TRUE(proxytest::ProcessEnded(pid1));
  EXPECT_FALSE(std::filesystem::exists(temp1));
  ASSERT_TRUE(WaitUntil([&] { return ProxyPointsAt(port2); }, 8000));
  EXPECT_NE(svc.TempConfigPath(), temp1);
  svc.Stop();
  EXPECT_TRUE(ProxyIsOff());
}

TEST_F(ProxySession, RefusedStarts) {
  ProxyService svc;
  EXPECT_FALSE(svc.Start("{\"inbounds\": [}"));
  EXPECT_FALSE(svc.Start("}{"));
  int64_t up = -1, down = -1;
  svc.GetTraffic(up, down);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(down, 0);
  svc.Stop();  // idle: harmless
}

TEST_F(ProxySession, LeftoversOfACrashAreSweptAtStart) {
  std::filesystem::path dir = mt::PrivateTempDir() / L"flutter_vless";
  std::filesystem::create_directories(dir);
  mt::WriteFileBytes(dir / L"xray_config_1000.json", "{\"old\": \"credentials\"}");
  uint16_t port = proxytest::FreePort();
  ProxyService svc;
  ASSERT_TRUE(svc.Start(proxytest::SocksConfig(port)));
  ASSERT_TRUE(WaitUntil([&] { return ProxyPointsAt(port); }, 8000));
  EXPECT_FALSE(std::filesystem::exists(dir / L"xray_config_1000.json"));
  svc.Stop();
  EXPECT_TRUE(proxytest::TempConfigFiles().empty());
}

}  // namespace
