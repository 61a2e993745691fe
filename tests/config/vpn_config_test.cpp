// VPN-mode rewriting: listeners, statistics, API, resolvers, routing rules.
#include <gtest/gtest.h>

#include "engine/config/api_ports.h"
#include "engine/config/comments.h"
#include "engine/config/proxy_config.h"
#include "engine/config/vpn_config.h"
#include "tests/config/config_test_util.h"
#include "tests/config/json_check.h"

namespace mt = morvane::test;
using morvane::ConfigMeta;
using morvane::InjectRoutingRules;
using morvane::RewriteVpnXrayConfig;

namespace {

morvane::VpnXrayRewrite Rewrite(const std::string& config, const ConfigMeta& meta, mt::LogLines* log) {
  mt::CerrCapture quiet;
  return RewriteVpnXrayConfig(config, meta, log->sink());
}

std::string Rule(const std::string& key, const std::string& value) {
  return "    {\n      \"type\": \"field\",\n      \"" + key + "\": [\"" + value +
         "\"],\n      \"outboundTag\": \"direct\"\n    },\n";
}

const char kApiRule[] =
    "    {\n      \"type\": \"field\",\n      \"inboundTag\": [\"api\"],\n      \"outboundTag\": \"api\"\n    },\n";
const char kTailRules[] =
    "    {\n      \"type\": \"field\",\n      \"ip\": [\"8.8.8.8\", \"1.1.1.1\"],\n"
    "      \"outboundTag\": \"direct\"\n    },\n    {\n      \"type\": \"field\",\n"
    "      \"network\": \"tcp,udp\",\n      \"outboundTag\": \"proxy\"\n    }\n";

}  // namespace

TEST(RewriteVpnXrayConfig, MinimalConfigurationGetsEveryBlockInOrder) {
  const std::string in =
      "{\"inbounds\": [{\"tag\": \"socks\", \"port\": 10808, \"protocol\": \"socks\"}],"
      " \"outbounds\": [{\"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"203.0.113.7\"}]},"
      " \"tag\": \"proxy\"}, {\"protocol\": \"freedom\", \"tag\": \"direct\"}]}";
  ConfigMeta meta;
  meta.panelHost = "panel.example";
  meta.directDomains = {"1.2.3.4"};
  meta.blockedApps = {"C:\\Apps\\tool.exe"};
  mt::LogLines log;
  auto r = Rewrite(in, meta, &log);

  const std::string expected =
      std::string("{") + "\n\"routing\": {\n  \"domainStrategy\": \"IPIfNonMatch\",\n  \"rules\": [\n" +
      kApiRule + Rule("ip", "203.0.113.7") + Rule("domain", "panel.example") + Rule("ip", "1.2.3.4") +
      Rule("process", "tool.exe") + kTailRules + "  ]\n}," +
      "\n\"dns\":{\"servers\":[\"8.8.8.8\",\"1.1.1.1\"],\"queryStrategy\":\"UseIPv4\"}," +
      "\n\"api\": { \"tag\": \"api\", \"services\": [\"StatsService\"] }," +
      "\n\"policy\": { \"system\": { \"statsOutboundUplink\": true, \"statsOutboundDownlink\": true } }," +
      "\n\"stats\": {}," + "\"inbounds\": [" +
      "\n    {\n      \"tag\": \"api\",\n      \"port\": 10086,\n      \"listen\": \"127.0.0.1\",\n"
      "      \"protocol\": \"dokodemo-door\",\n      \"settings\": { \"address\": \"127.0.0.1\" }\n    }," +
      "{\"tag\": \"socks\", \"port\": 10808, \"protocol\": \"socks\"}], \"outbounds\": [{\"protocol\": \"vless\","
      " \"settings\": {\"vnext\": [{\"address\": \"203.0.113.7\"}]}, \"tag\": \"proxy\"},"
      " {\"protocol\": \"freedom\", \"tag\": \"direct\"}]}";
  EXPECT_EQ(r.config, expected);
  EXPECT_TRUE(mt::CheckJson(r.config).ok);
  EXPECT_EQ(r.serverAddress, "203.0.113.7");
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Xray DNS forced to 8.8.8.8/1.1.1.1; OS DNS=Quad9",
                                                 "Xray process bypass rules: 1",
                                                 "Xray routing rules injected (api/stats + bypass)"}));
}

