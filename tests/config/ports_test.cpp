// SOCKS port searches, busy-port remapping and the loopback socket tests.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "engine/config/comments.h"
#include "engine/config/ports.h"
#include "tests/config/config_test_util.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;
using morvane::RemapBusyPorts;

TEST(ParsePort, Table) {
  const std::pair<const char*, int> cases[] = {
      {"1", 1},   {"65535", 65535}, {"10808", 10808}, {"00080", 80}, {"", -1},  {"0", -1},   {"65536", -1},
      {"010808", -1}, {"+80", -1},  {" 80", -1},      {"8a", -1},    {"99999", -1},
  };
  for (const auto& c : cases) {
    uint16_t v = 7;
    EXPECT_EQ(morvane::ParsePort(c.first, &v), c.second > 0) << c.first;
    EXPECT_EQ(v, c.second > 0 ? c.second : 7) << c.first;
  }
  EXPECT_FALSE(morvane::ParsePort("80", nullptr));
}

TEST(SocksPortSearches, Table) {
  // Every search takes the port of the inbound object it matched, wherever
  // that object writes its "port" member, and never a later object's.
  const std::string server443 =
      ", \"outbounds\": [{\"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"s.example\", "
      "\"port\": 443}]}}]}";
  struct Case {
    const char* name;
    std::string config;
    uint16_t inbound;   // FindSocksInboundPort
    uint16_t detected;  // DetectVpnSocksPort
    int pattern;
    uint16_t extract;   // ExtractSocksPort
    uint16_t proxy;     // FindProxySocksPort
  } cases[] = {
      {"tagged inbound wins over an earlier socks inbound",
       "{\"inbounds\": [{\"protocol\": \"socks\", \"port\": 2000}, {\"tag\": \"in_proxy\", \"port\": 1080}]}",
       1080, 1080, 1, 1080, 1080},
      {"tagged port 0", "{\"inbounds\": [{\"tag\": \"in_proxy\", \"port\": 0}, {\"protocol\": \"socks\", \"port\": 3000}]}",
       3000, 10807, 1, 10807, 10807},
      {"tagged port above 65535",
       "{\"inbounds\": [{\"tag\": \"socks-in\", \"port\": 70000}, {\"protocol\": \"socks\", \"port\": 3000}]}", 3000,
       10807, 1, 10807, 3000},
      {"six digits with a leading zero break the port rule",
       "{\"inbounds\": [{\"tag\": \"socks\", \"port\": 010808}, {\"protocol\": \"socks\", \"port\": 4000}]}", 4000,
       10807, 1, 10807, 4000},
      {"a port past 32 bits is no port",
       "{\"inbounds\": [{\"tag\": \"in_proxy\", \"port\": 4294967297}, {\"protocol\": \"socks\", \"port\": 4001}]}",
       4001, 10807, 1, 10807, 10807},
      {"port before protocol", "{\"inbounds\": [{\"port\": 1090, \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"}]}",
       1090, 1090, 3, 1090, 1090},
      {"protocol before port", "{\"inbounds\": [{\"protocol\": \"socks\", \"listen\": \"127.0.0.1\", \"port\": 1091}]}",
       1091, 1091, 2, 1091, 1091},
      {"no socks inbound", "{\"inbounds\": [{\"protocol\": \"http\", \"port\": 8080}]}", 10807, 10807, 0, 10807,
       8080},
      {"a string of digits is the port", "{\"inbounds\": [{\"tag\": \"socks\", \"port\": \"1080\"}]}", 1080, 1080, 1,
       1080, 1080},
      {"a port range is no port", "{\"inbounds\": [{\"tag\": \"socks\", \"port\": \"1080-1090\"}]}", 10807, 10807, 0,
       10807, 10807},
      {"socks port far behind the protocol in the same object",
       "{\"inbounds\": [{\"protocol\": \"socks\"," + std::string(501, ' ') + "\"port\": 1092}]}", 1092, 1092, 2,
       1092, 1092},
      {"tagged port far away",
       "{\"inbounds\": [{\"tag\": \"socks\", \"x\": \"" + std::string(200000, 'x') + "\", \"port\": 1093}]}", 1093,
       1093, 1, 1093, 1093},
      // The layouts users import.
      {"untagged socks then http, each with port before protocol",
       "{\"inbounds\": [{\"port\": 1080, \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"},"
       " {\"port\": 1081, \"listen\": \"127.0.0.1\", \"protocol\": \"http\"}]}",
       1080, 1080, 3, 1080, 1080},
      {"tagged socks with port before tag, then a server on 443",
       "{\"inbounds\": [{\"port\": 10808, \"tag\": \"in_proxy\", \"protocol\": \"socks\"}]" + server443, 10808,
       10808, 1, 10808, 10808},
      {"tagged socks with port after tag, then a server on 443",
       "{\"inbounds\": [{\"tag\": \"socks\", \"protocol\": \"socks\", \"port\": 10809}]" + server443, 10809, 10809, 1,
       10809, 10809},
      {"http before socks, both tagged, port before tag",
       "{\"inbounds\": [{\"port\": 7890, \"tag\": \"http-in\", \"protocol\": \"http\"},"
       " {\"port\": 7891, \"tag\": \"socks-in\", \"protocol\": \"socks\"}]" + server443,
       7891, 7891, 1, 7891, 7891},
      {"outbounds first: an upstream socks proxy is no inbound",
       "{\"outbounds\": [{\"tag\": \"socks\", \"protocol\": \"socks\", \"settings\": {\"servers\": [{\"address\": "
       "\"127.0.0.1\", \"port\": 1080}]}}], \"inbounds\": [{\"protocol\": \"http\", \"port\": 8080}]}",
       10807, 10807, 0, 10807, 8080},
      {"a tagged inbound without a port passes its turn",
       "{\"inbounds\": [{\"tag\": \"socks\", \"listen\": \"127.0.0.1\"}, {\"protocol\": \"http\", \"port\": 8080},"
       " {\"protocol\": \"socks\", \"port\": 1085}]}",
       1085, 1085, 2, 1085, 1085},
      // Protocol names as Xray's loader reads them: lower-cased as Go does,
      // "mixed" a SOCKS inbound.
      {"an untagged mixed inbound is the SOCKS inbound",
       "{\"inbounds\": [{\"port\": 21817, \"protocol\": \"http\"}, {\"port\": 21818, \"protocol\": \"mixed\"}]}",
       21818, 21818, 3, 21818, 21818},
      {"mixed, protocol before port", "{\"inbounds\": [{\"protocol\": \"mixed\", \"port\": 21819}]}", 21819, 21819,
       2, 21819, 21819},
      {"names in any case, escaped, or with the Kelvin sign Go lowers to k",
       "{\"inbounds\": [{\"protocol\": \"dokodemo-door\", \"port\": 1}, {\"protocol\": \"MIXED\", \"port\": 21820},"
       " {\"protocol\": \"soc\xE2\x84\xAAs\", \"port\": 21821}]}",
       21820, 21820, 2, 21820, 21820},
      {"an escaped name", "{\"inbounds\": [{\"protocol\": \"\\u0053ocks\", \"port\": 21822}]}", 21822, 21822, 2,
       21822, 21822},
      {"near-misses are no SOCKS inbound",
       "{\"inbounds\": [{\"protocol\": \"socks5\", \"port\": 1}, {\"protocol\": \"mixed \", \"port\": 2},"
       " {\"protocol\": \"s\xC5\xBFocks\", \"port\": 3}]}",
       10807, 10807, 0, 10807, 1},
      {"commented-out inbounds and ports are not read (the comments went on arrival)",
       morvane::StripXrayComments(
           "{\"inbounds\": [ /* {\"tag\": \"socks\", \"port\": 1} */ {\"protocol\": \"socks\", # \"port\": 2,\n"
           " // \"port\": 3,\n \"port\": 1087}]}"),
       1087, 1087, 2, 1087, 1087},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(morvane::FindSocksInboundPort(c.config), c.inbound);
    auto d = morvane::DetectVpnSocksPort(c.config);
    EXPECT_EQ(d.port, c.detected);
    EXPECT_EQ(d.pattern, c.pattern);
    EXPECT_EQ(morvane::ExtractSocksPort(c.config), c.extract);
    EXPECT_EQ(morvane::FindProxySocksPort(c.config), c.proxy);
  }
}

