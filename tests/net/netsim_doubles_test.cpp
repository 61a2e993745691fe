// The simulated network's own doubles behave like the programs they stand for
// on the command lines the engine uses, and refuse everything else loudly.
#include <gtest/gtest.h>

#include "tests/fakes/netsim/api/sim_session.h"
#include "tests/fakes/netsim/default_machine.h"
#include "tests/support/test_support.h"

namespace {

using morvane::test::FakesDir;
using morvane::test::RunProcess;
using morvane::test::ScopedTempDir;
using morvane::test::Widen;

// Each test gets a fresh temporary folder and simulator session, and TearDown fails the test if
// any command line the doubles did not recognise was recorded.
class DoublesTest : public ::testing::Test {
 protected:
  // Declared before sim_ on purpose: members are built in declaration order, and sim_ takes
  // dir_.path() when it is built.
  ScopedTempDir dir_{"doubles"};
  netsim::SimSession sim_{dir_.path(), FakesDir()};
  // The one test that sends unknown lines on purpose clears them itself.
  void TearDown() override { EXPECT_EQ(sim_.UnknownCommandReport(), ""); }

  // Runs a command line through cmd.exe as the engine does; returns the exit code.
  DWORD Cmd(const std::string& line) {
    // Going through cmd.exe /C means each double is found and started the way the shell finds the
    // real program.
    auto r = RunProcess(L"cmd.exe /C " + Widen(line), 20000);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    // The exit code is returned even when the start or wait failed, so the caller's own check also
    // runs.
    return r.exit_code;
  }
};

// Returns the first IPv4 route whose destination and prefix length both match exactly, or nullptr;
// the pointer refers into m.routes.
const netsim::Route* FindRoute(const netsim::Machine& m, const std::string& dest, int prefix) {
  for (const auto& r : m.routes)
    if (r.family == 4 && r.destination == dest && r.prefix == prefix) return &r;
  return nullptr;
}

TEST_F(DoublesTest, RouteAddAndDeleteWorkOnTheRouteTableAndAreLogged) {
  EXPECT_EQ(Cmd("route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1 METRIC 1"), 0u);
  const auto* r = FindRoute(sim_.Load(), "203.0.113.7", 32);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->next_hop, "192.168.1.1");
  EXPECT_EQ(r->if_index, 12u);  // the interface whose subnet holds the gateway
  EXPECT_EQ(r->metric, 1u);
  // Re-adding an identical route is refused, yet the line is still logged, as the expected list
  // below shows.
  EXPECT_NE(Cmd("route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1 METRIC 1"), 0u) << "duplicate";
  EXPECT_NE(Cmd("route ADD 10.1.0.0 MASK 255.0.0.0 192.168.1.1 METRIC 1"), 0u) << "mask does not fit";
  EXPECT_NE(Cmd("route ADD 10.0.0.0 MASK 255.0.0.0 172.16.0.1 METRIC 1"), 0u) << "gateway on no interface";
  EXPECT_EQ(Cmd("route DELETE 203.0.113.7"), 0u);
  EXPECT_EQ(FindRoute(sim_.Load(), "203.0.113.7", 32), nullptr);
  EXPECT_NE(Cmd("route DELETE 203.0.113.7"), 0u) << "nothing left to delete";
  // Every line is logged verbatim and in order, the refused ones included.
  std::vector<std::string> expected = {
      "route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route ADD 10.1.0.0 MASK 255.0.0.0 192.168.1.1 METRIC 1",
      "route ADD 10.0.0.0 MASK 255.0.0.0 172.16.0.1 METRIC 1",
      "route DELETE 203.0.113.7",
      "route DELETE 203.0.113.7"};
  EXPECT_EQ(sim_.Commands(), expected);
  // Lines the doubles refused with an error still count as known; only lines no double understands
  // are unknown.
  EXPECT_TRUE(sim_.UnknownCommands().empty());
}