TEST(RewriteVpnXrayConfig, ListenersAndExistingBlocks) {
  const std::string in =
      "{\"stats\": {}, \"policy\": {}, \"api\": {\"tag\": \"api\"},"
      " \"inbounds\": [{\"listen\" : \"[::1]\", \"port\": 1}, {\"listen\": \"::1\", \"port\": 2},"
      " {\"listen\":\"[::1]\"}]}";
  mt::LogLines log;
  auto r = Rewrite(in, ConfigMeta{}, &log);
  EXPECT_EQ(mt::CountOf(r.config, "\"listen\": \"127.0.0.1\""), 3u);  // two rewritten + the API inbound
  EXPECT_NE(r.config.find("{\"listen\": \"::1\", \"port\": 2}"), std::string::npos);
  EXPECT_EQ(r.config.find("[::1]"), std::string::npos);
  EXPECT_EQ(mt::CountOf(r.config, "\"stats\""), 1u);
  EXPECT_EQ(mt::CountOf(r.config, "\"policy\""), 1u);
  EXPECT_EQ(r.config.find("StatsService"), std::string::npos);

  // A routing rule naming the tag api is no API: the API block goes in.
  auto r2 = Rewrite("{\"routing\": {\"rules\": [{\"outboundTag\": \"api\"}]}}", ConfigMeta{}, &log);
  EXPECT_NE(r2.config.find("StatsService"), std::string::npos);
}