TEST(SocksPortSearches, Fixtures) {
  struct Case {
    const char* file;
    uint16_t vpn, proxy;
  } cases[] = {
      {"vless_reality.json", 10808, 10808}, {"vmess_ws_tls.json", 1080, 1080}, {"trojan.json", 2080, 2080},
      {"shadowsocks.json", 1089, 1089},     {"hysteria2.json", 7891, 7891},   {"wireguard.json", 40000, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = mt::ReadFixture(c.file);
    EXPECT_EQ(morvane::FindSocksInboundPort(text), c.vpn);
    EXPECT_EQ(morvane::DetectVpnSocksPort(text).port, c.vpn);
    EXPECT_EQ(morvane::ExtractSocksPort(text), c.vpn);
    EXPECT_EQ(morvane::FindProxySocksPort(text), c.proxy);
  }
}

TEST(RemapBusyPorts, Table) {
  const std::string em = "\xE2\x80\x94";
  const std::string kRoutedApi =
      "{\"api\": {\"tag\": \"api\"}, \"routing\": {\"rules\": [{\"inboundTag\": [\"api\"], \"outboundTag\": \"api\"}]}, ";
  const std::string kRoutedApiIn =
      "{\"api\": {\"tag\": \"api\"}, \"routing\": {\"rules\": [{\"inboundTag\": \"api-in\", \"outboundTag\": \"api\"}]}, ";
  struct Case {
    const char* name;
    std::string in;
    std::vector<uint16_t> taken;
    uint16_t next;
    std::string out;
    uint16_t apiPort;
    std::vector<std::string> log;
  } cases[] = {
      {"nothing busy", "{\"inbounds\": [{\"tag\": \"socks\", \"port\": 10808}]}", {}, 20001,
       "{\"inbounds\": [{\"tag\": \"socks\", \"port\": 10808}]}", 0, {}},
      {"busy socks port with a blank", "{\"inbounds\": [{\"tag\": \"socks\", \"port\": 10808}]}", {10808}, 20001,
       "{\"inbounds\": [{\"tag\": \"socks\", \"port\": 20001}]}", 0,
       {"WARNING: SOCKS port 10808 busy (another app?) " + em + " remapped to 20001"}},
      {"busy socks port without a blank", "{\"inbounds\": [{\"tag\": \"socks\", \"port\":10808}]}", {10808}, 20001,
       "{\"inbounds\": [{\"tag\": \"socks\", \"port\":20001}]}", 0,
       {"WARNING: SOCKS port 10808 busy (another app?) " + em + " remapped to 20001"}},
      {"a longer number with the same digits is not the port",
       "{\"inbounds\": [{\"tag\": \"http\", \"port\": 10809}, {\"tag\": \"socks\", \"port\": 1080}]}", {1080}, 20001,
       "{\"inbounds\": [{\"tag\": \"http\", \"port\": 10809}, {\"tag\": \"socks\", \"port\": 20001}]}", 0,
       {"WARNING: SOCKS port 1080 busy (another app?) " + em + " remapped to 20001"}},
      {"busy and no free port", "{\"inbounds\": [{\"tag\": \"api\", \"port\": 10086}, {\"tag\": \"socks\", \"port\": 10808}]}",
       {10808, 10086}, 0,
       "{\"inbounds\": [{\"tag\": \"api\", \"port\": 10086}, {\"tag\": \"socks\", \"port\": 10808}]}", 0,
       {"ERROR: SOCKS port 10808 is in use and no free loopback port was found"}},
      {"default port busy, nothing to replace", "{\"inbounds\": [{\"protocol\": \"http\", \"port\": 8080}]}", {10807},
       20001, "{\"inbounds\": [{\"protocol\": \"http\", \"port\": 8080}]}", 0,
       {"WARNING: SOCKS port 10807 busy (another app?) " + em + " no port member to remap"}},
      // The API where Xray serves it: the inbound routing takes to its tag.
      {"busy API inbound",
       kRoutedApi + "\"inbounds\": [\n    {\n      \"tag\": \"api\",\n      \"port\": 10086,\n      \"listen\": \"127.0.0.1\","
       " \"protocol\": \"dokodemo-door\"}, {\"tag\": \"socks\", \"port\": 10808}]}",
       {10086}, 20001,
       kRoutedApi + "\"inbounds\": [\n    {\n      \"tag\": \"api\",\n      \"port\": 20001,\n      \"listen\": \"127.0.0.1\","
       " \"protocol\": \"dokodemo-door\"}, {\"tag\": \"socks\", \"port\": 10808}]}",
       20001, {"WARNING: API port 10086 busy " + em + " remapped to 20001"}},
      {"a busy inbound of another tag that routing takes to the API",
       kRoutedApiIn + "\"inbounds\": [{\"tag\": \"api-in\", \"port\": 10086, \"protocol\": \"dokodemo-door\"},"
       " {\"tag\": \"socks\", \"port\": 10808}]}",
       {10086}, 20001,
       kRoutedApiIn + "\"inbounds\": [{\"tag\": \"api-in\", \"port\": 20001, \"protocol\": \"dokodemo-door\"},"
       " {\"tag\": \"socks\", \"port\": 10808}]}",
       20001, {"WARNING: API port 10086 busy " + em + " remapped to 20001"}},
      {"an inbound tagged api that no rule takes to the API moves as an inbound, not as the API",
       "{\"api\": {\"tag\": \"api\"}, \"inbounds\": [{\"tag\": \"api\", \"port\": 10086, \"protocol\": \"dokodemo-door\"}]}",
       {10086}, 20001,
       "{\"api\": {\"tag\": \"api\"}, \"inbounds\": [{\"tag\": \"api\", \"port\": 20001, \"protocol\": \"dokodemo-door\"}]}",
       0, {"WARNING: api port 10086 busy " + em + " remapped to 20001"}},
      {"a tunnel inbound that routing takes to the API is the API's",
       kRoutedApiIn + "\"inbounds\": [{\"tag\": \"api-in\", \"port\": 10086, \"protocol\": \"tunnel\"},"
       " {\"tag\": \"socks\", \"port\": 10808}]}",
       {10086}, 20001,
       kRoutedApiIn + "\"inbounds\": [{\"tag\": \"api-in\", \"port\": 20001, \"protocol\": \"tunnel\"},"
       " {\"tag\": \"socks\", \"port\": 10808}]}",
       20001, {"WARNING: API port 10086 busy " + em + " remapped to 20001"}},
      // Every other inbound another program holds moves too, each to a port
      // of its own; the outbounds' ports stay whatever they name.
      {"the SOCKS and HTTP defaults held by another client",
       "{\"inbounds\": [{\"tag\": \"socks\", \"port\": 10808, \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"},"
       " {\"tag\": \"http\", \"port\": 10809, \"listen\": \"127.0.0.1\", \"protocol\": \"http\"},"
       " {\"port\": \"10810\", \"protocol\": \"http\"}, {\"tag\": \"a b\", \"port\": 10811, \"protocol\": \"x y\"}],"
       " \"outbounds\": [{\"protocol\": \"socks\", \"settings\": {\"servers\": [{\"address\": \"127.0.0.1\", \"port\": 10809}]}}]}",
       {10808, 10809, 10810, 10811}, 20001,
       "{\"inbounds\": [{\"tag\": \"socks\", \"port\": 20001, \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"},"
       " {\"tag\": \"http\", \"port\": 20002, \"listen\": \"127.0.0.1\", \"protocol\": \"http\"},"
       " {\"port\": \"20003\", \"protocol\": \"http\"}, {\"tag\": \"a b\", \"port\": 20004, \"protocol\": \"x y\"}],"
       " \"outbounds\": [{\"protocol\": \"socks\", \"settings\": {\"servers\": [{\"address\": \"127.0.0.1\", \"port\": 10809}]}}]}",
       0,
       {"WARNING: SOCKS port 10808 busy (another app?) " + em + " remapped to 20001",
        "WARNING: http port 10809 busy " + em + " remapped to 20002",
        "WARNING: http port 10810 busy " + em + " remapped to 20003",
        "WARNING: inbound port 10811 busy " + em + " remapped to 20004"}},
      {"a range or a list of ports is no port to move",
       "{\"inbounds\": [{\"tag\": \"http\", \"port\": \"10809-10810\"}, {\"tag\": \"d\", \"port\": \"10811,10812\"}]}",
       {10809, 10811}, 20001,
       "{\"inbounds\": [{\"tag\": \"http\", \"port\": \"10809-10810\"}, {\"tag\": \"d\", \"port\": \"10811,10812\"}]}",
       0, {}},
      // An API that listens by itself: that listen's port is the API's.
      {"a busy API listen moves, its host kept",
       "{\"api\": {\"tag\": \"api\", \"listen\": \"[::1]:10085\"}, \"inbounds\": [{\"tag\": \"socks\", \"port\": 10808}]}",
       {10085}, 20001,
       "{\"api\": {\"tag\": \"api\", \"listen\": \"[::1]:20001\"}, \"inbounds\": [{\"tag\": \"socks\", \"port\": 10808}]}",
       20001, {"WARNING: API port 10085 busy " + em + " remapped to 20001"}},
      {"a listen that is no address with a port stays",
       "{\"api\": {\"tag\": \"api\", \"listen\": \"/run/x:10085\"}, \"inbounds\": [{\"tag\": \"socks\", \"port\": 10808}]}",
       {10085}, 20001,
       "{\"api\": {\"tag\": \"api\", \"listen\": \"/run/x:10085\"}, \"inbounds\": [{\"tag\": \"socks\", \"port\": 10808}]}",
       0, {}},
      // Never onto a port the text names: the first free ports handed out
      // are the API listen's and another inbound's.
      {"the moved ports pass over the ports the text names",
       "{\"api\": {\"tag\": \"api\", \"listen\": \"127.0.0.1:20002\"}, \"inbounds\": [{\"tag\": \"socks\", \"port\": 10808},"
       " {\"tag\": \"http\", \"port\": \"20001,20003\"}]}",
       {10808, 20002}, 20001,
       "{\"api\": {\"tag\": \"api\", \"listen\": \"127.0.0.1:20005\"}, \"inbounds\": [{\"tag\": \"socks\", \"port\": 20004},"
       " {\"tag\": \"http\", \"port\": \"20001,20003\"}]}",
       20005,
       {"WARNING: SOCKS port 10808 busy (another app?) " + em + " remapped to 20004",
        "WARNING: API port 20002 busy " + em + " remapped to 20005"}},
  };
  const std::string server =
      "{\"outbounds\": [{\"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"s.example\", "
      "\"port\": 10808}]}}],";
  const std::string apiFirst =
      "{\"api\": {\"tag\": \"api\", \"services\": [\"StatsService\"]}, \"outbounds\": [{\"settings\": {\"vnext\":"
      " [{\"address\": \"s.example\", \"port\": 443}]}}], \"routing\": {\"rules\": [{\"inboundTag\": [\"api\"],"
      " \"outboundTag\": \"api\"}]},";
  const Case scoped[] = {
      {"busy socks port: the inbound's, not an earlier server's",
       server + " \"inbounds\": [{\"port\": 10808, \"tag\": \"socks\"}]}", {10808}, 20001,
       server + " \"inbounds\": [{\"port\": 20001, \"tag\": \"socks\"}]}", 0,
       {"WARNING: SOCKS port 10808 busy (another app?) " + em + " remapped to 20001"}},
      {"the API port is the api inbound's own, not a server's near the api object",
       apiFirst + " \"inbounds\": [{\"tag\": \"api\", \"port\": 10086, \"protocol\": \"dokodemo-door\"},"
       " {\"tag\": \"socks\", \"port\": 10808}]}",
       {443}, 20001,
       apiFirst + " \"inbounds\": [{\"tag\": \"api\", \"port\": 10086, \"protocol\": \"dokodemo-door\"},"
       " {\"tag\": \"socks\", \"port\": 10808}]}", 0,
       {}},
      {"busy api inbound with port before tag",
       apiFirst + " \"inbounds\": [{\"port\": 10086, \"tag\": \"api\", \"protocol\": \"dokodemo-door\"},"
       " {\"tag\": \"socks\", \"port\": 10808}]}",
       {443, 10086}, 20001,
       apiFirst + " \"inbounds\": [{\"port\": 20001, \"tag\": \"api\", \"protocol\": \"dokodemo-door\"},"
       " {\"tag\": \"socks\", \"port\": 10808}]}",
       20001, {"WARNING: API port 10086 busy " + em + " remapped to 20001"}},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(scoped), std::end(scoped));
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    mt::FakePorts ports;
    ports.taken = c.taken;
    ports.next = c.next;
    mt::LogLines log;
    auto r = RemapBusyPorts(c.in, ports.probe(), log.sink());
    EXPECT_EQ(r.config, c.out);
    EXPECT_EQ(r.apiPort, c.apiPort);
    EXPECT_EQ(log.lines, c.log);
  }
}

