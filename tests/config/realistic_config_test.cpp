// Configurations as people paste them, through both modes' preparation:
// where the traffic totals come from, which resolvers the adapter gets and
// which SOCKS port the session uses. Each member is read in the object it
// belongs to.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/config/config_meta.h"
#include "engine/config/inbounds.h"
#include "engine/config/ports.h"
#include "engine/config/proxy_config.h"
#include "engine/config/statistics_address.h"
#include "engine/config/text_scan.h"
#include "engine/config/vpn_config.h"
#include "engine/vpn/vpn_text.h"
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

// Where Xray serves the statistics API of a text, read as Xray reads it: at
// the listen address of the one top-level "api" object (an unspecified
// address reached on 127.0.0.1), or else through the first dokodemo-door
// inbound whose first routing rule (the first that names it in its
// inboundTag) takes it to that object's tag, on that inbound's listen
// address or 127.0.0.1. "" when no API is served.
struct Served {
  std::string address;
  bool viaListen = false;
};
Served ServedApi(const std::string& text) {
  namespace scan = morvane::scan;
  Served r;
  scan::Member api, m;
  std::string_view v;
  if (mt::CountTopLevelKey(text, "api") != 1 || !scan::FindTopLevelMember(text, "api", &api) ||
      text[api.value] != '{') {
    return r;
  }
  if (scan::FindDirectMember(text, api.value, "listen", &m) && scan::StringInner(text, m.value, m.valueEnd, &v)) {
    r.viaListen = true;
    r.address = std::string(v);
    if (r.address.compare(0, 8, "0.0.0.0:") == 0) r.address = "127.0.0.1:" + r.address.substr(8);
    if (r.address.compare(0, 10, "localhost:") == 0) r.address = "127.0.0.1:" + r.address.substr(10);
    return r;
  }
  if (!scan::FindDirectMember(text, api.value, "tag", &m) || !scan::StringInner(text, m.value, m.valueEnd, &v)) {
    return r;
  }
  const std::string tag(v);
  // The rules in order: the inbound tags each names, and its outbound.
  std::vector<std::pair<std::vector<std::string>, std::string>> rules;
  scan::Member routing, list;
  if (scan::FindTopLevelMember(text, "routing", &routing) &&
      scan::FindDirectMember(text, routing.value, "rules", &list)) {
    scan::ForEachElement(text, list.value, [&](size_t b, size_t) {
      scan::Member in, out;
      std::pair<std::vector<std::string>, std::string> rule;
      if (scan::FindDirectMember(text, b, "outboundTag", &out) && scan::StringInner(text, out.value, out.valueEnd, &v))
        rule.second = std::string(v);
      if (scan::FindDirectMember(text, b, "inboundTag", &in)) {
        scan::ForEachElement(text, in.value, [&](size_t eb, size_t ee) {
          if (scan::StringInner(text, eb, ee, &v)) rule.first.emplace_back(v);
          return false;
        });
      }
      rules.push_back(rule);
      return false;
    });
  }
  morvane::config::ForEachInbound(text, [&](const morvane::config::Inbound& in) {
    // Xray's loader lower-cases the name; "tunnel" is dokodemo-door.
    std::string protocol(in.protocol);
    for (char& c : protocol) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (protocol != "dokodemo-door" && protocol != "tunnel") return false;
    for (const auto& rule : rules) {
      if (std::find(rule.first.begin(), rule.first.end(), std::string(in.tag)) == rule.first.end()) continue;
      if (rule.second != tag) return false;
      std::string_view host = "127.0.0.1";
      if (in.listenEnd != in.listenBegin) scan::StringInner(text, in.listenBegin, in.listenEnd, &host);
      if (host == "0.0.0.0") host = "127.0.0.1";
      r.address = std::string(host) + ":" + std::string(in.PortText(text));
      return true;
    }
    return false;
  });
  return r;
}

// The single ports the inbounds listen on.
std::vector<uint16_t> InboundPorts(const std::string& text) {
  std::vector<uint16_t> ports;
  morvane::config::ForEachInbound(text, [&](const morvane::config::Inbound& in) {
    uint16_t p = 0;
    if (in.PortIsDigits(text) && morvane::ParsePort(std::string(in.PortText(text)), &p)) ports.push_back(p);
    return false;
  });
  return ports;
}

// The top-level outbounds as written.
std::string Outbounds(const std::string& text) {
  morvane::scan::Member m;
  if (!morvane::scan::FindTopLevelMember(text, "outbounds", &m)) return "";
  return text.substr(m.value, m.valueEnd - m.value);
}

