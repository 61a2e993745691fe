// Bypass routes, the firewall rule and the tunnel clean-up, carried out by the
// route and netsh doubles on the simulated machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "engine/records/backup_store.h"
#include "engine/records/record_owner.h"
#include "engine/net/bypass_routes.h"
#include "engine/net/net_commands.h"
#include "engine/net/route_queries.h"
#include "engine/process/child_process.h"
#include "tests/fakes/netsim/api/sim_session.h"
#include "tests/fakes/netsim/default_machine.h"
#include "tests/support/test_support.h"

namespace {

using morvane::test::FakesDir;
using morvane::test::LogWatch;
using morvane::test::ScopedTempDir;

bool HasRoute(const netsim::Machine& m, const std::string& dest, int prefix, const std::string& hop = "") {
  for (const auto& r : m.routes)
    if (r.family == 4 && r.destination == dest && r.prefix == prefix && (hop.empty() || r.next_hop == hop)) return true;
  return false;
}

class RoutesTest : public ::testing::Test {
 protected:
  ScopedTempDir dir_{"routes"};
  netsim::SimSession sim_{dir_.path(), FakesDir()};
  void TearDown() override { EXPECT_EQ(sim_.UnknownCommandReport(), ""); }
  const std::filesystem::path xray_ = "C:\\Program Files\\Morvane\\xray\\xray.exe";

