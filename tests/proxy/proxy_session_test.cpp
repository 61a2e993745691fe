// Proxy-mode sessions with the xray double: SOCKS served, the system proxy
// pointed at it while running and direct after stop, traffic totals from the
// statistics query, and the session's ends.
#include <gtest/gtest.h>

#include <windows.h>
#include <wininet.h>

#include "engine/http/socks_http.h"
#include "engine/proxy/proxy_service.h"
#include "tests/fakes/http_server/loopback_http_server.h"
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

  // While running, the version is the first line of "xray version".
  EXPECT_EQ(svc.GetCoreVersion(),
            "Xray 1.8.24 (Xray, Penetrates Everything.) 4a3bd3e (go1.22.4 windows/amd64)");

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

TEST_F(ProxySession, XrayDyingMidSessionLeavesProxyUntilStop) {
  uint16_t port = proxytest::FreePort();
  ProxyService svc;
  ASSERT_TRUE(svc.Start(proxytest::SocksConfig(port, "  \"fakeXray\": \"die-after=1500\"")));
  ASSERT_TRUE(WaitUntil([&] { return ProxyPointsAt(port); }, 8000));
  DWORD pid = LastRunPid();
  ASSERT_TRUE(WaitUntil([&] { return proxytest::ProcessEnded(pid); }, 5000));
  Sleep(800);
  EXPECT_TRUE(ProxyPointsAt(port));  // nobody is told; the next stop clears it
  std::filesystem::path temp = svc.TempConfigPath();
  svc.Stop();
  EXPECT_TRUE(ProxyIsOff());
  EXPECT_FALSE(std::filesystem::exists(temp));

  // The object starts a new session after one that ended by itself.
  uint16_t port2 = proxytest::FreePort();
  ASSERT_TRUE(svc.Start(proxytest::SocksConfig(port2)));
  EXPECT_TRUE(WaitUntil([&] { return ProxyPointsAt(port2); }, 8000));
  svc.Stop();
  EXPECT_TRUE(ProxyIsOff());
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