// No two inbounds name the same port: Xray could not bind the second.
bool InboundPortsDistinct(const std::string& text) {
  const std::vector<morvane::config::PortRange> named = morvane::config::NamedInboundPorts(text);
  for (size_t i = 1; i < named.size(); ++i) {
    if (named[i].first <= named[i - 1].last) return false;
  }
  return true;
}

// No address found in the text: VPN mode then asks nowhere, proxy mode
// keeps the address it had (here this marker, as if of an earlier session).
const char kNoneFound[] = "(none found)";

struct Row {
  const char* name;
  std::string config;
  std::vector<uint16_t> taken;  // ports other programs hold
  // VPN mode
  std::string vpnApi;                  // where the statistics are asked ("": nowhere; kNoneFound)
  std::string vpnServed;               // where Xray serves them; "=": where they are asked
  std::vector<std::string> resolvers;  // the tunnel adapter's DNS servers
  uint16_t vpnSocks;
  // proxy mode
  std::string proxyApi;  // where the statistics are asked ("": nowhere; kNoneFound: the address of before)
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
       {}, "127.0.0.1:10086", "=", {}, 10808, "127.0.0.1:10085", 10808},
      {"a DNS forwarder of the user's is no API inbound",
       Config(std::string(kSocks) +
              ", {\"tag\": \"dns-in\", \"port\": 5353, \"listen\": \"127.0.0.1\", \"protocol\": \"dokodemo-door\","
              " \"settings\": {\"address\": \"9.9.9.9\", \"port\": 53, \"network\": \"udp\"}}"),
       {}, "127.0.0.1:10086", "=", {}, 10808, "127.0.0.1:10085", 10808},
      {"the whole server list, past a server object's own domains list",
       Config(kSocks,
              "\"dns\": {\"servers\": [{\"address\": \"8.8.8.8\", \"domains\": [\"geosite:google\"]}, \"9.9.9.9\","
              " {\"address\": \"208.67.222.222\", \"port\": 53, \"expectIPs\": [\"10.0.0.1\"]}, \"localhost\"]}"),
       {}, "127.0.0.1:10086", "=", {"9.9.9.9", "208.67.222.222"}, 10808, "127.0.0.1:10085", 10808},
      {"a server list far behind a long hosts map",
       Config(kSocks, "\"dns\": {" + longHosts + ", \"servers\": [\"9.9.9.9\"]}"), {}, "127.0.0.1:10086", "=",
       {"9.9.9.9"}, 10808, "127.0.0.1:10085", 10808},
      {"a dns object without servers gets them, no second dns",
       Config(kSocks, "\"dns\": {\"queryStrategy\": \"UseIPv4\"}"), {}, "127.0.0.1:10086", "=", {}, 10808,
       "127.0.0.1:10085", 10808},
      {"a dns value that is no object is replaced, no second dns", Config(kSocks, "\"dns\": null"), {},
       "127.0.0.1:10086", "=", {}, 10808, "127.0.0.1:10085", 10808},
      {"the user's own API inbound moved off a busy port",
       Config("{\"tag\": \"api\", \"port\": 10085, \"listen\": \"127.0.0.1\", \"protocol\": \"dokodemo-door\","
              " \"settings\": {\"address\": \"127.0.0.1\"}}, " + std::string(kSocks),
              "\"api\": {\"tag\": \"api\", \"services\": [\"StatsService\"]}, \"stats\": {},"
              " \"policy\": {\"system\": {\"statsOutboundUplink\": true, \"statsOutboundDownlink\": true}}"),
       {10085}, "127.0.0.1:20001", "=", {}, 10808, kNoneFound, 10808},
      {"a port written as a string of digits; ranges, lists and env: names are no port",
       Config("{\"tag\": \"in_proxy\", \"port\": \"env:SOCKS_PORT\", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"},"
              " {\"tag\": \"socks-in\", \"port\": \"10808-10810\", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"},"
              " {\"port\": \"10811,10812\", \"listen\": \"127.0.0.1\", \"protocol\": \"http\"},"
              " {\"tag\": \"socks\", \"port\": \"10809\", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"}"),
       {}, "127.0.0.1:10086", "=", {}, 10809, "127.0.0.1:10085", 10809},
      {"a busy port written as a string moves, a string still",
       Config("{\"tag\": \"socks\", \"port\": \"10808\", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"}"), {10808},
       "127.0.0.1:10086", "=", {}, 20001, "127.0.0.1:10085", 20001},
      {"the user's own API inbound on a port of its own",
       Config("{\"tag\": \"api\", \"port\": 23456, \"listen\": \"127.0.0.1\", \"protocol\": \"dokodemo-door\","
              " \"settings\": {\"address\": \"127.0.0.1\"}}, " + std::string(kSocks),
              "\"api\": {\"tag\": \"api\", \"services\": [\"StatsService\"]}, \"routing\": {\"rules\":"
              " [{\"type\": \"field\", \"inboundTag\": [\"api\"], \"outboundTag\": \"api\"}]}"),
       {}, "127.0.0.1:23456", "=", {}, 10808, "127.0.0.1:23456", 10808},
      {"an API of another tag, reached through its inbound",
       Config(std::string(kSocks) +
                  ", {\"tag\": \"stats-in\", \"port\": 23456, \"protocol\": \"dokodemo-door\","
                  " \"settings\": {\"address\": \"127.0.0.1\"}}",
              "\"api\": {\"tag\": \"stats-in\", \"services\": [\"StatsService\"]}, \"routing\": {\"rules\":"
              " [{\"type\": \"field\", \"inboundTag\": [\"stats-in\"], \"outboundTag\": \"stats-in\"}]}"),
       {}, "127.0.0.1:23456", "=", {}, 10808, "127.0.0.1:23456", 10808},
      {"Xray's own API listen address",
       Config(kSocks, "\"api\": {\"tag\": \"api\", \"listen\": \"127.0.0.1:23457\", \"services\": [\"StatsService\"]}"),
       {}, "127.0.0.1:23457", "=", {}, 10808, "127.0.0.1:23457", 10808},
      {"an API listening on every address is asked on loopback",
       Config(kSocks, "\"api\": {\"tag\": \"api\", \"listen\": \"0.0.0.0:23458\", \"services\": [\"StatsService\"]}"),
       {}, "127.0.0.1:23458", "=", {}, 10808, "127.0.0.1:23458", 10808},
      {"an API listening on IPv6 loopback",
       Config(kSocks, "\"api\": {\"tag\": \"api\", \"listen\": \"[::1]:23459\"}"),
       {}, "[::1]:23459", "=", {}, 10808, "[::1]:23459", 10808},
      {"a listen text that would add arguments is asked nowhere",
       Config(kSocks, "\"api\": {\"tag\": \"api\", \"listen\": \"127.0.0.1:10085 -reset -s 198.51.100.7:10085\"}"),
       {}, "", "127.0.0.1:10085 -reset -s 198.51.100.7:10085", {}, 10808, "", 10808},
      {"an API on a socket path is asked nowhere",
       Config(kSocks, "\"api\": {\"tag\": \"api\", \"listen\": \"/run/xray/api.sock\"}"),
       {}, "", "/run/xray/api.sock", {}, 10808, "", 10808},
      {"an outbound tagged api gets no API of that tag",
       Config(kSocks,
              "\"routing\": {\"rules\": [{\"type\": \"field\", \"domain\": [\"api.example\"], \"outboundTag\": \"api\"}]}",
              "\"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\":"
              " \"203.0.113.7\", \"port\": 443}]}}, {\"tag\": \"direct\", \"protocol\": \"freedom\"},"
              " {\"tag\": \"api\", \"protocol\": \"freedom\"}]"),
       {}, kNoneFound, "", {}, 10808, "127.0.0.1:10085", 10808},
      {"an inbound tagged api of another kind gets no API of that tag",
       Config("{\"tag\": \"api\", \"port\": 10808, \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"}"),
       {}, kNoneFound, "", {}, 10808, "127.0.0.1:10085", 10808},
      {"the added API keeps off the ports the inbounds name",
       Config(std::string(kSocks) +
              ", {\"tag\": \"http-in\", \"port\": 10086, \"listen\": \"127.0.0.1\", \"protocol\": \"http\"},"
              " {\"tag\": \"mixed-in\", \"port\": \"10085,10087-10088\", \"listen\": \"127.0.0.1\", \"protocol\": \"mixed\"}"),
       {}, "127.0.0.1:10089", "=", {}, 10808, "127.0.0.1:20001", 10808},
      {"the API's own listen on a port another program holds moves, in both modes",
       Config(kSocks, "\"api\": {\"tag\": \"api\", \"listen\": \"127.0.0.1:23457\", \"services\": [\"StatsService\"]}"),
       {23457}, "127.0.0.1:20001", "=", {}, 10808, "127.0.0.1:20001", 10808},
      {"a busy listen on localhost moves too",
       Config(kSocks, "\"api\": {\"tag\": \"api\", \"listen\": \"localhost:23460\", \"services\": [\"StatsService\"]}"),
       {23460}, "127.0.0.1:20001", "=", {}, 10808, "127.0.0.1:20001", 10808},
      {"the API reached through an inbound of another tag",
       Config(std::string(kSocks) +
                  ", {\"tag\": \"api-in\", \"port\": 23461, \"listen\": \"127.0.0.1\", \"protocol\": \"dokodemo-door\","
                  " \"settings\": {\"address\": \"127.0.0.1\"}}",
              "\"api\": {\"tag\": \"api\", \"services\": [\"StatsService\"]}, \"routing\": {\"rules\":"
              " [{\"type\": \"field\", \"inboundTag\": [\"api-in\"], \"outboundTag\": \"api\"}]}"),
       {}, "127.0.0.1:10086", "=", {}, 10808, "127.0.0.1:23461", 10808},
      {"only the first rule that names an inbound counts, whatever else it asks",
       Config(std::string(kSocks) +
                  ", {\"tag\": \"api-in\", \"port\": 23462, \"protocol\": \"dokodemo-door\","
                  " \"settings\": {\"address\": \"127.0.0.1\"}},"
                  " {\"tag\": \"stats-in\", \"port\": 23463, \"listen\": \"0.0.0.0\", \"protocol\": \"dokodemo-door\","
                  " \"settings\": {\"address\": \"127.0.0.1\"}}",
              "\"api\": {\"tag\": \"api\", \"services\": [\"StatsService\"]}, \"routing\": {\"rules\":"
              " [{\"type\": \"field\", \"inboundTag\": [\"api-in\"], \"outboundTag\": \"direct\"},"
              " {\"type\": \"field\", \"inboundTag\": [\"api-in\", \"stats-in\"], \"port\": \"1\", \"outboundTag\": \"api\"}]}"),
       {}, "127.0.0.1:10086", "=", {}, 10808, "127.0.0.1:23463", 10808},
      {"no rule leads to the API: nothing found, in proxy mode the address of before",
       Config(std::string(kSocks) +
                  ", {\"tag\": \"api-in\", \"port\": 23464, \"protocol\": \"dokodemo-door\","
                  " \"settings\": {\"address\": \"127.0.0.1\"}}",
              "\"api\": {\"tag\": \"api\", \"services\": [\"StatsService\"]}, \"routing\": {\"rules\":"
              " [{\"type\": \"field\", \"inboundTag\": [\"api-in\"], \"outboundTag\": \"direct\"}]}"),
       {}, "127.0.0.1:10086", "=", {}, 10808, kNoneFound, 10808},
      // A user who switches from another client still running on its
      // defaults: every inbound moves off them, in both modes.
      {"the SOCKS and HTTP defaults held by another client",
       Config(std::string(kSocks) +
              ", {\"tag\": \"http\", \"port\": 10809, \"listen\": \"127.0.0.1\", \"protocol\": \"http\"}"),
       {10808, 10809}, "127.0.0.1:10086", "=", {}, 20001, "127.0.0.1:10085", 20001},
      {"the defaults held, untagged inbounds listening everywhere",
       Config("{\"port\": 10808, \"protocol\": \"socks\", \"settings\": {\"udp\": true}},"
              " {\"port\": 10809, \"protocol\": \"http\"}"),
       {10808, 10809}, "127.0.0.1:10086", "=", {}, 20001, "127.0.0.1:10085", 20001},
      // Xray's current protocol names.
      {"an untagged mixed inbound is the SOCKS inbound",
       Config("{\"port\": 21818, \"listen\": \"127.0.0.1\", \"protocol\": \"mixed\"}"), {}, "127.0.0.1:10086", "=",
       {}, 21818, "127.0.0.1:10085", 21818},
      {"the API served by a tunnel inbound",
       Config(std::string(kSocks) +
                  ", {\"tag\": \"api\", \"port\": 21838, \"listen\": \"127.0.0.1\", \"protocol\": \"tunnel\","
                  " \"settings\": {\"address\": \"127.0.0.1\"}}",
              "\"api\": {\"tag\": \"api\", \"services\": [\"StatsService\"]}, \"routing\": {\"rules\":"
              " [{\"type\": \"field\", \"inboundTag\": [\"api\"], \"outboundTag\": \"api\"}]}"),
       {}, "127.0.0.1:21838", "=", {}, 10808, "127.0.0.1:21838", 10808},
      {"the API through a tunnel inbound of another tag, held",
       Config(std::string(kSocks) +
                  ", {\"tag\": \"api-in\", \"port\": 21838, \"listen\": \"127.0.0.1\", \"protocol\": \"Tunnel\","
                  " \"settings\": {\"address\": \"127.0.0.1\"}}",
              "\"api\": {\"tag\": \"api\", \"services\": [\"StatsService\"]}, \"routing\": {\"rules\":"
              " [{\"type\": \"field\", \"inboundTag\": [\"api-in\"], \"outboundTag\": \"api\"}]}"),
       {21838}, "127.0.0.1:10086", "=", {}, 10808, "127.0.0.1:20001", 10808},
      {"an API the VPN rewriting cannot route (a tag that is no plain word) is found nowhere",
       Config(kSocks, "\"api\": {\"tag\": \"my api\", \"services\": [\"StatsService\"]}"),
       {}, kNoneFound, "", {}, 10808, kNoneFound, 10808},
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
    const Served served = ServedApi(remap.config);
    const std::optional<std::string> vpnFound = morvane::DetectApiAddressInText(remap.config);
    EXPECT_EQ(vpnFound.value_or(kNoneFound), r.vpnApi) << remap.config;
    EXPECT_EQ(morvane::vpn::VpnStatisticsAddress(remap.config), vpnFound.value_or("")) << remap.config;
    EXPECT_EQ(served.address, r.vpnServed == "=" ? r.vpnApi : r.vpnServed) << remap.config;
    if (served.viaListen) {
      EXPECT_EQ(mt::CountOf(remap.config, "dokodemo-door"), mt::CountOf(r.config, "dokodemo-door"))
          << "an API that listens by itself gets no inbound";
    }
    const bool distinct = InboundPortsDistinct(r.config);  // a text of the user's own may share ports
    EXPECT_TRUE(!distinct || InboundPortsDistinct(remap.config)) << remap.config;
    EXPECT_EQ(rw.osDnsServers, r.resolvers);
    EXPECT_EQ(morvane::DetectVpnSocksPort(remap.config).port, r.vpnSocks);
    // No inbound stays on a port another program holds; the outbounds
    // stay as they were.
    for (uint16_t p : InboundPorts(remap.config)) {
      EXPECT_EQ(std::count(r.taken.begin(), r.taken.end(), p), 0) << "VPN mode leaves an inbound on " << p;
    }
    EXPECT_EQ(Outbounds(remap.config), Outbounds(r.config));
    EXPECT_EQ(mt::CountTopLevelKey(remap.config, "dns"), 1) << remap.config;
    EXPECT_EQ(remap.config.find("9.9.9.9\"]"), std::string::npos) << "the user's list is replaced";
    EXPECT_TRUE(mt::CheckJson(remap.config).ok) << remap.config;

    // Proxy mode: the preparation, then the API address read back from it.
    mt::FakePorts proxyPorts;
    proxyPorts.taken = r.taken;
    const morvane::ProxyConfigPrep prep = morvane::PrepareProxyConfigText(r.config, false, proxyPorts.probe());
    std::string proxyApi = kNoneFound;  // the address of before
    if (prep.apiPort) proxyApi = "127.0.0.1:" + std::to_string(prep.apiPort);
    if (auto detected = morvane::DetectApiAddressInText(prep.text)) proxyApi = *detected;
    EXPECT_EQ(proxyApi, r.proxyApi);
    // Where it asks, Xray serves (an address that can be asked at all).
    const Served proxyServed = ServedApi(prep.text);
    if (!proxyServed.address.empty() && !proxyApi.empty()) {
      EXPECT_EQ(proxyApi, proxyServed.address) << prep.text;
    }
    EXPECT_TRUE(!distinct || InboundPortsDistinct(prep.text)) << prep.text;
    EXPECT_EQ(morvane::FindProxySocksPort(prep.text), r.proxySocks);
    for (uint16_t p : InboundPorts(prep.text)) {
      EXPECT_EQ(std::count(r.taken.begin(), r.taken.end(), p), 0) << "proxy mode leaves an inbound on " << p;
    }
    EXPECT_EQ(Outbounds(prep.text), Outbounds(r.config));
    EXPECT_TRUE(mt::CheckJson(prep.text).ok) << prep.text;
  }
}
