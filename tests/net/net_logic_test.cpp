// The decisions of network control on plain values: names, addresses,
// subnets, ports, route choice and the ipconfig text.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "engine/net/adapter_names.h"
#include "engine/net/net_commands.h"
#include "engine/net/route_queries.h"
#include "engine/net/route_record.h"

namespace {

TEST(AdapterNames, OwnNameRule) {
  struct Case { const wchar_t* name; bool own; } cases[] = {
      {nullptr, false},        {L"Morvane", true},         {L"Morvane 2", true},  {L"Morvane 10", true},
      {L"Morvane 02", true},   {L"Morvane ", false},       {L"Morvane 2a", false}, {L"Morvane  2", false},
      {L"Morvane 2 ", false},  {L"morvane", false},        {L"MORVANE 2", false}, {L"Morvane Network", false},
      {L"Morvane2", false},    {L"Ethernet", false},       {L"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsOwnAdapterName(c.name), c.own) << (c.name ? c.name : L"(null)");
}

TEST(AdapterNames, PickPrefersExactThenSmallestNumberThenFirst) {
  EXPECT_EQ(PickTunnelAdapter({L"Morvane 3", L"Morvane", L"Morvane 2"}), 1);
  EXPECT_EQ(PickTunnelAdapter({L"Ethernet", L"Morvane 3", L"Morvane 2"}), 2);
  EXPECT_EQ(PickTunnelAdapter({L"Morvane 02", L"Morvane 2"}), 0);
  EXPECT_EQ(PickTunnelAdapter({L"Morvane 10", L"Morvane 2"}), 1);
  EXPECT_EQ(PickTunnelAdapter({L"Ethernet", L"Wi-Fi", L"Morvane Network"}), -1);
  EXPECT_EQ(PickTunnelAdapter({}), -1);
}

TEST(AdapterNames, WideToUtf8) {
  EXPECT_EQ(morvane::WideToUtf8(static_cast<const wchar_t*>(nullptr)), "");
  EXPECT_EQ(morvane::WideToUtf8(L""), "");
  EXPECT_EQ(morvane::WideToUtf8(L"Ethernet 2"), "Ethernet 2");
  EXPECT_EQ(morvane::WideToUtf8(L"Conexi\u00f3n de \u00e1rea local"), "Conexi\xc3\xb3n de \xc3\xa1rea local");
}

// Which texts are addresses at all is tested with every caller's reading
// beside engine/common/ip_address (tests/common); here, what net_commands
// adds: the value, its text, and which addresses may be a route.
TEST(NetCommands, DottedIPv4ValueAndRoutes) {
  uint32_t v = 0;
  ASSERT_TRUE(ParseIPv4Strict("192.168.1.50", &v));
  EXPECT_EQ(v, 0xC0A80132u);
  EXPECT_EQ(FormatIPv4(v), "192.168.1.50");
  EXPECT_FALSE(IsRoutableIPv4("0.0.0.0"));
  EXPECT_FALSE(IsRoutableIPv4("00.0.000.0"));
  EXPECT_FALSE(IsRoutableIPv4("0.0.0.00"));
  EXPECT_TRUE(IsRoutableIPv4("10.0.0.0"));
}

TEST(NetCommands, AddressLiteralsAreNeverHostNames) {
  for (const char* literal : {"010.001.0.5", "0.0.0.00", "999.1.1.1", "127.1", "2130706433", "1.2.3.0x4",
                              "+1.2.3.4", "1.2.3.4 ", "1.2.3.4.", "..", "1.2.3.4"})
    EXPECT_TRUE(LooksLikeIPv4Literal(literal)) << literal;
  for (const char* name : {"example.com", "my-server.example.com", "10.example.com", "panel.example.test",
                           "localhost", "::1", "example.com."})
    EXPECT_FALSE(LooksLikeIPv4Literal(name)) << name;
}

TEST(NetCommands, BypassEntryHost) {
  struct Case { const char* entry; const char* host; } cases[] = {
      {"domain:example.com", "example.com"}, {"full:api.example.com", "api.example.com"},
      {"domain:", ""}, {"full:", ""}, {"example.com:443", ""}, {"example.com", "example.com"},
      {"203.0.113.7", "203.0.113.7"}, {"", ""}, {"geosite:cn", ""}};
  for (const auto& c : cases) EXPECT_EQ(BypassEntryHost(c.entry), c.host) << c.entry;
}

TEST(NetCommands, BypassSubnets) {
  using V = BypassSubnet::Verdict;
  struct Case { const char* entry; V verdict; const char* network; const char* mask; } cases[] = {
      {"10.0.0.0/8", V::kOk, "10.0.0.0", "255.0.0.0"},
      {"192.168.1.0", V::kOk, "192.168.1.0", "255.255.255.255"},
      {"10.0.0.0/40", V::kOk, "10.0.0.0", "255.255.255.255"},
      {"10.0.0.0/-1", V::kOk, "10.0.0.0", "0.0.0.0"},
      {"172.16.0.0/ 12", V::kOk, "172.16.0.0", "255.240.0.0"},
      {"172.16.0.0/12abc", V::kOk, "172.16.0.0", "255.240.0.0"},
      {"10.0.0.0/abc", V::kMalformed, "", ""},
      {"10.0.0.0/", V::kMalformed, "", ""},
      {"10.0.0.0/99999999999", V::kMalformed, "", ""},
      {"0.0.0.0/0", V::kMalformed, "", ""},
      {"0.0.0.0/-5", V::kMalformed, "", ""},
      {"0.0.0.0", V::kMalformed, "", ""},
      {"fe80::/10", V::kNonIPv4, "", ""},
      {"300.1.1.0/24", V::kMalformed, "", ""},
      {"010.0.0.0/8", V::kMalformed, "", ""},
      {"192.168.01.0/24", V::kMalformed, "", ""},
      {"10.0.0.0 & calc/8", V::kNonIPv4, "", ""}};
  for (const auto& c : cases) {
    BypassSubnet s = ParseBypassSubnet(c.entry);
    EXPECT_EQ(s.verdict, c.verdict) << c.entry;
    if (c.verdict == V::kOk) {
      EXPECT_EQ(s.network, c.network) << c.entry;
      EXPECT_EQ(s.mask, c.mask) << c.entry;
    }
  }
}

TEST(NetCommands, SharedPortsAndNames) {
  std::vector<int32_t> refused;
  EXPECT_EQ(JoinSharedPorts({1080, 3128}, &refused), "1080,3128");
  EXPECT_EQ(JoinSharedPorts({-5, 0, 1080, 65536, 65535}, &refused), "1080,65535");
  EXPECT_EQ(refused, (std::vector<int32_t>{-5, 0, 65536}));

  for (const char* ok : {"Ethernet", "Wi-Fi 2", "Morvane 10", "Conexi\xc3\xb3n (LAN) #2"})
    EXPECT_TRUE(IsCommandSafeAdapterName(ok)) << ok;
  for (const char* bad : {"", "a\"b", "50%", "x&y", "a|b", "a^b", "a<b", "a>b", "a!b", "a\\b", "a\nb"})
    EXPECT_FALSE(IsCommandSafeAdapterName(bad)) << bad;
  EXPECT_TRUE(IsCommandSafeProgramPath("C:\\Program Files\\Morvane & Co\\xray\\xray.exe"));
  for (const char* bad : {"", "xray.exe", "C:\\a\"b\\xray.exe", "C:\\%TEMP%\\xray.exe"})
    EXPECT_FALSE(IsCommandSafeProgramPath(bad)) << bad;
}

TEST(NetCommands, CommandLines) {
  EXPECT_EQ(HostRouteAddCommand("203.0.113.7", "192.168.1.1"),
            "route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1 METRIC 1");
  EXPECT_EQ(SubnetRouteAddCommand("10.0.0.0", "255.0.0.0", "192.168.1.1"),
            "route ADD 10.0.0.0 MASK 255.0.0.0 192.168.1.1 METRIC 1");
  EXPECT_EQ(TunnelDefaultRouteDeleteCommand(), "route DELETE 0.0.0.0 MASK 0.0.0.0 10.0.85.1");
  EXPECT_EQ(FirewallRuleDeleteCommand(), "netsh advfirewall firewall delete rule name=\"Morvane Proxy Sharing\"");
  EXPECT_EQ(FirewallRuleAddCommand("1080,3128", "C:\\x\\xray.exe"),
            "netsh advfirewall firewall add rule name=\"Morvane Proxy Sharing\" dir=in action=allow protocol=TCP "
            "localport=1080,3128 profile=private,domain remoteip=LocalSubnet program=\"C:\\x\\xray.exe\"");
  EXPECT_EQ(InterfaceEnableCommand("Morvane"), "netsh interface set interface name=\"Morvane\" admin=ENABLED");
}

MIB_IPFORWARDROW Row(const char* dest, const char* mask, const char* hop, DWORD ifIndex, DWORD metric) {
  MIB_IPFORWARDROW r{};
  IN_ADDR a{};
  inet_pton(AF_INET, dest, &a);
  r.dwForwardDest = a.s_addr;
  inet_pton(AF_INET, mask, &a);
  r.dwForwardMask = a.s_addr;
  inet_pton(AF_INET, hop, &a);
  r.dwForwardNextHop = a.s_addr;
  r.dwForwardIfIndex = ifIndex;
  r.dwForwardMetric1 = metric;
  return r;
}

uint32_t TunnelHop() {
  IN_ADDR a{};
  inet_pton(AF_INET, "10.0.85.1", &a);
  return a.s_addr;
}

TEST(RouteChoice, PhysicalDefaultRoute) {
  const uint32_t hop = TunnelHop();
  std::vector<MIB_IPFORWARDROW> rows = {
      Row("10.0.0.0", "255.0.0.0", "192.168.1.1", 12, 1),       // not a default row
      Row("0.0.0.0", "0.0.0.0", "10.0.85.1", 30, 2),            // via the tunnel hop
      Row("0.0.0.0", "0.0.0.0", "0.0.0.0", 12, 1),              // no next hop
      Row("0.0.0.0", "0.0.0.0", "10.0.85.7", 30, 3),            // on the tunnel interface
      Row("0.0.0.0", "0.0.0.0", "192.168.1.1", 12, 25),
      Row("0.0.0.0", "0.0.0.0", "192.168.50.1", 17, 25)};       // equal metric, later
  EXPECT_EQ(ChoosePhysicalDefaultRoute(rows, 30, hop), 4);
  EXPECT_EQ(ChoosePhysicalDefaultRoute(rows, 0, hop), 3) << "without a tunnel index only the hop excludes";
  rows[5].dwForwardMetric1 = 24;
  EXPECT_EQ(ChoosePhysicalDefaultRoute(rows, 30, hop), 5);
  EXPECT_EQ(ChoosePhysicalDefaultRoute({Row("0.0.0.0", "0.0.0.0", "10.0.85.1", 30, 2)}, 30, hop), -1);
}

// The physical default route is on-link when its next hop is an address of
// its own interface (the old route table names an on-link hop so).
TEST(RouteChoice, OnLinkUplink) {
  const std::vector<uint32_t> ppp = {0x0A400105u /* 10.64.1.5 */};
  OnLinkUplink on = OnLinkUplinkOf(Row("0.0.0.0", "0.0.0.0", "10.64.1.5", 30, 1), ppp);
  EXPECT_EQ(on.address, 0x0A400105u);
  EXPECT_EQ(on.ifIndex, 30u);
  EXPECT_EQ(OnLinkUplinkOf(Row("0.0.0.0", "0.0.0.0", "10.64.1.1", 30, 1), ppp).address, 0u) << "a router's address";
  EXPECT_EQ(OnLinkUplinkOf(Row("0.0.0.0", "0.0.0.0", "0.0.0.0", 30, 1), {0}).address, 0u);
  EXPECT_EQ(OnLinkUplinkOf(Row("0.0.0.0", "0.0.0.0", "10.64.1.5", 30, 1), {}).address, 0u);
}

TEST(RouteChoice, TunnelListedAndWins) {
  const uint32_t hop = TunnelHop();
  struct Case { DWORD tunnelMetric; DWORD physMetric; bool wins; } cases[] = {{5, 5, true}, {5, 3, false}, {2, 25, true}};
  for (const auto& c : cases) {
    std::vector<MIB_IPFORWARDROW> rows = {Row("0.0.0.0", "0.0.0.0", "192.168.1.1", 12, c.physMetric),
                                          Row("0.0.0.0", "0.0.0.0", "10.0.85.1", 30, c.tunnelMetric)};
    EXPECT_TRUE(TunnelDefaultRouteListedIn(rows, 30, hop));
    EXPECT_EQ(TunnelDefaultRouteWinsIn(rows, 30, hop), c.wins) << c.tunnelMetric << " vs " << c.physMetric;
  }
  std::vector<MIB_IPFORWARDROW> none = {Row("0.0.0.0", "0.0.0.0", "192.168.1.1", 12, 25),
                                        Row("10.0.85.0", "255.255.255.0", "0.0.0.0", 30, 1)};
  EXPECT_FALSE(TunnelDefaultRouteListedIn(none, 30, hop));
  EXPECT_FALSE(TunnelDefaultRouteWinsIn(none, 30, hop));
  // A default row on the tunnel interface with another next hop counts while the tunnel exists.
  std::vector<MIB_IPFORWARDROW> onTunnel = {Row("0.0.0.0", "0.0.0.0", "10.0.85.9", 30, 1)};
  EXPECT_TRUE(TunnelDefaultRouteListedIn(onTunnel, 30, hop));
  EXPECT_FALSE(TunnelDefaultRouteListedIn(onTunnel, 0, hop));
}

TEST(RouteChoice, GatewayFromIpconfigText) {
  const std::string v6First =
      "Ethernet adapter Ethernet:\r\n   Default Gateway . . . . . . . . . : fe80::1%12\r\n"
      "                                       192.168.1.1\r\n";
  const std::string wifi = "Wireless LAN adapter Wi-Fi:\r\n   Default Gateway . . . . . . . . . : 192.168.50.1\r\n";
  const std::string tunnel = "Unknown adapter Morvane:\r\n   Default Gateway . . . . . . . . . : 10.0.85.1\r\n";
  const std::string empty = "   Default Gateway . . . . . . . . . : \r\n";
  EXPECT_EQ(GatewayFromIpconfigText(v6First), "");
  EXPECT_EQ(GatewayFromIpconfigText(v6First + wifi), "192.168.50.1");
  EXPECT_EQ(GatewayFromIpconfigText(empty + wifi), "192.168.50.1") << "blanks and line ends may come between";
  EXPECT_EQ(GatewayFromIpconfigText(tunnel), "") << "the tunnel's own hop is no physical gateway";
  EXPECT_EQ(GatewayFromIpconfigText(tunnel + wifi), "192.168.50.1");
  EXPECT_EQ(GatewayFromIpconfigText("Default Gateway : 999.1.1.1\r\n"), "");
  EXPECT_EQ(GatewayFromIpconfigText("Default Gateway : 192.168.1.1234\r\n"), "192.168.1.123");
  EXPECT_EQ(GatewayFromIpconfigText("Standardgateway . . . : 192.168.1.1\r\n"), "");
  EXPECT_EQ(GatewayFromIpconfigText(""), "");
}

}  // namespace

// The record of the routes a session added, as the next start reads it: only
// routes whose three parts could stand on a command line are kept.
TEST(RouteRecord, FormatAndReader) {
  const std::vector<AddedRoute> routes = {{"203.0.113.10", "255.255.255.255", "192.168.1.1"},
                                          {"10.20.0.0", "255.255.0.0", "192.168.1.1"}};
  const std::string bytes = FormatRouteRecord(routes);
  EXPECT_EQ(bytes, "v1\n2\n203.0.113.10 255.255.255.255 192.168.1.1\n10.20.0.0 255.255.0.0 192.168.1.1\n");
  RouteRecordParse p = ParseRouteRecord(bytes);
  EXPECT_TRUE(p.versionOk);
  EXPECT_FALSE(p.damaged);
  EXPECT_EQ(p.routes, routes);
  EXPECT_TRUE(ParseRouteRecord("v1\n0\n").routes.empty());
  EXPECT_FALSE(ParseRouteRecord("v1\n0\n").damaged);

  struct Case {
    const char* what;
    std::string bytes;
    size_t kept;
    bool versionOk;
  } cases[] = {
      {"another version", "v2\n1\n1.2.3.4 255.255.255.255 192.168.1.1\n", 0, false},
      {"a carriage return after the version", "v1\r\n1\n1.2.3.4 255.255.255.255 192.168.1.1\n", 0, false},
      {"a count larger than the lines", "v1\n3\n1.2.3.4 255.255.255.255 192.168.1.1\n", 1, true},
      {"a count that is no number", "v1\nx\n1.2.3.4 255.255.255.255 192.168.1.1\n", 1, true},
      {"a gateway of 0.0.0.0", "v1\n1\n1.2.3.4 255.255.255.255 0.0.0.0\n", 0, true},
      {"a mask with a hole", "v1\n1\n1.2.3.4 255.0.255.0 192.168.1.1\n", 0, true},
      {"a command in the gateway", "v1\n1\n1.2.3.4 255.255.255.255 192.168.1.1 & calc\n", 0, true},
      {"a destination that is no address", "v1\n1\nexample.com 255.255.255.255 192.168.1.1\n", 0, true},
      {"two parts only", "v1\n1\n1.2.3.4 255.255.255.255\n", 0, true},
      {"a bad line among good ones",
       "v1\n3\n1.2.3.4 255.255.255.255 192.168.1.1\n1.2.3 255.255.255.255 192.168.1.1\n"
       "5.6.7.8 255.255.255.255 192.168.1.1\n",
       2, true},
      // Cut off while it was written: "10.20.0.0 255.255.0.0 192.168.1.1"
      // would be read as a route via 192.168.1.1.
      {"a last line without its line feed", "v1\n2\n1.2.3.4 255.255.255.255 192.168.1.1\n10.20.0.0 255.255.0.0 192.168.1.1",
       1, true},
      {"a count line without its line feed", "v1\n0", 0, true},
  };
  for (const Case& c : cases) {
    RouteRecordParse q = ParseRouteRecord(c.bytes);
    EXPECT_EQ(q.versionOk, c.versionOk) << c.what;
    EXPECT_EQ(q.routes.size(), c.kept) << c.what;
    if (c.versionOk) {
      EXPECT_TRUE(q.damaged) << c.what;
    }
  }

  {
    RouteRecordParse cut = ParseRouteRecord("v1\n2\n1.2.3.4 255.255.255.255 192.168.1.1\n5.6.7.8 255.255.255.255 192.168.1.1");
    EXPECT_EQ(cut.routes, (std::vector<AddedRoute>{{"1.2.3.4", "255.255.255.255", "192.168.1.1"}}));
  }

  std::string many = "v1\n2000\n";
  for (int i = 0; i < 2000; ++i) many += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + " 255.255.255.255 192.168.1.1\n";
  EXPECT_EQ(ParseRouteRecord(many).routes.size(), kMaxRecordedRoutes);
}

// A verdict as a failure message shows it.
const char* ShapeName(RouteShape shape) {
  switch (shape) {
    case RouteShape::kFit: return "fit";
    case RouteShape::kNotDotted: return "not dotted";
    case RouteShape::kDefaultRoute: return "default route";
    case RouteShape::kNotContiguous: return "mask not contiguous";
    case RouteShape::kHostBits: return "host bits";
    case RouteShape::kReservedDestination: return "reserved destination";
    case RouteShape::kReservedGateway: return "reserved gateway";
    case RouteShape::kTunnelGateway: return "tunnel gateway";
    case RouteShape::kOwnAddressGateway: return "own address gateway";
  }
  return "(unnamed shape)";
}

// The rows a record may name and a start may act on: the shapes a session
// adds, and nothing of the user's that a damaged or forged record could name.
TEST(RouteRecord, OnlyTheShapesASessionAddsMayBeActedOn) {
  const std::vector<uint32_t> own = {0xC0A80114u /* 192.168.1.20 */, 0x0A005502u /* 10.0.85.2 */};
  using S = RouteShape;
  struct Case {
    AddedRoute route;
    RouteShape shape;
  } cases[] = {
      // What sessions add: server, resolver and bypass host routes, and subnets of the bypass list.
      {{"203.0.113.5", "255.255.255.255", "192.168.1.1"}, S::kFit},
      {{"8.8.8.8", "255.255.255.255", "192.168.1.1"}, S::kFit},
      {{"10.20.0.0", "255.255.0.0", "192.168.1.1"}, S::kFit},
      {{"10.0.0.0", "255.0.0.0", "192.168.1.1"}, S::kFit},
      {{"172.16.0.0", "255.240.0.0", "192.168.1.1"}, S::kFit},
      {{"192.168.7.128", "255.255.255.128", "192.168.1.1"}, S::kFit},
      // The user's default route, and halves or parts of it.
      {{"0.0.0.0", "0.0.0.0", "192.168.1.1"}, S::kDefaultRoute},
      {{"203.0.113.5", "0.0.0.0", "192.168.1.1"}, S::kDefaultRoute},
      {{"0.0.0.0", "128.0.0.0", "192.168.1.1"}, S::kReservedDestination},
      {{"128.0.0.0", "128.0.0.0", "192.168.1.1"}, S::kReservedDestination},
      {{"1.0.0.0", "128.0.0.0", "192.168.1.1"}, S::kHostBits},
      // A subnet whose destination is not its network: route never adds it.
      {{"192.168.7.5", "255.255.255.0", "192.168.1.1"}, S::kHostBits},
      {{"10.20.0.0", "255.0.255.0", "192.168.1.1"}, S::kNotContiguous},
      // Loopback, link-local, multicast, the reserved block and broadcast.
      {{"127.0.0.1", "255.255.255.255", "192.168.1.1"}, S::kReservedDestination},
      {{"127.0.0.0", "255.0.0.0", "192.168.1.1"}, S::kReservedDestination},
      {{"169.254.10.1", "255.255.255.255", "192.168.1.1"}, S::kReservedDestination},
      {{"224.0.0.0", "240.0.0.0", "192.168.1.1"}, S::kReservedDestination},
      {{"239.255.255.250", "255.255.255.255", "192.168.1.1"}, S::kReservedDestination},
      {{"255.255.255.255", "255.255.255.255", "192.168.1.1"}, S::kReservedDestination},
      {{"0.1.2.3", "255.255.255.255", "192.168.1.1"}, S::kReservedDestination},
      // Gateways that are no other machine: on-link rows name the machine itself.
      {{"192.168.1.0", "255.255.255.0", "192.168.1.20"}, S::kOwnAddressGateway},
      {{"203.0.113.5", "255.255.255.255", "192.168.1.20"}, S::kOwnAddressGateway},
      {{"203.0.113.5", "255.255.255.255", "127.0.0.1"}, S::kReservedGateway},
      {{"203.0.113.5", "255.255.255.255", "0.0.0.0"}, S::kReservedGateway},
      {{"203.0.113.5", "255.255.255.255", "224.0.0.1"}, S::kReservedGateway},
      {{"203.0.113.5", "255.255.255.255", "10.0.85.1"}, S::kTunnelGateway},
      {{"203.0.113.5", "255.255.255.255", "10.0.85.2"}, S::kTunnelGateway},
      // Texts that are no strict address.
      {{"203.0.113.05", "255.255.255.255", "192.168.1.1"}, S::kNotDotted},
      {{"203.0.113.5", "255.255.255.255", "192.168.1.1 "}, S::kNotDotted},
      {{"203.0.113.5", "32", "192.168.1.1"}, S::kNotDotted},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(ShapeName(CheckRouteShape(c.route, own)), ShapeName(c.shape))
        << "row: " << c.route.destination << " " << c.route.mask << " " << c.route.gateway;
  }
}

// An uplink whose default route is on-link (PPP) has its own address for a
// gateway: the routes a session adds through it fit; every other own address
// stays refused, and without an on-link uplink so does that one.
TEST(RouteRecord, AnOnLinkUplinksOwnAddressIsTheOneOwnGatewayTaken) {
  const uint32_t ppp = 0x0A400105u;  // 10.64.1.5
  const std::vector<uint32_t> own = {0xC0A80114u /* 192.168.1.20 */, ppp};
  using S = RouteShape;
  struct Case {
    AddedRoute route;
    uint32_t onLink;
    RouteShape shape;
  } cases[] = {
      {{"203.0.113.5", "255.255.255.255", "10.64.1.5"}, ppp, S::kFit},
      {{"10.30.0.0", "255.255.0.0", "10.64.1.5"}, ppp, S::kFit},
      {{"203.0.113.5", "255.255.255.255", "10.64.1.5"}, 0, S::kOwnAddressGateway},
      {{"203.0.113.5", "255.255.255.255", "192.168.1.20"}, ppp, S::kOwnAddressGateway},
      {{"0.0.0.0", "0.0.0.0", "10.64.1.5"}, ppp, S::kDefaultRoute},
      {{"127.0.0.1", "255.255.255.255", "10.64.1.5"}, ppp, S::kReservedDestination},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckRouteShape(c.route, own, c.onLink), c.shape)
        << c.route.destination << " " << c.route.mask << " " << c.route.gateway << " on-link " << c.onLink;
  }
  EXPECT_EQ(SubnetRouteAddCommand("203.0.113.5", "255.255.255.255", "10.64.1.5", 30),
            "route ADD 203.0.113.5 MASK 255.255.255.255 10.64.1.5 METRIC 1 IF 30");
}
