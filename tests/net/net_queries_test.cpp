// Route, gateway and adapter queries against the simulated machine.
#include <gtest/gtest.h>

#include "engine/net/adapter_names.h"
#include "engine/net/route_queries.h"
#include "tests/fakes/netsim/api/sim_session.h"
#include "tests/fakes/netsim/default_machine.h"
#include "tests/support/test_support.h"

namespace {

using morvane::test::FakesDir;
using morvane::test::LogWatch;
using morvane::test::ScopedTempDir;

class QueriesTest : public ::testing::Test {
 protected:
  ScopedTempDir dir_{"queries"};
  netsim::SimSession sim_{dir_.path(), FakesDir()};
  void TearDown() override { EXPECT_EQ(sim_.UnknownCommandReport(), ""); }

  uint32_t AddTunnel(const std::string& name) {
    uint32_t index = 0;
    sim_.Update([&](netsim::Machine& m) {
      index = netsim::AddWintunAdapter(m, name, "Morvane WinTUN", netsim::NewGuidText(m));
    });
    return index;
  }
};

TEST_F(QueriesTest, DefaultMachineGatewayAndFingerprint) {
  EXPECT_EQ(GetPhysicalGateway(), "192.168.1.1");
  EXPECT_EQ(GetPhysicalUplinkFingerprint(), "192.168.1.1|12");
  EXPECT_TRUE(HasIPv6DefaultRoute());
  EXPECT_EQ(GetTunnelInterfaceIndex(), 0u);
  EXPECT_FALSE(IsTunnelAdapterPresent());
  EXPECT_FALSE(TunnelDefaultRouteListed());
  EXPECT_FALSE(TunnelDefaultRouteWins());
  EXPECT_FALSE(TunnelHasAddress());
  EXPECT_TRUE(sim_.Commands().empty()) << "no fallback without need";
}

TEST_F(QueriesTest, EqualDefaultRoutesTheEarlierInTheSortedTableWins) {
  // Both end up with metric 0 + interface metric 40 vs 0 + 25; make them equal.
  // The Wi-Fi route is stored first, so only a sorted read puts Ethernet's
  // (next hop 192.168.1.1 before 192.168.50.1) ahead of it.
  sim_.Update([](netsim::Machine& m) {
    m.FindByName("Wi-Fi")->metric = 25;
    m.routes.insert(m.routes.begin(), netsim::Route{4, "0.0.0.0", 0, "192.168.50.1", 17, 0, "static"});
  });
  EXPECT_EQ(GetPhysicalUplinkFingerprint(), "192.168.1.1|12");
  sim_.Update([](netsim::Machine& m) { m.FindByName("Wi-Fi")->metric = 5; });
  EXPECT_EQ(GetPhysicalUplinkFingerprint(), "192.168.50.1|17") << "the smaller metric wins";
}

TEST_F(QueriesTest, TunnelAdapterIndexFollowsTheNameRule) {
  uint32_t ten = AddTunnel("Morvane 10");
  uint32_t two = AddTunnel("Morvane 2");
  EXPECT_EQ(GetTunnelInterfaceIndex(), two);
  EXPECT_EQ(FindTunnelAdapterName(), "Morvane 2");
  uint32_t exact = AddTunnel("Morvane");
  EXPECT_EQ(GetTunnelInterfaceIndex(), exact);
  EXPECT_EQ(FindTunnelAdapterName(), "Morvane");
  EXPECT_NE(ten, two);
  // A disabled adapter is still the tunnel, by name and by index alike.
  sim_.Update([](netsim::Machine& m) { m.FindByName("Morvane")->admin_enabled = false; });
  EXPECT_EQ(FindTunnelAdapterName(), "Morvane");
  EXPECT_EQ(GetTunnelInterfaceIndex(), exact);
}

// Name, index and LUID come from one candidate set: an own adapter that is
// down and disabled is still the tunnel for all three questions.
TEST_F(QueriesTest, OneTunnelCandidateForNameIndexAndLuid) {
  uint32_t plain = AddTunnel("Morvane");
  uint32_t two = AddTunnel("Morvane 2");
  uint64_t plainLuid = 0;
  sim_.Update([&](netsim::Machine& m) {
    netsim::Adapter* a = m.FindByIndex(plain);
    a->up = false;
    a->admin_enabled = false;
    plainLuid = a->luid;
    m.FindByIndex(two)->up = true;
  });
  TunnelAdapter t;
  ASSERT_TRUE(FindTunnelAdapter(&t));
  EXPECT_EQ(t.name, "Morvane");
  EXPECT_EQ(t.ifIndex, plain);
  EXPECT_EQ(t.luid, plainLuid);
  EXPECT_EQ(FindTunnelAdapterName(), "Morvane");
  EXPECT_EQ(GetTunnelInterfaceIndex(), plain);
}

TEST_F(QueriesTest, TunnelRoutesAndAddress) {
  AddTunnel("Morvane");
  sim_.Update([](netsim::Machine& m) { netsim::ConfigureTunnel(m, "Morvane"); });
  EXPECT_TRUE(TunnelHasAddress());
  EXPECT_TRUE(TunnelDefaultRouteListed());
  EXPECT_TRUE(TunnelDefaultRouteWins()) << "1 + 1 beats 0 + 25";
  EXPECT_EQ(GetPhysicalUplinkFingerprint(), "192.168.1.1|12") << "the tunnel route is never the physical one";
  sim_.Update([](netsim::Machine& m) { m.FindByName("Morvane")->metric = 50; });
  EXPECT_TRUE(TunnelDefaultRouteListed());
  EXPECT_FALSE(TunnelDefaultRouteWins());
}

TEST_F(QueriesTest, OnlyTunnelDefaultRouteLeavesNoPhysicalGateway) {
  AddTunnel("Morvane");
  sim_.Update([](netsim::Machine& m) {
    netsim::ConfigureTunnel(m, "Morvane");
    std::vector<netsim::Route> kept;
    for (const auto& r : m.routes)
      if (!(r.prefix == 0 && r.next_hop == "192.168.1.1")) kept.push_back(r);
    m.routes = kept;
  });
  LogWatch log;
  EXPECT_EQ(GetPhysicalUplinkFingerprint(), "");
  EXPECT_EQ(GetPhysicalGateway(), "") << "ipconfig shows only the tunnel's own hop";
  EXPECT_EQ(sim_.Commands(), std::vector<std::string>{"ipconfig"});
  EXPECT_FALSE(log.Contains("diag: gateway from ipconfig fallback="));
}

TEST_F(QueriesTest, IpconfigFallbackWhenTheRouteTableCannotBeRead) {
  sim_.Update([](netsim::Machine& m) { m.settings["fail_GetIpForwardTable"] = "5"; });
  // With the IPv6 gateway listed first, the label does not match for Ethernet.
  EXPECT_EQ(GetPhysicalGateway(), "");
  EXPECT_EQ(GetPhysicalUplinkFingerprint(), "");
  sim_.Update([](netsim::Machine& m) {
    std::vector<netsim::Route> kept;
    for (const auto& r : m.routes)
      if (!(r.family == 6 && r.prefix == 0)) kept.push_back(r);
    m.routes = kept;
  });
  LogWatch log;
  EXPECT_EQ(GetPhysicalGateway(), "192.168.1.1");
  EXPECT_TRUE(log.Contains("diag: gateway from ipconfig fallback=192.168.1.1"));
  EXPECT_FALSE(HasIPv6DefaultRoute());
}

TEST_F(QueriesTest, FailedAdapterListGivesEmptyAnswers) {
  AddTunnel("Morvane");
  sim_.Update([](netsim::Machine& m) {
    netsim::ConfigureTunnel(m, "Morvane");
    m.settings["fail_GetAdaptersAddresses"] = "8";
  });
  EXPECT_EQ(FindTunnelAdapterName(), "");
  EXPECT_EQ(GetTunnelInterfaceIndex(), 0u);
  EXPECT_FALSE(TunnelHasAddress());
  EXPECT_TRUE(TunnelDefaultRouteListed()) << "the next hop alone still marks the tunnel route";
}

TEST_F(QueriesTest, ResolveIPv4) {
  struct Case { const char* host; std::vector<std::string> expected; } cases[] = {
      {"", {}},
      {"203.0.113.7", {"203.0.113.7"}},
      {"999.1.1.1", {}},
      {"010.001.0.5", {}},  // the resolver would read octal 8.1.0.5
      {"0.0.0.00", {}},
      {"127.1", {}},
      {"panel.example.test", {"203.0.113.10"}},
      {"direct.example.test", {"198.51.100.7", "198.51.100.8"}},
      {"twice.example.test", {"203.0.113.20"}},
      {"nowhere.example.test", {}},
      {"localhost", {"127.0.0.1"}}};
  for (const auto& c : cases) EXPECT_EQ(ResolveIPv4(c.host), c.expected) << c.host;
}

}  // namespace
