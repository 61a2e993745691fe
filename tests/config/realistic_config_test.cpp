// Configurations as people paste them, through both modes' preparation:
// where the traffic totals come from, which resolvers the adapter gets and
// which SOCKS port the session uses. Each member is read in the object it
// belongs to.
#include <gtest/gtest.h>

#include "engine/config/config_meta.h"
#include "engine/config/inbounds.h"
#include "engine/config/ports.h"
#include "engine/config/proxy_config.h"
#include "engine/config/vpn_config.h"
#include "tests/config/config_test_util.h"
#include "tests/config/json_check.h"

namespace mt = morvane::test;

namespace {

const char kOutbounds[] =
    "\"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": "
    "\"203.0.113.7\", \"port\": 443}]}}, {\"tag\": \"direct\", \"protocol\": \"freedom\"}]";
const char kGrpcOutbounds[] =
    "\"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": "
    "\"203.0.113.7\", \"port\": 443}]}, \"streamSettings\": {\"network\": \"grpc\", \"grpcSettings\": "
    "{\"serviceName\": \"api\"}}}, {\"tag\": \"direct\", \"protocol\": \"freedom\"}]";
const char kSocks[] = "{\"tag\": \"socks\", \"port\": 10808, \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"}";

std::string Config(const std::string& inbounds, const std::string& more = "", const char* outbounds = kOutbounds) {
  return "{\n  \"inbounds\": [" + inbounds + "],\n  " + outbounds + (more.empty() ? "" : ",\n  " + more) + "\n}";
}

// "127.0.0.1:<port>" of the inbound tagged "api" when the text also has a
// top-level "api" object: where the statistics of a VPN session are served.
std::string VpnStatisticsAddress(const std::string& text) {
  if (mt::CountTopLevelKey(text, "api") != 1) return "";
  std::string address;
  morvane::config::ForEachInbound(text, [&](const morvane::config::Inbound& in) {
    if (in.tag != "api") return false;
    address = "127.0.0.1:" + std::string(in.PortText(text));
    return true;
  });
  return address;
}

struct Row {
  const char* name;
  std::string config;
  std::vector<uint16_t> taken;  // ports other programs hold
  // VPN mode
  std::string vpnApi;                  // where the statistics are served (and asked)
  std::vector<std::string> resolvers;  // the tunnel adapter's DNS servers
  uint16_t vpnSocks;
  // proxy mode
  std::string proxyApi;  // where the statistics are asked; "" keeps the address of before
  uint16_t proxySocks;
};

}  // namespace