TEST(RewriteVpnXrayConfig, DnsServerListWherever) {
  struct Case {
    const char* name;
    std::string in;
    bool replaced;
    const char* osDns;
  } cases[] = {
      {"list 150 bytes after the key, objects inside",
       "{\"dns\": {\"tag\": \"" + std::string(120, 'x') +
           "\", \"servers\": [\"9.9.9.9\", {\"address\": \"1.2.3.4\", \"domains\": [\"a\"]}]}, \"log\": {}}",
       true, "9.9.9.9"},
      {"list 2500 bytes after the key",
       "{\"dns\": {\"tag\": \"" + std::string(2500, 'x') + "\", \"servers\": [\"9.9.9.9\"]}, \"log\": {}}", true,
       "9.9.9.9"},
      {"bracket 70 bytes after servers",
       "{\"dns\": {\"servers\":" + std::string(70, ' ') + "[\"9.9.9.9\"]}, \"log\": {}}", true, "9.9.9.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mt::LogLines log;
    auto r = Rewrite(c.in, ConfigMeta{}, &log);
    EXPECT_EQ(r.config.find("\"9.9.9.9\"") == std::string::npos, c.replaced);
    EXPECT_EQ(mt::CountOf(r.config, "\"dns\""), c.replaced ? 1u : 2u);
    EXPECT_TRUE(mt::CheckJson(r.config).ok) << r.config;
    EXPECT_EQ(log.lines.at(0), std::string("Xray DNS forced to 8.8.8.8/1.1.1.1; OS DNS=") + c.osDns);
  }
}

TEST(RewriteVpnXrayConfig, DnsAnchorsOnTheTopLevelMemberOnly) {
  // "protocol": "dns" comes first and the Shadowsocks server list follows
  // within reach: the server's address and password must stay.
  const std::string in = mt::ReadFixture("shadowsocks.json");
  mt::LogLines log;
  auto r = Rewrite(in, ConfigMeta{}, &log);
  EXPECT_NE(r.config.find("\"address\": \"198.51.100.20\""), std::string::npos);
  EXPECT_NE(r.config.find("c2VjcmV0LXNoYWRvd3NvY2tzLWtleQ=="), std::string::npos);
  EXPECT_EQ(r.config.find("\"77.88.8.8\""), std::string::npos);  // the top-level list is replaced
  EXPECT_EQ(r.osDnsServers, (std::vector<std::string>{"77.88.8.8"}));
  EXPECT_EQ(mt::CountTopLevelKey(r.config, "dns"), 1);

  // A top-level dns object without servers gets the resolvers (no second
  // dns member), and a later outbound's servers stay.
  const std::string noServers =
      "{\"dns\": {\"hosts\": {}}, \"outbounds\": [{\"protocol\": \"trojan\", \"settings\": {\"servers\":"
      " [{\"address\": \"t.example\", \"password\": \"pw\"}]}}]}";
  auto r2 = Rewrite(noServers, ConfigMeta{}, &log);
  EXPECT_NE(r2.config.find("[{\"address\": \"t.example\", \"password\": \"pw\"}]"), std::string::npos);
  EXPECT_EQ(mt::CountTopLevelKey(r2.config, "dns"), 1);
  EXPECT_NE(r2.config.find("\"dns\": {\"servers\":[\"8.8.8.8\",\"1.1.1.1\"],\"hosts\": {}}"), std::string::npos)
      << r2.config;
}

TEST(ExtractOsDnsServers, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"{\"dns\": {\"servers\": [\"9.9.9.9\", \"8.8.8.8\", \"9.9.9.9\", {\"address\": \"208.67.222.222\"}]}}",
       {"9.9.9.9", "208.67.222.222"}},
      {"{\"dns\": {\"servers\": [\"dns.google\", \"https://1.1.1.1/dns-query\", \"localhost\"]}}", {}},
      {"{\"dns\": {\"servers\": [\"1.0.0.1\", \"8.8.4.4\", \"192.168.1.1\"]}}", {"192.168.1.1"}},
      {"{\"dns\": {\"tag\": \"" + std::string(800, 'x') + "\", \"servers\": [\"9.9.9.9\"]}}", {"9.9.9.9"}},
      {"{\"outbounds\": [{\"protocol\": \"dns\", \"settings\": {\"servers\": [\"5.5.5.5\"]}}]}", {}},
      {"{\"log\": {}}", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(morvane::ExtractOsDnsServers(c.in), c.out) << c.in;
}

TEST(InjectRoutingRules, ServerRuleKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.7", "ip"}, {"vpn1.example", "domain"}, {"2001:db8::1", "domain"}};
  for (const auto& c : cases) {
    std::string config = "{\"log\": {}}";
    ASSERT_TRUE(InjectRoutingRules(config, c.first, {}, {}));
    EXPECT_NE(config.find(Rule(c.second, c.first)), std::string::npos) << c.first;
  }
}

TEST(InjectRoutingRules, ProcessRulesUseFileNames) {
  EXPECT_EQ(morvane::BuildProcessDirectRules({"C:\\Apps\\tool.exe", "game.exe", "C:\\Apps\\", "", "d/x.exe"}),
            Rule("process", "tool.exe") + Rule("process", "game.exe") + Rule("process", "x.exe"));
  EXPECT_EQ(morvane::BuildDirectHostRules({"1.2.3.4", "", "a.example"}),
            Rule("ip", "1.2.3.4") + Rule("domain", "a.example"));
}

TEST(InjectRoutingRules, PlacesRulesInFrontOfTheConfigurationsOwn) {
  const std::string all = kApiRule + Rule("domain", "s.example");
  std::string tail = kTailRules;
  const std::string withComma = all + tail.substr(0, tail.size() - 1) + ",\n";
  const std::string last = all + kTailRules;
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"two own rules", "{\"routing\": {\"rules\": [{\"a\": 1}, {\"b\": 2}]}}",
       "{\"routing\": {\"rules\": [\n" + withComma + "{\"a\": 1}, {\"b\": 2}]}}"},
      {"empty rules", "{\"routing\": {\"rules\": [ ]}}", "{\"routing\": {\"rules\": [\n" + last + " ]}}"},
      {"only domainStrategy", "{\"routing\": {\"domainStrategy\": \"AsIs\"}}",
       "{\"routing\": {\n  \"rules\": [\n" + last + "  ],\"domainStrategy\": \"AsIs\"}}"},
      {"empty routing object", "{\"routing\": {}}", "{\"routing\": {\n  \"rules\": [\n" + last + "  ]}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = c.in;
    ASSERT_TRUE(InjectRoutingRules(config, "s.example", {}, {}));
    EXPECT_EQ(config, c.out);
    EXPECT_TRUE(mt::CheckJson(config).ok) << config;
  }
}

TEST(InjectRoutingRules, NothingToRouteOrNowhereToPutIt) {
  std::string config = "{\"routing\": {\"rules\": [{\"a\": 1}]}}";
  EXPECT_FALSE(InjectRoutingRules(config, "", {}, {}));
  EXPECT_EQ(config, "{\"routing\": {\"rules\": [{\"a\": 1}]}}");
  std::string noBrace = "[]";
  EXPECT_FALSE(InjectRoutingRules(noBrace, "s.example", {}, {}));

  mt::LogLines log;
  auto r = Rewrite("{\"routing\": {\"rules\": [{\"a\": 1}]}}", ConfigMeta{}, &log);
  EXPECT_NE(r.config.find("\"routing\": {\"rules\": [{\"a\": 1}]}"), std::string::npos);
  EXPECT_EQ(log.lines.back(), "WARNING: failed to inject Xray routing rules (stats will be 0)");
}

