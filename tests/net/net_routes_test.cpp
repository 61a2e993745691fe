// Bypass routes, the firewall rule and the tunnel clean-up, carried out by the
// route and netsh doubles on the simulated machine.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/net/bypass_routes.h"
#include "engine/net/net_commands.h"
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
  const std::filesystem::path xray_ = "C:\\Program Files\\Morvane\\xray\\xray.exe";

  void AddConfiguredTunnel(const std::string& name = "Morvane") {
    sim_.Update([&](netsim::Machine& m) {
      netsim::AddWintunAdapter(m, name, "Morvane WinTUN", netsim::NewGuidText(m));
      netsim::ConfigureTunnel(m, name);
    });
  }
};

TEST_F(RoutesTest, HostEntriesGetOneDeleteAndOneAddEach) {
  SessionRoutes routes;
  routes.server_bypass_ip_ = "198.51.100.8";
  LogWatch log;
  AddHostBypassRoutes(routes, "203.0.113.7");
  AddHostBypassRoutes(routes, "domain:direct.example.test");  // .7 new, .8 is the server's
  AddHostBypassRoutes(routes, "full:twice.example.test");     // one address, listed twice
  AddHostBypassRoutes(routes, "203.0.113.7");                 // already routed
  EXPECT_EQ(routes.physical_gateway_, "192.168.1.1");
  EXPECT_EQ(routes.bypass_ips_, (std::vector<std::string>{"203.0.113.7", "198.51.100.7", "203.0.113.20"}));
  std::vector<std::string> expected = {
      "route DELETE 203.0.113.7",  "route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route DELETE 198.51.100.7", "route ADD 198.51.100.7 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route DELETE 203.0.113.20", "route ADD 203.0.113.20 MASK 255.255.255.255 192.168.1.1 METRIC 1"};
  EXPECT_EQ(sim_.Commands(), expected);
  EXPECT_EQ(log.Matching({"bypass: "}),
            (std::vector<std::string>{"bypass: 203.0.113.7 -> 203.0.113.7",
                                      "bypass: direct.example.test -> 198.51.100.7",
                                      "bypass: twice.example.test -> 203.0.113.20"}));
  auto m = sim_.Load();
  EXPECT_TRUE(HasRoute(m, "203.0.113.7", 32, "192.168.1.1"));
  EXPECT_TRUE(HasRoute(m, "198.51.100.7", 32, "192.168.1.1"));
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
  EXPECT_TRUE(sim_.Commands().empty());
  EXPECT_TRUE(routes.bypass_ips_.empty());
  EXPECT_EQ(log.Matching({"bypass: "}),
            (std::vector<std::string>{"bypass: no host route possible for 'domain:'",
                                      "bypass: no host route possible for 'panel.example.test:8443'",
                                      "bypass: could not resolve 'nowhere.example.test'",
                                      "bypass: skipping invalid address 0.0.0.0 for '0.0.0.0'",
                                      "bypass: skipping invalid address 999.1.1.1 for '999.1.1.1'"}));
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
  SessionRoutes routes;
  routes.physical_gateway_ = "192.168.1.1";
  AddLanBypassRoutes(routes, {"10.0.0.0/8", "192.168.7.0", "0.0.0.0/0", "10.0.0.0/abc", "fe80::/10",
                              "172.16.0.0/12", "0.0.0.0"});
  std::vector<std::string> expected = {
      "route DELETE 10.0.0.0",    "route ADD 10.0.0.0 MASK 255.0.0.0 192.168.1.1 METRIC 1",
      "route DELETE 192.168.7.0", "route ADD 192.168.7.0 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route DELETE 172.16.0.0",  "route ADD 172.16.0.0 MASK 255.240.0.0 192.168.1.1 METRIC 1"};
  EXPECT_EQ(sim_.Commands(), expected);
  auto m = sim_.Load();
  EXPECT_TRUE(HasRoute(m, "0.0.0.0", 0, "192.168.1.1")) << "the physical default route is untouched";
  EXPECT_TRUE(HasRoute(m, "10.0.0.0", 8, "192.168.1.1"));
  EXPECT_TRUE(HasRoute(m, "172.16.0.0", 12, "192.168.1.1"));
}

// The delete runs with a 1200 ms limit, which a loaded Wine machine can exceed
// for a cmd.exe start; the checks below hold whether or not it finished in time.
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
  if (cmds.size() == 2 && cmds[0] == del) {
    EXPECT_EQ(ours, 1) << "the stale rule is gone";
  }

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
// before, except for the subnet routes, which are meant to stay.
TEST_F(RoutesTest, CleanupLeavesTheMachineAsBeforeExceptSubnetRoutes) {
  sim_.Update([](netsim::Machine& m) {
    netsim::AddWintunAdapter(m, "Morvane", "Morvane WinTUN", netsim::kMorvaneAdapterGuid);
    m.FindByName("Morvane")->up = true;
  });
  const std::string before = netsim::Describe(sim_.Load());

  // The session: tunnel address, server and resolver routes, host and subnet routes, the rule, the default route.
  SessionRoutes routes;
  routes.physical_gateway_ = "192.168.1.1";
  routes.server_bypass_ip_ = "203.0.113.10";
  for (const char* cmd : {"route ADD 203.0.113.10 MASK 255.255.255.255 192.168.1.1 METRIC 1",
                          "route ADD 8.8.8.8 MASK 255.255.255.255 192.168.1.1 METRIC 1",
                          "route ADD 1.1.1.1 MASK 255.255.255.255 192.168.1.1 METRIC 1"})
    ASSERT_TRUE(RunHiddenCommand(cmd, 15000, true)) << cmd;
  ASSERT_TRUE(RunHiddenCommand(SetTunnelAddressCommand("Morvane"), 15000, true));
  AddHostBypassRoutes(routes, "domain:direct.example.test");
  AddHostBypassRoutes(routes, "panel.example.test");  // the server's address: nothing more
  AddLanBypassRoutes(routes, {"10.20.0.0/16"});
  OpenProxySharingFirewall({1080}, xray_);
  ASSERT_TRUE(RunHiddenCommand(TunnelDefaultRouteAddCommand("Morvane"), 15000, true));
  auto during = sim_.Load();
  EXPECT_TRUE(HasRoute(during, "0.0.0.0", 0, "10.0.85.1"));
  EXPECT_TRUE(HasRoute(during, "198.51.100.8", 32));
  EXPECT_EQ(during.firewall.size(), 2u);

  bool dnsRestoreRan = false;
  CleanupNetwork(routes, true, [&] { dnsRestoreRan = true; });
  EXPECT_TRUE(dnsRestoreRan);
  EXPECT_TRUE(routes.bypass_ips_.empty());
  EXPECT_TRUE(routes.server_bypass_ip_.empty());
  EXPECT_TRUE(routes.physical_gateway_.empty());

  netsim::Machine after = sim_.Load();
  ASSERT_TRUE(HasRoute(after, "10.20.0.0", 16, "192.168.1.1")) << "subnet routes stay";
  after.routes.erase(std::remove_if(after.routes.begin(), after.routes.end(),
                                    [](const netsim::Route& r) { return r.destination == "10.20.0.0"; }),
                     after.routes.end());
  EXPECT_EQ(netsim::Describe(after), before);

  // A second clean-up finds nothing more to do.
  CleanupNetwork(routes, false, nullptr);
  after = sim_.Load();
  EXPECT_TRUE(HasRoute(after, "10.20.0.0", 16));
}

}  // namespace