  void AddConfiguredTunnel(const std::string& name = "Morvane") {
    sim_.Update([&](netsim::Machine& m) {
      netsim::AddWintunAdapter(m, name, "Morvane WinTUN", netsim::NewGuidText(m));
      netsim::ConfigureTunnel(m, name);
    });
  }
};

TEST_F(RoutesTest, HostEntriesGetOneAddEach) {
  // A host route the user made himself: the session neither replaces nor removes it.
  sim_.Update([](netsim::Machine& m) {
    m.routes.push_back(netsim::Route{4, "198.51.100.7", 32, "192.168.1.1", 12, 5, "static"});
  });
  SessionRoutes routes;
  routes.server_bypass_ip_ = "198.51.100.8";
  LogWatch log;
  AddHostBypassRoutes(routes, "203.0.113.7");
  AddHostBypassRoutes(routes, "domain:direct.example.test");  // .7 present already, .8 is the server's
  AddHostBypassRoutes(routes, "full:twice.example.test");     // one address, listed twice
  AddHostBypassRoutes(routes, "203.0.113.7");                 // already routed
  EXPECT_EQ(routes.physical_gateway_, "192.168.1.1");
  EXPECT_EQ(routes.bypass_ips_, (std::vector<std::string>{"203.0.113.7", "198.51.100.7", "203.0.113.20"}));
  std::vector<std::string> expected = {"route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1 METRIC 1",
                                       "route ADD 203.0.113.20 MASK 255.255.255.255 192.168.1.1 METRIC 1"};
  EXPECT_EQ(sim_.Commands(), expected);
  ASSERT_EQ(routes.added_.size(), 2u) << "only what the session put there is its own";
  EXPECT_EQ(routes.added_[0].destination, "203.0.113.7");
  EXPECT_EQ(routes.added_[1].destination, "203.0.113.20");
  EXPECT_EQ(log.Matching({"bypass: "}),
            (std::vector<std::string>{"bypass: 203.0.113.7 -> 203.0.113.7",
                                      "bypass: direct.example.test -> 198.51.100.7",
                                      "bypass: twice.example.test -> 203.0.113.20"}));
  auto m = sim_.Load();
  EXPECT_TRUE(HasRoute(m, "203.0.113.7", 32, "192.168.1.1"));
  EXPECT_TRUE(HasRoute(m, "198.51.100.7", 32, "192.168.1.1"));

  CleanupNetwork(routes, false, nullptr);
  m = sim_.Load();
  EXPECT_FALSE(HasRoute(m, "203.0.113.7", 32));
  EXPECT_FALSE(HasRoute(m, "203.0.113.20", 32));
  EXPECT_TRUE(HasRoute(m, "198.51.100.7", 32, "192.168.1.1")) << "the user's own route stays";
  EXPECT_TRUE(sim_.UnknownCommands().empty());
}

TEST_F(RoutesTest, HostEntriesThatGiveNoRoute) {
  SessionRoutes routes;
  LogWatch log;
  AddHostBypassRoutes(routes, "domain:");
  AddHostBypassRoutes(routes, "panel.example.test:8443");
  AddHostBypassRoutes(routes, "");
  AddHostBypassRoutes(routes, "nowhere.example.test");
  AddHostBypassRoutes(routes, "0.0.0.0");
  AddHostBypassRoutes(routes, "999.1.1.1");
  AddHostBypassRoutes(routes, "010.001.0.5");
  AddHostBypassRoutes(routes, "full:0.0.0.00");
  AddHostBypassRoutes(routes, "127.1");
  EXPECT_TRUE(sim_.Commands().empty());
  EXPECT_TRUE(routes.bypass_ips_.empty());
  EXPECT_EQ(log.Matching({"bypass: "}),
            (std::vector<std::string>{"bypass: no host route possible for 'domain:'",
                                      "bypass: no host route possible for 'panel.example.test:8443'",
                                      "bypass: could not resolve 'nowhere.example.test'",
                                      "bypass: skipping invalid address 0.0.0.0 for '0.0.0.0'",
                                      "bypass: skipping invalid address 999.1.1.1 for '999.1.1.1'",
                                      "bypass: skipping invalid address 010.001.0.5 for '010.001.0.5'",
                                      "bypass: skipping invalid address 0.0.0.00 for 'full:0.0.0.00'",
                                      "bypass: skipping invalid address 127.1 for '127.1'"}));
  // No gateway anywhere: the route table has no default and ipconfig shows none.
  sim_.Update([](netsim::Machine& m) {
    std::vector<netsim::Route> kept;
    for (const auto& r : m.routes)
      if (r.prefix != 0) kept.push_back(r);
    m.routes = kept;
  });
  SessionRoutes fresh;
  AddHostBypassRoutes(fresh, "panel.example.test");
  EXPECT_TRUE(log.Contains("bypass: no physical gateway, skipping routes for 'panel.example.test'"));
  EXPECT_EQ(sim_.Commands(), std::vector<std::string>{"ipconfig"});
}

TEST_F(RoutesTest, LanSubnetsAreRoutedAndBadEntriesSkipped) {
  const std::string before = netsim::Describe(sim_.Load());
  SessionRoutes routes;
  routes.physical_gateway_ = "192.168.1.1";
  LogWatch log;
  AddLanBypassRoutes(routes, {"10.0.0.0/8", "192.168.7.0", "0.0.0.0/0", "10.0.0.0/abc", "fe80::/10",
                              "172.16.0.0/12", "0.0.0.0", "010.0.0.0/8", "192.168.1.0/24", "192.168.50.128/25"});
  std::vector<std::string> expected = {"route ADD 10.0.0.0 MASK 255.0.0.0 192.168.1.1 METRIC 1",
                                       "route ADD 192.168.7.0 MASK 255.255.255.255 192.168.1.1 METRIC 1",
                                       "route ADD 172.16.0.0 MASK 255.240.0.0 192.168.1.1 METRIC 1"};
  EXPECT_EQ(sim_.Commands(), expected);
  // The LAN's own subnet, and a part of the Wi-Fi's, are reached on-link: no
  // route may take their place.
  EXPECT_EQ(log.Matching({"bypass: subnet "}),
            (std::vector<std::string>{"bypass: subnet 192.168.1.0/24 is reached on-link, no route added",
                                      "bypass: subnet 192.168.50.128/25 is reached on-link, no route added"}));
  auto m = sim_.Load();
  EXPECT_TRUE(HasRoute(m, "0.0.0.0", 0, "192.168.1.1")) << "the physical default route is untouched";
  EXPECT_TRUE(HasRoute(m, "192.168.1.0", 24, "0.0.0.0")) << "the LAN's on-link route is untouched";
  EXPECT_TRUE(HasRoute(m, "10.0.0.0", 8, "192.168.1.1"));
  EXPECT_TRUE(HasRoute(m, "172.16.0.0", 12, "192.168.1.1"));
  EXPECT_EQ(routes.added_.size(), 3u);

  CleanupNetwork(routes, false, nullptr);
  EXPECT_EQ(netsim::Describe(sim_.Load()), before) << "the subnet routes go with the session";
  EXPECT_TRUE(sim_.UnknownCommands().empty());
}

// A stop that lands in the bypass steps: no further command starts.
TEST_F(RoutesTest, ClearedRunningFlagStartsNoFurtherBypassCommand) {
  std::atomic<bool> running{false};
  SessionRoutes routes;
  routes.physical_gateway_ = "192.168.1.1";
  routes.running_ = &running;
  AddHostBypassRoutes(routes, "203.0.113.7");
  AddLanBypassRoutes(routes, {"10.0.0.0/8", "172.16.0.0/12"});
  OpenProxySharingFirewall({1080}, xray_, &running);
  EXPECT_TRUE(sim_.Commands().empty());
  EXPECT_TRUE(routes.added_.empty());
  running = true;
  AddLanBypassRoutes(routes, {"10.0.0.0/8"});
  EXPECT_EQ(sim_.Commands().size(), 1u);
  CleanupNetwork(routes, false, nullptr);
}

// The stale rule of an earlier session goes before the new one is made.
TEST_F(RoutesTest, ProxySharingRuleNamesXrayAndReplacesAStaleOne) {
  sim_.Update([](netsim::Machine& m) {
    netsim::FirewallRule stale;  // left by an earlier session, open to any program
    stale.fields = {{"name", "Morvane Proxy Sharing"}, {"dir", "in"}, {"action", "allow"}, {"localport", "1080"}};
    m.firewall.push_back(stale);
  });
  LogWatch log;
  OpenProxySharingFirewall({1080, -1, 3128}, xray_);
  std::string add =
      "netsh advfirewall firewall add rule name=\"Morvane Proxy Sharing\" dir=in action=allow protocol=TCP "
      "localport=1080,3128 profile=private,domain remoteip=LocalSubnet "
      "program=\"C:\\Program Files\\Morvane\\xray\\xray.exe\"";
  std::string del = "netsh advfirewall firewall delete rule name=\"Morvane Proxy Sharing\"";
  auto cmds = sim_.Commands();
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds.back(), add);
  EXPECT_EQ(log.Matching({"proxy-share: "}),
            (std::vector<std::string>{"proxy-share: skipping invalid port -1",
                                      "proxy-share: opening firewall for ports 1080,3128"}));
  auto m = sim_.Load();
  int ours = 0, withProgram = 0;
  for (const auto& r : m.firewall) {
    if (r.Get("name") != "Morvane Proxy Sharing") continue;
    ++ours;
    if (r.Get("program") == "C:\\Program Files\\Morvane\\xray\\xray.exe" && r.Get("remoteip") == "LocalSubnet")
      ++withProgram;
  }
  EXPECT_EQ(withProgram, 1);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], del);
  EXPECT_EQ(ours, 1) << "the stale rule, open to any program, is gone";

  sim_.ClearCommands();
  OpenProxySharingFirewall({}, xray_);
  OpenProxySharingFirewall({1080}, "");
  for (const auto& c : sim_.Commands()) EXPECT_EQ(c, del) << "no ports, or no xray: only the delete";
  EXPECT_TRUE(log.Contains("proxy-share: no usable xray path, firewall not opened"));
}

