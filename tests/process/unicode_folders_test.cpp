// A user whose folders are named outside the ANSI code page: this program
// runs from a folder named with Latin-1, Cyrillic and CJK letters, its
// temporary folder and its current folder are named so too. The lookups find
// the xray folder beside the program, a VPN connect and a proxy start
// succeed, and Xray is handed the configuration's exact path.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "engine/common/text.h"
#include "engine/config/ports.h"
#include "engine/leak/dns_guard.h"
#include "engine/leak/wfp_api.h"
#include "engine/process/program_lookup.h"
#include "engine/proxy/proxy_service.h"
#include "engine/vpn/probes.h"
#include "engine/vpn/vpn_controller.h"
#include "engine/vpn/vpn_service.h"
#include "tests/fakes/http_server/loopback_http_server.h"
#include "tests/fakes/netsim/api/sim_dns_settings.h"
#include "tests/fakes/netsim/api/sim_session.h"
#include "tests/fakes/netsim/wfp_sim.h"
#include "tests/proxy/proxy_test_util.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Latin-1, Cyrillic and CJK letters in every folder name; none of the
// Cyrillic or CJK ones exists in code page 1252.
const wchar_t kTempName[] = L"tmp_Ærø_Временная_一時";
const wchar_t kCurrentName[] = L"cur_Üß_Текущая_当前";

fs::path XrayFolder() { return mt::ExeDir() / L"xray"; }
fs::path Record() { return XrayFolder() / L"xray_record.txt"; }

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

bool RecordHas(const std::string& text) {
  std::error_code ec;
  return fs::exists(Record(), ec) && mt::ReadFileBytes(Record()).find(text) != std::string::npos;
}

std::string SessionConfig(uint16_t socksPort) {
  return "{\n  \"log\": {\"loglevel\": \"warning\"},\n"
         "  \"inbounds\": [{\"tag\": \"socks-in\", \"port\": " +
         std::to_string(socksPort) +
         ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"}],\n"
         "  \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": "
         "[{\"address\": \"203.0.113.5\", \"port\": 443, \"users\": [{\"id\": "
         "\"6f1c0b7e-3a52-4c8e-9d11-2b7a0c9e5f31\", \"encryption\": \"none\"}]}]}},\n"
         "    {\"tag\": \"direct\", \"protocol\": \"freedom\"}]\n}\n";
}

class UnicodeFolders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The program folder itself is named so (see CMakeLists.txt).
    ASSERT_NE(mt::ExeDir().wstring().find(L"Пётр"), std::wstring::npos)
        << "the test must run from its non-ASCII program folder";
    fs::create_directories(XrayFolder());
    for (const wchar_t* f : {L"xray.exe", L"tun2socks.exe", L"wintun.dll"})
      mt::CopyFileTo(mt::FakesDir() / f, XrayFolder() / f);
    mt::WriteFileBytes(XrayFolder() / L"geoip.dat", "geoip");
    mt::WriteFileBytes(XrayFolder() / L"geosite.dat", "geosite");
    std::error_code ec;
    fs::remove(Record(), ec);

    temp_ = mt::ExeDir() / kTempName;
    fs::create_directories(temp_);
    SetEnvironmentVariableW(L"TMP", temp_.c_str());
    SetEnvironmentVariableW(L"TEMP", temp_.c_str());
    fs::path current = mt::ExeDir() / kCurrentName;
    fs::create_directories(current);
    fs::current_path(current);

    fs::remove_all(mt::ExeDir() / L"sim", ec);
    sim_ = new netsim::SimSession(mt::ExeDir() / L"sim", mt::FakesDir());
    netsim::InstallSimDnsSettingsApi();
    SetWfpApiForTesting(netsim::WfpSimApi());
    server_ = new mt::LoopbackHttpServer(204);
    ASSERT_TRUE(server_->ok());
    SetProbeUrlsForTesting(server_->Url("/generate_204"), server_->Url("/generate_204"));
    DnsGuard::Instance();  // before the controller, so that it outlives it
  }

  static void TearDownTestSuite() {
    VpnController::Instance().Stop();
    delete server_;
    server_ = nullptr;
  }

  static fs::path temp_;
  static netsim::SimSession* sim_;
  static mt::LoopbackHttpServer* server_;
};

fs::path UnicodeFolders::temp_;
netsim::SimSession* UnicodeFolders::sim_ = nullptr;
mt::LoopbackHttpServer* UnicodeFolders::server_ = nullptr;

TEST_F(UnicodeFolders, LookupBasesKeepEveryLetter) {
  morvane::LookupBases b = morvane::CurrentLookupBases();
  EXPECT_EQ(b.host_dir, mt::ExeDir());
  EXPECT_EQ(b.current_dir, mt::ExeDir() / kCurrentName);
  auto proxy = morvane::ProxyXrayCandidates(b);
  EXPECT_NE(std::find(proxy.begin(), proxy.end(), XrayFolder() / L"xray.exe"), proxy.end());
}

TEST_F(UnicodeFolders, VpnConnectHandsXrayTheExactPath) {
  VpnController& vpn = VpnController::Instance();
  EXPECT_EQ(vpn.vpn_service_->LocateXray(), XrayFolder() / L"xray.exe");
  EXPECT_EQ(vpn.vpn_service_->LocateTun2Socks(), XrayFolder() / L"tun2socks.exe");

  uint16_t port = morvane::FindFreeLoopbackPort();
  std::string error;
  ASSERT_TRUE(vpn.Start(SessionConfig(port), false, &error)) << error;
  ASSERT_TRUE(WaitFor([&] { return vpn.IsConnected(); }, 90s)) << "tunnel never became ready";
  fs::path config = vpn.vpn_service_->temp_config_path_;
  EXPECT_EQ(config.parent_path().parent_path(), temp_);
  const std::string exact = morvane::PathToUtf8(config);
  EXPECT_TRUE(RecordHas("args=run\t-test\t-config\t" + exact + "\n")) << exact;
  EXPECT_TRUE(RecordHas("args=-config\t" + exact + "\n")) << exact;
  EXPECT_TRUE(RecordHas("relayed pid="));
  vpn.Stop();
  EXPECT_FALSE(fs::exists(config));
}

TEST_F(UnicodeFolders, ProxyStartHandsXrayTheExactPath) {
  ProxyService svc;
  EXPECT_EQ(svc.XrayPath(), XrayFolder() / L"xray.exe");
  uint16_t port = proxytest::FreePort();
  ASSERT_TRUE(svc.Start(proxytest::SocksConfig(port)));
  ASSERT_TRUE(WaitFor(
      [&] {
        auto s = proxytest::ReadProxySettings();
        return s.ok && s.server == L"socks=localhost:" + std::to_wstring(port);
      },
      10s))
      << "the proxy session never came up";
  fs::path config = svc.TempConfigPath();
  EXPECT_EQ(config.parent_path().parent_path(), temp_);
  const std::string exact = morvane::PathToUtf8(config);
  EXPECT_TRUE(RecordHas("args=-config\t" + exact + "\n")) << exact;
  EXPECT_GT(svc.TestCurrentDelay(server_->Url("/generate_204")), 0);
  svc.Stop();
  EXPECT_FALSE(fs::exists(config));
}

}  // namespace