TEST(InjectRoutingRules, ServerAddressThatIsNoPlainHostGetsNoRule) {
  // Inserted unescaped, a quote or backslash would break the JSON.
  for (const char* bad : {"evil\\\",\"x", "a\\b", "host name"}) {
    SCOPED_TRACE(bad);
    std::string config = "{\"log\": {}}";
    mt::CerrCapture quiet;
    EXPECT_TRUE(InjectRoutingRules(config, bad, {"panel.example"}, {}));
    EXPECT_EQ(config.find(bad), std::string::npos);
    EXPECT_TRUE(mt::CheckJson(config).ok) << config;
    std::string alone = "{\"log\": {}}";
    EXPECT_FALSE(InjectRoutingRules(alone, bad, {}, {}));
  }
}

TEST(RewriteVpnXrayConfig, ApiInboundUnlessOneIsTaggedApi) {
  mt::LogLines log;
  auto with = Rewrite("{\"inbounds\": [{\"tag\": \"api\", \"protocol\": \"dokodemo-door\"}]}", ConfigMeta{}, &log);
  EXPECT_EQ(with.config.find("\"port\": 10086"), std::string::npos);
  auto without = Rewrite("{\"inbounds\": [{\"tag\": \"socks\"}]}", ConfigMeta{}, &log);
  EXPECT_NE(without.config.find("\"inbounds\": [\n    {\n      \"tag\": \"api\",\n      \"port\": 10086,"),
            std::string::npos);
  EXPECT_TRUE(mt::CheckJson(without.config).ok);
}

// Both modes add their API on the port DefaultApiPorts names (the shipped
// 10086 and 10085 unless a test build set its own), and a text that names
// that port already moves the added one on as before.
TEST(DefaultApiPorts, BothModesAddTheirApiWhereTheSeamSays) {
  struct Row {
    morvane::ApiPorts ports;
    uint16_t vpn, vpnWhenNamed, proxy;
  } rows[] = {{morvane::ApiPorts{}, 10086, 10087, 10085}, {morvane::ApiPorts{41234, 41300}, 41234, 41235, 41300}};
  const morvane::PortProbe allFree{[](uint16_t) { return true; }, []() -> uint16_t { return 50000; }};
  mt::LogLines log;
  for (const Row& r : rows) {
    morvane::SetDefaultApiPortsForTesting(r.ports);
    SCOPED_TRACE(r.vpn);
    const std::string added = "\"tag\": \"api\",\n      \"port\": ";
    EXPECT_NE(Rewrite("{\"inbounds\": [{\"tag\": \"socks\"}]}", ConfigMeta{}, &log).config.find(added + std::to_string(r.vpn) + ","),
              std::string::npos);
    const std::string named = "{\"inbounds\": [{\"tag\": \"socks\", \"port\": " + std::to_string(r.vpn) + "}]}";
    EXPECT_NE(Rewrite(named, ConfigMeta{}, &log).config.find(added + std::to_string(r.vpnWhenNamed) + ","),
              std::string::npos);
    EXPECT_EQ(morvane::ChooseProxyApiPort(false, allFree, "{\"inbounds\": []}"), r.proxy);
    EXPECT_EQ(morvane::PrepareProxyConfigText("{\"inbounds\": []}", false, allFree).apiPort, r.proxy);
  }
  morvane::SetDefaultApiPortsForTesting(morvane::ApiPorts{});
}

TEST(RewriteVpnXrayConfig, EmptyContainersAndCommentsStayValid) {
  // Valid JSON in gives valid JSON out; an insertion never lands inside a
  // comment or a string that comes before the place it belongs.
  ConfigMeta meta;
  meta.panelHost = "panel.example";
  const char* const valid[] = {
      "{}",
      "{\"inbounds\": []}",
      "{\"inbounds\": [], \"routing\": {}}",
      "{\"routing\": {\"rules\": []}, \"inbounds\": [ ]}",
      "{\"dns\": {\"servers\": []}, \"inbounds\": [\n]}",
  };
  for (const char* in : valid) {
    SCOPED_TRACE(in);
    mt::LogLines log;
    auto r = Rewrite(in, meta, &log);
    auto check = mt::CheckJson(r.config);
    EXPECT_TRUE(check.ok) << check.error << " at " << check.errorAt << ": " << r.config;
  }

  mt::LogLines log;
  // The comments went when the text arrived; their line feeds stayed.
  auto r = Rewrite(
      morvane::StripXrayComments("# {\n/* \"inbounds\": [ */\n{\"inbounds\": [{\"listen\": \"[::1]\", \"port\": 1080}]}"),
      meta, &log);
  EXPECT_EQ(r.config.rfind("\n\n{\n\"routing\"", 0), 0u) << r.config;
  EXPECT_NE(r.config.find("\"inbounds\": [\n    {\n      \"tag\": \"api\""), std::string::npos) << r.config;
  EXPECT_NE(r.config.find("{\"listen\": \"127.0.0.1\", \"port\": 1080}"), std::string::npos) << r.config;
}