TEST_F(RoutesTest, DropTunnelDefaultRoutesAndClearAddress) {
  LogWatch log;
  EXPECT_EQ(DropTunnelDefaultRoutes(), 0);
  EXPECT_EQ(sim_.Commands(), std::vector<std::string>{"route DELETE 0.0.0.0 MASK 0.0.0.0 10.0.85.1"});
  EXPECT_FALSE(ClearTunnelAddress());
  EXPECT_FALSE(log.Contains("fast-disconnect: "));

  AddConfiguredTunnel("Morvane");
  AddConfiguredTunnel("Morvane 2");  // an orphan holding the address too
  EXPECT_EQ(DropTunnelDefaultRoutes(), 2);
  EXPECT_TRUE(ClearTunnelAddress());
  EXPECT_EQ(log.Matching({"fast-disconnect: "}),
            (std::vector<std::string>{"fast-disconnect: dropped 2 Morvane default route(s)",
                                      "fast-disconnect: cleared Morvane address 10.0.85.2",
                                      "fast-disconnect: cleared Morvane address 10.0.85.2"}));
  auto m = sim_.Load();
  EXPECT_FALSE(HasRoute(m, "0.0.0.0", 0, "10.0.85.1"));
  EXPECT_TRUE(HasRoute(m, "0.0.0.0", 0, "192.168.1.1"));
  EXPECT_TRUE(m.FindByName("Morvane")->ipv4.empty());
  EXPECT_FALSE(HasRoute(m, "10.0.85.0", 24)) << "the address's on-link routes went with it";
  EXPECT_EQ(DropTunnelDefaultRoutes(), 0) << "safe to repeat";
  EXPECT_FALSE(ClearTunnelAddress());
}