// The system hands out the same free port until something binds it: the
// moves of one rewrite still land on ports of their own, never on one the
// text names (here the first one handed out).
TEST(RemapBusyPorts, APortHandedOutTwiceGoesToOneListener) {
  const std::string in =
      "{\"api\": {\"tag\": \"api\"}, \"routing\": {\"rules\": [{\"inboundTag\": [\"api\"], \"outboundTag\": \"api\"}]},"
      " \"inbounds\": [{\"tag\": \"api\", \"port\": 10086, \"listen\": \"127.0.0.1\", \"protocol\": \"dokodemo-door\"},"
      " {\"tag\": \"socks\", \"port\": 10808, \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"},"
      " {\"tag\": \"http\", \"port\": 10809, \"listen\": \"127.0.0.1\", \"protocol\": \"http\"},"
      " {\"tag\": \"dns\", \"port\": 20001, \"protocol\": \"dokodemo-door\"}]}";
  mt::FakePorts ports;
  ports.taken = {10086, 10808, 10809};
  ports.repeat = 2;
  mt::LogLines log;
  auto r = RemapBusyPorts(in, ports.probe(), log.sink());
  EXPECT_EQ(r.config,
            "{\"api\": {\"tag\": \"api\"}, \"routing\": {\"rules\": [{\"inboundTag\": [\"api\"], \"outboundTag\": \"api\"}]},"
            " \"inbounds\": [{\"tag\": \"api\", \"port\": 20003, \"listen\": \"127.0.0.1\", \"protocol\": \"dokodemo-door\"},"
            " {\"tag\": \"socks\", \"port\": 20002, \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"},"
            " {\"tag\": \"http\", \"port\": 20004, \"listen\": \"127.0.0.1\", \"protocol\": \"http\"},"
            " {\"tag\": \"dns\", \"port\": 20001, \"protocol\": \"dokodemo-door\"}]}");
  EXPECT_EQ(r.apiPort, 20003);
  EXPECT_EQ(log.lines.size(), 3u);
}

