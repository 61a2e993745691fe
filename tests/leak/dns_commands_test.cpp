// The command lines of neutralising and restoring adapter DNS, and the
// decisions around them.
#include <gtest/gtest.h>

#include "engine/leak/dns_commands.h"

namespace {

std::vector<std::string> Texts(const std::vector<HiddenCommand>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds) out.push_back(c.text);
  return out;
}

AdapterDnsBackup Rec(const std::string& name, bool dhcp, std::vector<std::string> servers) {
  AdapterDnsBackup r;
  r.name = name;
  r.ifIndex = 7;
  r.dhcpEnabled = dhcp;
  r.servers = std::move(servers);
  return r;
}

}  // namespace

TEST(DnsCommands, NeutralizeAndTunnel) {
  std::vector<HiddenCommand> n = NeutralizeCommands("Wi-Fi");
  EXPECT_EQ(Texts(n), (std::vector<std::string>{
                          "netsh interface ipv4 delete dns name=\"Wi-Fi\" all",
                          "netsh interface ipv6 delete dns name=\"Wi-Fi\" all",
                          "netsh interface ipv4 set dns name=\"Wi-Fi\" static 127.0.0.1 primary validate=no"}));
  EXPECT_EQ(n[0].timeoutMs, 1500u);
  EXPECT_FALSE(n[0].logNonZeroExit);
  EXPECT_TRUE(n[2].logNonZeroExit);

  std::vector<HiddenCommand> t = TunnelDnsCommands("Morvane", {"1.1.1.1", "8.8.8.8", "9.9.9.9"});
  EXPECT_EQ(Texts(t), (std::vector<std::string>{
                          "netsh interface ipv4 set dns name=\"Morvane\" static 1.1.1.1 primary validate=no",
                          "netsh interface ipv4 add dns name=\"Morvane\" 8.8.8.8 index=2 validate=no",
                          "netsh interface ipv4 add dns name=\"Morvane\" 9.9.9.9 index=3 validate=no",
                          "netsh interface ipv6 delete dns name=\"Morvane\" all"}));
  EXPECT_EQ(t[0].timeoutMs, 2500u);
  EXPECT_EQ(t[3].timeoutMs, 1500u);
}

// Configured servers reach a command line only as dotted addresses.
TEST(DnsCommands, TunnelServerChoice) {
  struct Case {
    std::vector<std::string> configured;
    std::vector<std::string> want;
    int refused;
  } cases[] = {
      {{}, {"9.9.9.9", "149.112.112.112"}, 0},
      {{"1.1.1.1"}, {"1.1.1.1"}, 0},
      {{"1.1.1.1", "8.8.8.8", "9.9.9.9", "4.4.4.4"}, {"1.1.1.1", "8.8.8.8", "9.9.9.9"}, 0},
      {{"1.1.1.1 & calc", "8.8.8.8"}, {"8.8.8.8"}, 1},
      {{"dns.google", "\"x\""}, {"9.9.9.9", "149.112.112.112"}, 2},
  };
  for (const Case& c : cases) {
    int refused = -1;
    EXPECT_EQ(TunnelDnsServers(c.configured, &refused), c.want);
    EXPECT_EQ(refused, c.refused);
  }
}

TEST(DnsCommands, RestorePlanTable) {
  struct Case {
    const char* what;
    AdapterDnsBackup record;
    bool unsafeName, unsafeFirst;
    std::vector<std::string> commands;
  } cases[] = {
      {"DHCP DNS goes back to DHCP", Rec("Ethernet", true, {"192.168.1.1"}), false, false,
       {"netsh interface ipv4 set dns name=\"Ethernet\" dhcp", "netsh interface ipv6 set dns name=\"Ethernet\" dhcp"}},
      {"no servers goes back to DHCP", Rec("Ethernet", false, {}), false, false,
       {"netsh interface ipv4 set dns name=\"Ethernet\" dhcp", "netsh interface ipv6 set dns name=\"Ethernet\" dhcp"}},
      {"three static servers", Rec("Wi-Fi", false, {"1.1.1.1", "8.8.8.8", "9.9.9.9"}), false, false,
       {"netsh interface ipv4 set dns name=\"Wi-Fi\" static 1.1.1.1 primary validate=no",
        "netsh interface ipv4 add dns name=\"Wi-Fi\" 8.8.8.8 index=2 validate=no",
        "netsh interface ipv4 add dns name=\"Wi-Fi\" 9.9.9.9 index=3 validate=no",
        "netsh interface ipv6 set dns name=\"Wi-Fi\" dhcp"}},
      {"a bad further server keeps its position empty", Rec("Wi-Fi", false, {"1.1.1.1", "x", "9.9.9.9"}), false,
       false,
       {"netsh interface ipv4 set dns name=\"Wi-Fi\" static 1.1.1.1 primary validate=no",
        "netsh interface ipv4 add dns name=\"Wi-Fi\" 9.9.9.9 index=3 validate=no",
        "netsh interface ipv6 set dns name=\"Wi-Fi\" dhcp"}},
      {"a first server that is no address", Rec("Wi-Fi", false, {"1.2.3", "8.8.8.8"}), false, true, {}},
      {"a name outside the set", Rec("Wi*Fi", true, {}), true, false, {}},
  };
  for (const Case& c : cases) {
    DnsRestorePlan p = PlanDnsRestore(c.record);
    EXPECT_EQ(p.unsafeName, c.unsafeName) << c.what;
    EXPECT_EQ(p.unsafeFirstServer, c.unsafeFirst) << c.what;
    EXPECT_EQ(Texts(p.commands), c.commands) << c.what;
  }
  EXPECT_EQ(PlanDnsRestore(Rec("Ethernet", true, {})).commands.back().timeoutMs, 1200u);
}

TEST(DnsCommands, DnsOrigin) {
  EXPECT_TRUE(RecordDnsAsDhcp(true, true, false));    // DHCP address, DHCP DNS
  EXPECT_FALSE(RecordDnsAsDhcp(true, true, true));    // DHCP address, hand-set DNS
  EXPECT_FALSE(RecordDnsAsDhcp(false, true, true));   // static address and DNS
  EXPECT_TRUE(RecordDnsAsDhcp(true, false, true));    // origin unknown: the DHCP flag decides
  EXPECT_FALSE(RecordDnsAsDhcp(false, false, false));
}

// Records of a restore that did not finish are what the adapters looked like
// before any session: they outrank a capture of the neutralised state.
TEST(DnsCommands, UnfinishedRestoresOutrankTheCapture) {
  AdapterDnsBackup capturedWifi = Rec("Wi-Fi", false, {"127.0.0.1"});
  capturedWifi.ifIndex = 21;
  capturedWifi.metric = 5000;
  AdapterDnsBackup capturedEth = Rec("Ethernet", true, {"192.168.1.1"});
  AdapterDnsBackup oldWifi = Rec("Wi-Fi", false, {"208.67.222.222", "208.67.220.220"});
  oldWifi.ifIndex = 17;
  oldWifi.metric = 40;
  AdapterDnsBackup oldUsb = Rec("USB Ethernet", true, {});

  std::vector<AdapterDnsBackup> merged = MergeUnfinishedRestores({capturedEth, capturedWifi}, {oldWifi, oldUsb});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0], capturedEth);
  AdapterDnsBackup wantWifi = oldWifi;
  wantWifi.ifIndex = 21;
  EXPECT_EQ(merged[1], wantWifi);
  EXPECT_EQ(merged[2], oldUsb);

  EXPECT_EQ(MergeUnfinishedRestores({capturedEth}, {}), std::vector<AdapterDnsBackup>{capturedEth});
}