TEST_F(RoutesTest, EnableTunnelInterface) {
  EnableTunnelInterface();
  EXPECT_TRUE(sim_.Commands().empty()) << "nothing without an adapter";
  sim_.Update([](netsim::Machine& m) {
    netsim::AddWintunAdapter(m, "Morvane", "Morvane WinTUN", netsim::NewGuidText(m));
    m.FindByName("Morvane")->admin_enabled = false;
  });
  EnableTunnelInterface();
  EXPECT_EQ(sim_.Commands(),
            std::vector<std::string>{"netsh interface set interface name=\"Morvane\" admin=ENABLED"});
  EXPECT_TRUE(sim_.Load().FindByName("Morvane")->admin_enabled);
}

// The whole routing side of a session, then its clean-up: the machine is as
// before, routes the user had to the same places included.
TEST_F(RoutesTest, CleanupLeavesTheMachineAsBefore) {
  sim_.Update([](netsim::Machine& m) {
    netsim::AddWintunAdapter(m, "Morvane", "Morvane WinTUN", netsim::kMorvaneAdapterGuid);
    m.FindByName("Morvane")->up = true;
    // The user's own route to one of the resolvers, via the other uplink.
    m.routes.push_back(netsim::Route{4, "8.8.8.8", 32, "192.168.50.1", 17, 3, "static"});
  });
  const std::string before = netsim::Describe(sim_.Load());

  // The session: tunnel address, server and resolver routes, host and subnet routes, the rule, the default route.
  SessionRoutes routes;
  routes.physical_gateway_ = "192.168.1.1";
  routes.server_bypass_ip_ = "203.0.113.10";
  for (const char* address : {"203.0.113.10", "8.8.8.8", "1.1.1.1"})
    AddSessionRoute(routes, address, "255.255.255.255", "192.168.1.1");
  ASSERT_TRUE(RunHiddenCommand(SetTunnelAddressCommand("Morvane"), 15000, true));
  AddHostBypassRoutes(routes, "domain:direct.example.test");
  AddHostBypassRoutes(routes, "panel.example.test");  // the server's address: nothing more
  AddLanBypassRoutes(routes, {"10.20.0.0/16", "192.168.1.0/24"});
  OpenProxySharingFirewall({1080}, xray_);
  ASSERT_TRUE(RunHiddenCommand(TunnelDefaultRouteAddCommand("Morvane"), 15000, true));
  auto during = sim_.Load();
  EXPECT_TRUE(HasRoute(during, "0.0.0.0", 0, "10.0.85.1"));
  EXPECT_TRUE(HasRoute(during, "198.51.100.8", 32));
  EXPECT_TRUE(HasRoute(during, "8.8.8.8", 32, "192.168.1.1"));
  EXPECT_TRUE(HasRoute(during, "10.20.0.0", 16, "192.168.1.1"));
  EXPECT_EQ(during.firewall.size(), 2u);

  bool dnsRestoreRan = false;
  CleanupNetwork(routes, true, [&] { dnsRestoreRan = true; });
  EXPECT_TRUE(dnsRestoreRan);
  EXPECT_TRUE(routes.bypass_ips_.empty());
  EXPECT_TRUE(routes.server_bypass_ip_.empty());
  EXPECT_TRUE(routes.physical_gateway_.empty());
  EXPECT_TRUE(routes.added_.empty());
  EXPECT_EQ(netsim::Describe(sim_.Load()), before);

  // A second clean-up finds nothing more to do.
  CleanupNetwork(routes, false, nullptr);
  EXPECT_EQ(netsim::Describe(sim_.Load()), before);
  EXPECT_TRUE(sim_.UnknownCommands().empty());
}