// Held or not is asked where the inbound listens: its own address, every
// address when it names none or an unspecified one, 127.0.0.1 for
// localhost; an inbound on a socket path holds no port.
TEST(RemapBusyPorts, HeldWhereTheInboundListens) {
  const std::string em = "\xE2\x80\x94";
  struct Case {
    const char* name;
    std::string listen;  // the listen member, "" for none
    std::string heldAt;
    bool moves;
  } cases[] = {
      {"another address of the same port is free", "\"listen\": \"127.0.0.2\", ", "127.0.0.1:1085", false},
      {"its own address", "\"listen\": \"127.0.0.2\", ", "127.0.0.2:1085", true},
      {"no listen: every address", "", "0.0.0.0:1085", true},
      {"no listen, held on loopback only", "", "127.0.0.1:1085", false},
      {"every IPv4 address", "\"listen\": \"0.0.0.0\", ", "0.0.0.0:1085", true},
      {"every IPv6 address", "\"listen\": \"::\", ", "[::]:1085", true},
      {"IPv6 loopback", "\"listen\": \"::1\", ", "[::1]:1085", true},
      {"localhost", "\"listen\": \"localhost\", ", "127.0.0.1:1085", true},
      {"a socket path", "\"listen\": \"/run/x.sock\", ", "0.0.0.0:1085", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = "{\"inbounds\": [{\"tag\": \"socks\", \"port\": 10808}, {\"tag\": \"http\", " +
                           c.listen + "\"port\": 1085, \"protocol\": \"http\"}]}";
    mt::FakePorts ports;
    ports.takenAt = {c.heldAt};
    mt::LogLines log;
    auto r = RemapBusyPorts(in, ports.probe(), log.sink());
    EXPECT_EQ(r.config.find("\"port\": 20001") != std::string::npos, c.moves) << r.config;
    EXPECT_EQ(log.lines, c.moves ? std::vector<std::string>{"WARNING: http port 1085 busy " + em + " remapped to 20001"}
                                 : std::vector<std::string>{});
  }
}

TEST(RemapBusyPorts, NoFreePortLeavesTheApiPortUnexamined) {
  mt::FakePorts ports;
  ports.taken = {10808, 10086};
  ports.next = 0;
  mt::LogLines log;
  RemapBusyPorts("{\"inbounds\": [{\"tag\": \"api\", \"port\": 10086}, {\"tag\": \"socks\", \"port\": 10808}]}",
                 ports.probe(), log.sink());
  EXPECT_EQ(ports.asked, (std::vector<uint16_t>{10808}));
}

namespace {

// A TCP socket listening on 127.0.0.1, on a port of the system's choice.
class HeldPort {
 public:
  explicit HeldPort(const char* address = "127.0.0.1") {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(s_, 1);
    int len = sizeof(a);
    getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() {
    closesocket(s_);
    WSACleanup();
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  SOCKET s_ = INVALID_SOCKET;
  uint16_t port_ = 0;
};

}  // namespace

TEST(LoopbackPorts, TakenAndFreePortsAreTold) {
  uint16_t port = 0;
  {
    HeldPort held;
    port = held.port();
    ASSERT_NE(port, 0);
    EXPECT_FALSE(morvane::IsLoopbackPortFree(port));
  }
  EXPECT_TRUE(morvane::IsLoopbackPortFree(port));
  uint16_t fresh = morvane::FindFreeLoopbackPort();
  EXPECT_NE(fresh, 0);
  EXPECT_TRUE(morvane::IsLoopbackPortFree(fresh));
}

// Where a listener binds: a port held on loopback is held there; one held
// on every address is held for a listener on every address; an address
// this machine does not have holds nothing.
TEST(LoopbackPorts, HeldWhereTheListenerBinds) {
  HeldPort loopback;
  ASSERT_NE(loopback.port(), 0);
  EXPECT_FALSE(morvane::IsPortFreeAt(*morvane::ParseApiEndpoint("127.0.0.1:" + std::to_string(loopback.port()))));
  EXPECT_TRUE(morvane::IsPortFreeAt(*morvane::ParseApiEndpoint("192.0.2.1:" + std::to_string(loopback.port()))));
  HeldPort everywhere("0.0.0.0");
  ASSERT_NE(everywhere.port(), 0);
  EXPECT_FALSE(morvane::IsPortFreeAt(*morvane::ParseApiEndpoint("0.0.0.0:" + std::to_string(everywhere.port()))));
  EXPECT_FALSE(morvane::IsPortFreeAt(*morvane::ParseApiEndpoint("[::]:" + std::to_string(everywhere.port()))));
  EXPECT_FALSE(morvane::IsPortFreeAt(*morvane::ParseApiEndpoint("127.0.0.1:" + std::to_string(everywhere.port()))));
  const uint16_t fresh = morvane::FindFreeLoopbackPort();
  EXPECT_TRUE(morvane::IsPortFreeAt(*morvane::ParseApiEndpoint("0.0.0.0:" + std::to_string(fresh))));
}

TEST(LoopbackPorts, RemapBusyPortsMovesARealBusyPortAndLogs) {
  HeldPort held;
  const std::string p = std::to_string(held.port());
  mt::LogWatch watch;
  auto r = RemapBusyPorts("{\"inbounds\": [{\"tag\": \"socks\", \"port\": " + p + "}]}");
  uint16_t moved = morvane::FindSocksInboundPort(r.config);
  EXPECT_NE(moved, held.port());
  EXPECT_TRUE(watch.Contains("WARNING: SOCKS port " + p + " busy (another app?) \xE2\x80\x94 remapped to " +
                             std::to_string(moved)));
}