TEST(RewriteVpnXrayConfig, OutboundsStayByteForByte) {
  // Listen values, "routing", "rules" and "inbounds" inside the outbounds
  // are the outbounds' own.
  const std::string outbounds =
      "\"outbounds\": [{\"protocol\": \"vless\", \"listen\": \"[::1]\", \"settings\": {\"vnext\": [{\"address\":"
      " \"203.0.113.7\", \"port\": 443, \"routing\": {\"rules\": []}, \"inbounds\": []}]}}]";
  const std::string in = "{" + outbounds + ", \"inbounds\": [{\"tag\": \"socks\", \"port\": 1080}]}";
  mt::LogLines log;
  auto r = Rewrite(in, ConfigMeta{}, &log);
  EXPECT_NE(r.config.find(outbounds), std::string::npos) << r.config;
  EXPECT_EQ(mt::CountTopLevelKey(r.config, "routing"), 1);
  EXPECT_TRUE(mt::CheckJson(r.config).ok) << r.config;
}

TEST(RewriteVpnXrayConfig, CommentedOutMembersDoNotCount) {
  // A member the user commented out is not there for Xray: the blocks go in.
  const std::string in = morvane::StripXrayComments(
      "{/* \"stats\": {}, \"policy\": {}, \"api\": {}, \"protocol\": \"dokodemo-door\" */\n"
      " # \"stats\": {}, \"policy\": {}, \"api\": {}, \"protocol\": \"dokodemo-door\"\n"
      " \"inbounds\": [{\"tag\": \"socks\", \"port\": 1080}]}");
  mt::LogLines log;
  auto r = Rewrite(in, ConfigMeta{}, &log);
  EXPECT_EQ(mt::CountTopLevelKey(r.config, "stats"), 1);
  EXPECT_NE(r.config.find("\n\"stats\": {},"), std::string::npos) << r.config;
  EXPECT_NE(r.config.find("\n\"policy\": {"), std::string::npos) << r.config;
  EXPECT_NE(r.config.find("\n\"api\": { \"tag\": \"api\""), std::string::npos) << r.config;
  EXPECT_NE(r.config.find("\"inbounds\": [\n    {\n      \"tag\": \"api\""), std::string::npos) << r.config;
}

// Xray's decoder reads member names in any case: a "Stats", "Policy",
// "DNS" or "Routing" of the user's is that member, and neither mode adds
// a second one under the lower-case name (Xray would merge the two, the
// later one winning).
TEST(RewriteVpnXrayConfig, MembersNamedInAnotherCaseAreTheMembers) {
  const std::string in =
      "{\"Stats\": {}, \"Policy\": {}, \"DNS\": {\"servers\": [\"9.9.9.9\"]}, \"Routing\": {\"rules\": []},"
      " \"inbounds\": [{\"tag\": \"socks\", \"port\": 10808, \"protocol\": \"socks\"}],"
      " \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\":"
      " \"203.0.113.7\", \"port\": 443}]}}]}";
  mt::LogLines log;
  mt::CerrCapture quiet;
  const morvane::VpnXrayRewrite rw = morvane::RewriteVpnXrayConfig(in, morvane::ConfigMeta{}, log.sink());
  for (const char* name : {"stats", "policy", "dns", "routing"}) {
    EXPECT_EQ(mt::CountTopLevelKey(rw.config, name), 0) << name << "\n" << rw.config;
  }
  EXPECT_EQ(rw.osDnsServers, (std::vector<std::string>{"9.9.9.9"}));
  EXPECT_NE(rw.config.find("\"DNS\": {\"servers\": [\"8.8.8.8\",\"1.1.1.1\"]}"), std::string::npos) << rw.config;
  EXPECT_NE(rw.config.find("\"Routing\": {\"rules\": [\n    {"), std::string::npos) << rw.config;
  EXPECT_TRUE(mt::CheckJson(rw.config).ok) << rw.config;

  mt::FakePorts ports;
  const morvane::ProxyConfigPrep prep = morvane::PrepareProxyConfigText(in, false, ports.probe());
  EXPECT_EQ(mt::CountTopLevelKey(prep.text, "stats"), 0) << prep.text;
  EXPECT_EQ(mt::CountTopLevelKey(prep.text, "policy"), 0) << prep.text;
}