// A session whose process died holding its routes: what it recorded on disk
// lets the next start remove them, and only those still as it left them.
TEST_F(RoutesTest, RoutesOfADeadSessionGoAtTheNextStart) {
  DeleteFileW(GetRouteRecordPath().c_str());
  ASSERT_TRUE(EnsureBackupFolder());
  netsim::Machine expected = sim_.Load();
  {
    SessionRoutes dead;  // never cleaned up: the process ends here
    dead.physical_gateway_ = "192.168.1.1";
    for (const char* address : {"203.0.113.10", "8.8.8.8", "1.1.1.1"})
      AddSessionRoute(dead, address, "255.255.255.255", "192.168.1.1");
    AddHostBypassRoutes(dead, "panel.example.test");
    AddLanBypassRoutes(dead, {"10.20.0.0/16"});
    ASSERT_EQ(dead.added_.size(), 4u);
  }
  std::vector<AddedRoute> recorded;
  ASSERT_TRUE(LoadRouteRecord(&recorded));
  EXPECT_EQ(recorded.size(), 4u);
  EXPECT_TRUE(HasRoute(sim_.Load(), "203.0.113.10", 32, "192.168.1.1"));

  // Meanwhile the user routes 1.1.1.1 his own way: that route is his now.
  sim_.Update([](netsim::Machine& m) {
    for (auto& r : m.routes) {
      if (r.destination != "1.1.1.1") continue;
      r.next_hop = "192.168.50.1";
      r.if_index = 17;
    }
  });
  expected.routes.push_back(netsim::Route{4, "1.1.1.1", 32, "192.168.50.1", 17, 1, "static"});

  // The next session: found present, a route of the dead one would not be
  // taken for its own; the start removes it first.
  LogWatch log;
  SessionRoutes next;
  AddSessionRoute(next, "8.8.8.8", "255.255.255.255", "192.168.1.1");
  EXPECT_TRUE(next.added_.empty()) << "the dead session's route was taken for someone else's";
  EXPECT_EQ(RemoveRecordedRoutes(), 3);
  EXPECT_TRUE(log.Contains("bypass: removed 3 route(s) left by an earlier session"));
  EXPECT_TRUE(HasRoute(sim_.Load(), "1.1.1.1", 32, "192.168.50.1")) << "a route someone changed since is his";
  EXPECT_FALSE(std::filesystem::exists(GetRouteRecordPath()));
  AddSessionRoute(next, "8.8.8.8", "255.255.255.255", "192.168.1.1");
  ASSERT_EQ(next.added_.size(), 1u);
  CleanupNetwork(next, false, nullptr);
  EXPECT_EQ(netsim::Describe(sim_.Load()), netsim::Describe(expected));
  EXPECT_FALSE(std::filesystem::exists(GetRouteRecordPath()));
}