TEST(RealisticConfigurations, TotalsResolversAndPorts) {
  const std::string longHosts = [] {
    std::string h = "\"hosts\": {";
    for (int i = 0; i < 60; ++i) h += "\"host" + std::to_string(i) + ".example.org\": \"10.1.1." + std::to_string(i) + "\", ";
    return h + "\"last.example.org\": \"10.1.2.1\"}";
  }();
  const Row rows[] = {
      {"a gRPC service named api is no API",
       Config(kSocks, "", kGrpcOutbounds),
       {}, "127.0.0.1:10086", {}, 10808, "127.0.0.1:10085", 10808},
      {"a DNS forwarder of the user's is no API inbound",
       Config(std::string(kSocks) +
              ", {\"tag\": \"dns-in\", \"port\": 5353, \"listen\": \"127.0.0.1\", \"protocol\": \"dokodemo-door\","
              " \"settings\": {\"address\": \"9.9.9.9\", \"port\": 53, \"network\": \"udp\"}}"),
       {}, "127.0.0.1:10086", {}, 10808, "127.0.0.1:10085", 10808},
      {"the whole server list, past a server object's own domains list",
       Config(kSocks,
              "\"dns\": {\"servers\": [{\"address\": \"8.8.8.8\", \"domains\": [\"geosite:google\"]}, \"9.9.9.9\","
              " {\"address\": \"208.67.222.222\", \"port\": 53, \"expectIPs\": [\"10.0.0.1\"]}, \"localhost\"]}"),
       {}, "127.0.0.1:10086", {"9.9.9.9", "208.67.222.222"}, 10808, "127.0.0.1:10085", 10808},
      {"a server list far behind a long hosts map",
       Config(kSocks, "\"dns\": {" + longHosts + ", \"servers\": [\"9.9.9.9\"]}"), {}, "127.0.0.1:10086",
       {"9.9.9.9"}, 10808, "127.0.0.1:10085", 10808},
      {"a dns object without servers gets them, no second dns",
       Config(kSocks, "\"dns\": {\"queryStrategy\": \"UseIPv4\"}"), {}, "127.0.0.1:10086", {}, 10808,
       "127.0.0.1:10085", 10808},
      {"a dns value that is no object is replaced, no second dns", Config(kSocks, "\"dns\": null"), {},
       "127.0.0.1:10086", {}, 10808, "127.0.0.1:10085", 10808},
      {"the user's own API inbound moved off a busy port",
       Config("{\"tag\": \"api\", \"port\": 10085, \"listen\": \"127.0.0.1\", \"protocol\": \"dokodemo-door\","
              " \"settings\": {\"address\": \"127.0.0.1\"}}, " + std::string(kSocks),
              "\"api\": {\"tag\": \"api\", \"services\": [\"StatsService\"]}, \"stats\": {},"
              " \"policy\": {\"system\": {\"statsOutboundUplink\": true, \"statsOutboundDownlink\": true}}"),
       {10085}, "127.0.0.1:20001", {}, 10808, "127.0.0.1:20001", 10808},
      {"a port written as a string of digits; ranges, lists and env: names are no port",
       Config("{\"tag\": \"in_proxy\", \"port\": \"env:SOCKS_PORT\", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"},"
              " {\"tag\": \"socks-in\", \"port\": \"10808-10810\", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"},"
              " {\"port\": \"10811,10812\", \"listen\": \"127.0.0.1\", \"protocol\": \"http\"},"
              " {\"tag\": \"socks\", \"port\": \"10809\", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"}"),
       {}, "127.0.0.1:10086", {}, 10809, "127.0.0.1:10085", 10809},
      {"a busy port written as a string moves, a string still",
       Config("{\"tag\": \"socks\", \"port\": \"10808\", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"}"), {10808},
       "127.0.0.1:10086", {}, 20001, "127.0.0.1:10085", 20001},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(mt::CheckJson(r.config).ok) << r.config;
    mt::LogLines log;
    mt::CerrCapture quiet;

    // VPN mode: the rewriting, then the busy ports; the session asks the
    // statistics where the API inbound listens once moved.
    std::string text = r.config;
    const morvane::ConfigMeta meta = morvane::ParseConfigMeta(text);
    const morvane::VpnXrayRewrite rw = morvane::RewriteVpnXrayConfig(text, meta, log.sink());
    mt::FakePorts vpnPorts;
    vpnPorts.taken = r.taken;
    const morvane::PortRemapResult remap = morvane::RemapBusyPorts(rw.config, vpnPorts.probe(), log.sink());
    const std::string asked = "127.0.0.1:" + std::to_string(remap.apiPort ? remap.apiPort : 10086);
    EXPECT_EQ(VpnStatisticsAddress(remap.config), r.vpnApi) << remap.config;
    EXPECT_EQ(asked, r.vpnApi);
    EXPECT_EQ(rw.osDnsServers, r.resolvers);
    EXPECT_EQ(morvane::DetectVpnSocksPort(remap.config).port, r.vpnSocks);
    EXPECT_EQ(mt::CountTopLevelKey(remap.config, "dns"), 1) << remap.config;
    EXPECT_EQ(remap.config.find("9.9.9.9\"]"), std::string::npos) << "the user's list is replaced";
    EXPECT_TRUE(mt::CheckJson(remap.config).ok) << remap.config;

    // Proxy mode: the preparation, then the API address read back from it.
    mt::FakePorts proxyPorts;
    proxyPorts.taken = r.taken;
    const morvane::ProxyConfigPrep prep = morvane::PrepareProxyConfigText(r.config, false, proxyPorts.probe());
    std::string proxyApi = prep.apiPort ? "127.0.0.1:" + std::to_string(prep.apiPort) : "";
    if (auto detected = morvane::DetectApiAddressInText(prep.text)) proxyApi = *detected;
    EXPECT_EQ(proxyApi, r.proxyApi);
    EXPECT_EQ(morvane::FindProxySocksPort(prep.text), r.proxySocks);
    EXPECT_TRUE(mt::CheckJson(prep.text).ok) << prep.text;
  }
}
