// The fixture configurations through both rewritings, compared byte for
// byte with the reviewed results under fixtures/golden/. Run with
// MORVANE_UPDATE_GOLDEN=1 to write the results there instead (then review
// the diff before committing it).
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/config/config_meta.h"
#include "engine/config/proxy_config.h"
#include "engine/config/vpn_config.h"
#include "tests/config/config_test_util.h"
#include "tests/config/json_check.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;

namespace {

const char* const kFixtures[] = {"vless_reality", "vmess_ws_tls", "trojan", "shadowsocks", "hysteria2", "wireguard"};

std::string VpnResult(const std::string& fixture, mt::LogLines* log) {
  std::string text = fixture;
  morvane::ConfigMeta meta = morvane::ParseConfigMeta(text);
  mt::CerrCapture quiet;
  auto r = morvane::RewriteVpnXrayConfig(text, meta, log->sink());
  mt::FakePorts ports;
  return morvane::RemapBusyPorts(r.config, ports.probe(), log->sink()).config;
}

void CompareOrUpdate(const std::string& name, const std::string& got) {
  const auto path = mt::ConfigFixturesDir() / L"golden" / mt::Widen(name);
  if (std::getenv("MORVANE_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(path.parent_path());
    mt::WriteFileBytes(path, got);
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << name;
  EXPECT_EQ(got, mt::ReadFileBytes(path)) << name;
}

}  // namespace

TEST(GoldenConfigs, VpnRewrite) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const std::string in = mt::ReadFixture(std::string(name) + ".json");
    mt::LogLines log;
    const std::string out = VpnResult(in, &log);
    auto check = mt::CheckJson(out);
    EXPECT_TRUE(check.ok) << check.error << " at " << check.errorAt;
    EXPECT_EQ(out.find("morvaneMeta"), std::string::npos);
    EXPECT_EQ(out.find("__morvane_blocked_apps"), std::string::npos);
    EXPECT_EQ(mt::CountTopLevelKey(out, "routing"), 1);
    EXPECT_EQ(mt::CountTopLevelKey(out, "dns"), 1);
    CompareOrUpdate(std::string(name) + ".vpn.json", out);
  }
}

TEST(GoldenConfigs, ProxyPreparation) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const std::string in = mt::ReadFixture(std::string(name) + ".json");
    for (bool force : {false, true}) {
      mt::FakePorts ports;
      const std::string out = morvane::PrepareProxyConfigText(in, force, ports.probe()).text;
      auto check = mt::CheckJson(out);
      EXPECT_TRUE(check.ok) << check.error << " at " << check.errorAt;
      EXPECT_EQ(mt::CountTopLevelKey(out, "api"), 1);
      EXPECT_TRUE(morvane::IsBalancedJson(out));
      CompareOrUpdate(std::string(name) + (force ? ".delay.json" : ".proxy.json"), out);
    }
  }
}

TEST(GoldenConfigs, MetaOfTheAnnotatedFixture) {
  std::string text = mt::ReadFixture("vless_reality.json");
  morvane::ConfigMeta m = morvane::ParseConfigMeta(text);
  EXPECT_EQ(m.blockedApps, (std::vector<std::string>{"C:\\\\Games\\\\game.exe", "telegram.exe"}));
  EXPECT_EQ(m.panelHost, "panel.example.org");
  EXPECT_EQ(m.bypassSubnets, (std::vector<std::string>{"192.168.0.0/16", "10.0.0.0/8"}));
  EXPECT_EQ(m.directDomains, (std::vector<std::string>{"domain:bank.example", "full:mail.example.com"}));
  EXPECT_EQ(m.shareProxyPorts, (std::vector<int32_t>{10808, 10809}));
  EXPECT_EQ(text.rfind("{\n  \"log\"", 0), 0u);
  EXPECT_TRUE(mt::CheckJson(text).ok);

  mt::LogLines log;
  VpnResult(mt::ReadFixture("vless_reality.json"), &log);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Xray DNS forced to 8.8.8.8/1.1.1.1; OS DNS=9.9.9.9",
                                                 "Xray process bypass rules: 2",
                                                 "Xray routing rules injected (api/stats + bypass)"}));
}