// A record that names routes no session adds (written by hand, or cut off
// inside its last row) gets none of them removed: not the user's default
// route, not loopback, not an on-link row of the machine's own address, not
// the row the cut made look like one of the user's. A record without a
// writer on record is left to the service.
TEST_F(RoutesTest, ARecordRemovesOnlyRoutesOfTheShapesSessionsAdd) {
  DeleteFileW(GetRouteRecordPath().c_str());
  ASSERT_TRUE(EnsureBackupFolder());
  sim_.Update([](netsim::Machine& m) {
    m.routes.push_back(netsim::Route{4, "203.0.113.10", 32, "192.168.1.1", 12, 1, "static"});
    m.routes.push_back(netsim::Route{4, "127.0.0.1", 32, "192.168.1.1", 12, 1, "static"});
    m.routes.push_back(netsim::Route{4, "192.168.1.0", 24, "192.168.1.50", 12, 1, "static"});
    m.routes.push_back(netsim::Route{4, "10.30.0.0", 16, "192.168.1.1", 12, 1, "static"});  // the user's
  });
  netsim::Machine expected = sim_.Load();
  expected.routes.erase(std::remove_if(expected.routes.begin(), expected.routes.end(),
                                       [](const netsim::Route& r) { return r.destination == "203.0.113.10"; }),
                        expected.routes.end());
  const std::string record =
      "v1\n5\n203.0.113.10 255.255.255.255 192.168.1.1\n0.0.0.0 0.0.0.0 192.168.1.1\n"
      "127.0.0.1 255.255.255.255 192.168.1.1\n192.168.1.0 255.255.255.0 192.168.1.50\n"
      "10.30.0.0 255.255.0.0 192.168.1.1";  // was "... 192.168.1.17\n" when it was cut off
  ASSERT_TRUE(WriteFileAtomically(GetRouteRecordPath(), record));
  ASSERT_TRUE(ClaimRecordOwnership());
  LogWatch log;
  EXPECT_EQ(RemoveRecordedRoutes(), 1);
  EXPECT_EQ(netsim::Describe(sim_.Load()), netsim::Describe(expected));
  EXPECT_TRUE(log.Contains("bypass: WARNING route record damaged; its readable routes are used"));
  EXPECT_TRUE(log.Contains("bypass: WARNING 3 recorded route(s) of a shape no session adds were left alone"));
  EXPECT_FALSE(std::filesystem::exists(GetRouteRecordPath()));

  sim_.Update([](netsim::Machine& m) {
    m.routes.push_back(netsim::Route{4, "203.0.113.10", 32, "192.168.1.1", 12, 1, "static"});
  });
  ASSERT_TRUE(WriteFileAtomically(GetRouteRecordPath(), "v1\n1\n203.0.113.10 255.255.255.255 192.168.1.1\n"));
  DeleteFileW(GetRecordOwnerPath().c_str());
  EXPECT_EQ(RemoveRecordedRoutes(), 0);
  EXPECT_TRUE(HasRoute(sim_.Load(), "203.0.113.10", 32, "192.168.1.1"));
  EXPECT_TRUE(std::filesystem::exists(GetRouteRecordPath()));
  DeleteFileW(GetRouteRecordPath().c_str());
}

// An add that did not take leaves nothing recorded; a stop removes what a
// dead session recorded as well as its own.
TEST_F(RoutesTest, RecordFollowsTheTable) {
  DeleteFileW(GetRouteRecordPath().c_str());
  ASSERT_TRUE(EnsureBackupFolder());
  const std::string before = netsim::Describe(sim_.Load());
  sim_.Update([](netsim::Machine& m) { m.settings["fail_if_contains"] = "ADD 1.1.1.1 "; });
  {
    SessionRoutes dead;
    AddSessionRoute(dead, "1.1.1.1", "255.255.255.255", "192.168.1.1");
    EXPECT_TRUE(dead.added_.empty());
    EXPECT_FALSE(std::filesystem::exists(GetRouteRecordPath())) << "a route that is not there is recorded";
    AddSessionRoute(dead, "8.8.8.8", "255.255.255.255", "192.168.1.1");
  }
  sim_.Update([](netsim::Machine& m) { m.settings.erase("fail_if_contains"); });
  SessionRoutes own;
  AddSessionRoute(own, "203.0.113.10", "255.255.255.255", "192.168.1.1");
  CleanupNetwork(own, false, nullptr);
  EXPECT_EQ(netsim::Describe(sim_.Load()), before);
  EXPECT_FALSE(std::filesystem::exists(GetRouteRecordPath()));
}