TEST_F(DoublesTest, UnknownCommandLinesFailLoudly) {
  // Five lines outside the forms the doubles accept: a route verb they lack, an ADD without mask
  // and gateway, a netsh show, a firewall rule with an unknown key, and ipconfig /all.
  for (const char* line : {"route PRINT", "route ADD 1.2.3.4", "netsh interface ipv4 show config",
                           "netsh advfirewall firewall add rule name=\"x\" dir=in action=allow bogus=1",
                           "ipconfig /all"}) {
    EXPECT_NE(Cmd(line), 0u) << line;
  }
  // Each rejected line is recorded once, so exactly five.
  EXPECT_EQ(sim_.UnknownCommands().size(), 5u);
  // Cleared here because TearDown expects an empty unknown-command report.
  sim_.ClearCommands();
}

TEST_F(DoublesTest, NetshDnsCommandsChangeServersAndTheirOrigin) {
  // Ethernet: DNS from DHCP. Wi-Fi: DNS set by hand on a DHCP address.
  EXPECT_EQ(Cmd("netsh interface ipv4 delete dns name=\"Ethernet\" all"), 0u);
  EXPECT_EQ(Cmd("netsh interface ipv6 delete dns name=\"Ethernet\" all"), 0u);
  EXPECT_EQ(Cmd("netsh interface ipv4 set dns name=\"Ethernet\" static 127.0.0.1 primary validate=no"), 0u);
  EXPECT_EQ(Cmd("netsh interface ipv4 set dns name=\"Wi-Fi\" static 9.9.9.9 primary validate=no"), 0u);
  EXPECT_EQ(Cmd("netsh interface ipv4 add dns name=\"Wi-Fi\" 149.112.112.112 index=2 validate=no"), 0u);
  EXPECT_EQ(Cmd("netsh interface ipv4 add dns name=\"Wi-Fi\" 1.0.0.1 index=1 validate=no"), 0u);
  auto m = sim_.Load();
  EXPECT_EQ(m.FindByName("Ethernet")->EffectiveDns4(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(m.FindByName("Wi-Fi")->EffectiveDns4(),
            (std::vector<std::string>{"1.0.0.1", "9.9.9.9", "149.112.112.112"}));

  // Switching to dhcp empties the static list, so the effective servers fall back to those the
  // machine got from DHCP.
  EXPECT_EQ(Cmd("netsh interface ipv4 set dns name=\"Ethernet\" dhcp"), 0u);
  EXPECT_EQ(Cmd("netsh interface ipv6 set dns name=\"Ethernet\" dhcp"), 0u);
  m = sim_.Load();
  EXPECT_TRUE(m.FindByName("Ethernet")->dns4.empty());
  EXPECT_EQ(m.FindByName("Ethernet")->EffectiveDns4(), std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(m.FindByName("Ethernet")->EffectiveDns6(), std::vector<std::string>{"2001:db8:1::1"});

  // An unknown adapter name and a malformed address (1.2.3) are both refused, but as known
  // commands, so the unknown list stays empty.
  EXPECT_NE(Cmd("netsh interface ipv4 set dns name=\"No Such\" dhcp"), 0u);
  EXPECT_NE(Cmd("netsh interface ipv4 set dns name=\"Ethernet\" static 1.2.3 primary validate=no"), 0u);
  EXPECT_TRUE(sim_.UnknownCommands().empty());
}

TEST_F(DoublesTest, NetshTunnelAddressMetricRouteAndFirewall) {
  // The adapter is added disabled so that the admin=ENABLED command below has a visible effect.
  sim_.Update([](netsim::Machine& m) {
    netsim::AddWintunAdapter(m, "Morvane", "Morvane WinTUN", netsim::kMorvaneAdapterGuid);
    m.FindByName("Morvane")->admin_enabled = false;
  });
  EXPECT_EQ(Cmd("netsh interface set interface name=\"Morvane\" admin=ENABLED"), 0u);
  EXPECT_EQ(Cmd("netsh interface ip set address name=\"Morvane\" source=static addr=10.0.85.2 "
                "mask=255.255.255.0 gateway=none"),
            0u);
  // Setting an explicit metric also turns automatic metric off, as the check on auto_metric shows.
  EXPECT_EQ(Cmd("netsh interface ipv4 set interface interface=\"Morvane\" metric=1"), 0u);
  EXPECT_EQ(Cmd("netsh interface ip add route 0.0.0.0/0 \"Morvane\" 10.0.85.1 metric=1"), 0u);
  // The same route through the same gateway cannot be added twice.
  EXPECT_NE(Cmd("netsh interface ip add route 0.0.0.0/0 \"Morvane\" 10.0.85.1 metric=1"), 0u) << "exists";
  EXPECT_EQ(Cmd("netsh advfirewall firewall add rule name=\"Morvane Proxy Sharing\" dir=in action=allow "
                "protocol=TCP localport=1080,3128 profile=private,domain remoteip=LocalSubnet "
                "program=\"C:\\Program Files\\Morvane\\xray\\xray.exe\""),
            0u);
  // A negative port is refused, so no rule is added for it.
  EXPECT_NE(Cmd("netsh advfirewall firewall add rule name=\"Bad\" dir=in action=allow protocol=TCP localport=-5"), 0u);

  auto m = sim_.Load();
  const auto* tun = m.FindByName("Morvane");
  ASSERT_NE(tun, nullptr);
  EXPECT_TRUE(tun->admin_enabled);
  EXPECT_EQ(tun->ipv4, std::vector<std::string>{"10.0.85.2/24"});
  EXPECT_EQ(tun->metric, 1u);
  EXPECT_FALSE(tun->auto_metric);
  const auto* def = FindRoute(m, "0.0.0.0", 0);
  ASSERT_NE(def, nullptr);
  bool tunnelDefault = false;
  // FindRoute only returns the first default route, which need not be the tunnel's, so every route
  // is scanned for one through 10.0.85.1.
  for (const auto& r : m.routes) tunnelDefault |= r.prefix == 0 && r.family == 4 && r.next_hop == "10.0.85.1";
  EXPECT_TRUE(tunnelDefault);
  // The machine starts with one rule and the refused "Bad" rule was not added, so the new rule
  // sits at index 1.
  ASSERT_EQ(m.firewall.size(), 2u);
  // Values are stored without the quotes they had on the command line.
  EXPECT_EQ(m.firewall[1].Get("localport"), "1080,3128");
  EXPECT_EQ(m.firewall[1].Get("program"), "C:\\Program Files\\Morvane\\xray\\xray.exe");

  EXPECT_EQ(Cmd("netsh advfirewall firewall delete rule name=\"Morvane Proxy Sharing\""), 0u);
  // Deleting by name fails once no rule has that name, and the count drops back to one.
  EXPECT_NE(Cmd("netsh advfirewall firewall delete rule name=\"Morvane Proxy Sharing\""), 0u) << "none left";
  EXPECT_EQ(sim_.Load().firewall.size(), 1u);
}

TEST_F(DoublesTest, IpconfigListsGatewaysAndFlushes) {
  // Called directly rather than through Cmd, because Cmd discards the output that is checked here.
  auto r = RunProcess(L"cmd.exe /C ipconfig", 20000);
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_NE(r.output.find("Ethernet adapter Ethernet:"), std::string::npos) << r.output;
  // The IPv6 gateway is link-local and carries the zone index of interface 12.
  EXPECT_NE(r.output.find("Default Gateway . . . . . . . . . : fe80::1%12"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("192.168.1.1"), std::string::npos);
  EXPECT_EQ(Cmd("ipconfig /flushdns"), 0u);
  // A plain ipconfig is also logged, so both lines appear in order.
  EXPECT_EQ(sim_.Commands(), (std::vector<std::string>{"ipconfig", "ipconfig /flushdns"}));
}

}  // namespace