// An uplink whose default route is on-link (PPP, some mobile broadband): the
// physical gateway is the interface's own address. The server, resolver,
// panel and subnet bypass routes go through it on that interface, are
// recorded, and are removed by the stop, or by the next start when the
// session died holding them; the machine is as before either way.
TEST_F(RoutesTest, AnOnLinkUplinkKeepsItsBypassRoutes) {
  DeleteFileW(GetRouteRecordPath().c_str());
  ASSERT_TRUE(EnsureBackupFolder());
  uint32_t pppIndex = 0;
  sim_.Update([&](netsim::Machine& m) {
    m.routes.erase(std::remove_if(m.routes.begin(), m.routes.end(),
                                  [](const netsim::Route& r) { return r.family == 4 && r.prefix == 0; }),
                   m.routes.end());
    netsim::Adapter ppp;
    ppp.name = "Cellular";
    ppp.description = "WAN Miniport (PPPOE)";
    ppp.guid = netsim::NewGuidText(m);
    ppp.index = pppIndex = m.NextIndex();
    ppp.type = 23;
    ppp.luid = m.NextLuid(23);
    ppp.metric = 10;
    m.adapters.push_back(ppp);
    netsim::AddIPv4Address(m, m.adapters.back(), "10.64.1.5", 32);
    m.routes.push_back(netsim::Route{4, "0.0.0.0", 0, "0.0.0.0", pppIndex, 1, "static"});
  });
  const std::string before = netsim::Describe(sim_.Load());
  const std::string via = " 10.64.1.5 METRIC 1 IF " + std::to_string(pppIndex);
  for (bool dies : {false, true}) {
    SCOPED_TRACE(dies ? "the session died" : "the session stopped");
    sim_.ClearCommands();
    LogWatch log;
    SessionRoutes routes;
    const std::string gateway = GetPhysicalGateway();
    ASSERT_EQ(gateway, "10.64.1.5");
    AddSessionRoute(routes, "198.51.100.9", "255.255.255.255", gateway);
    AddSessionRoute(routes, "8.8.8.8", "255.255.255.255", gateway);
    AddHostBypassRoutes(routes, "domain:panel.example.test");
    AddLanBypassRoutes(routes, {"10.30.0.0/16"});
    EXPECT_TRUE(log.Matching({"bypass: skipping route"}).empty());
    EXPECT_EQ(sim_.Commands(), (std::vector<std::string>{"route ADD 198.51.100.9 MASK 255.255.255.255" + via,
                                                         "route ADD 8.8.8.8 MASK 255.255.255.255" + via,
                                                         "route ADD 203.0.113.10 MASK 255.255.255.255" + via,
                                                         "route ADD 10.30.0.0 MASK 255.255.0.0" + via}));
    EXPECT_EQ(routes.added_.size(), 4u);
    const netsim::Machine during = sim_.Load();
    for (const auto& [dest, prefix] : std::vector<std::pair<std::string, int>>{
             {"198.51.100.9", 32}, {"8.8.8.8", 32}, {"203.0.113.10", 32}, {"10.30.0.0", 16}})
      EXPECT_TRUE(HasRoute(during, dest, prefix, "10.64.1.5")) << dest;
    std::vector<AddedRoute> recorded;
    ASSERT_TRUE(LoadRouteRecord(&recorded));
    EXPECT_EQ(recorded, routes.added_);
    if (dies) {
      EXPECT_EQ(RemoveRecordedRoutes(), 4);
    } else {
      CleanupNetwork(routes, false, nullptr);
    }
    EXPECT_EQ(netsim::Describe(sim_.Load()), before);
    EXPECT_FALSE(std::filesystem::exists(GetRouteRecordPath()));
  }
  DeleteFileW(GetRecordOwnerPath().c_str());
}

// Only the address of the interface that carries the default route makes it
// on-link. A physical default route on the Ethernet whose next hop is the
// Wi-Fi's own address is not on-link: that address stays one of this
// machine's, and a bypass route through it is refused, not added.
TEST_F(RoutesTest, ANextHopOfAnotherAdaptersAddressIsNotOnLink) {
  DeleteFileW(GetRouteRecordPath().c_str());
  sim_.Update([](netsim::Machine& m) {
    for (netsim::Route& r : m.routes)
      if (r.family == 4 && r.prefix == 0) r.next_hop = "192.168.50.23";
  });
  ASSERT_EQ(GetPhysicalGateway(), "192.168.50.23");
  EXPECT_EQ(GetOnLinkUplink().address, 0u);
  const std::string before = netsim::Describe(sim_.Load());
  LogWatch log;
  SessionRoutes routes;
  AddSessionRoute(routes, "198.51.100.9", "255.255.255.255", "192.168.50.23");
  EXPECT_TRUE(log.Contains("bypass: skipping route to 198.51.100.9 — not a bypass route a record may hold"));
  EXPECT_TRUE(routes.added_.empty());
  EXPECT_TRUE(sim_.Commands().empty());
  EXPECT_EQ(netsim::Describe(sim_.Load()), before);
  EXPECT_FALSE(std::filesystem::exists(GetRouteRecordPath()));
}

}  // namespace
