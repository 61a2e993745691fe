// The command lines of neutralising and restoring adapter DNS, and the
// decisions around them.
#include <gtest/gtest.h>

#include "engine/leak/dns_commands.h"

namespace {

// Reduces a command list to its text fields so a whole plan compares in one EXPECT_EQ; timeouts
// and logging flags are checked one by one where a test needs them.
std::vector<std::string> Texts(const std::vector<HiddenCommand>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds) out.push_back(c.text);
  return out;
}

// Every record made here has ifIndex 7 whatever the adapter, so tests that match by identity
// overwrite guid, luid or ifIndex after the call.
AdapterDnsBackup Rec(const std::string& name, bool dhcp, std::vector<std::string> servers) {
  AdapterDnsBackup r;
  r.name = name;
  r.ifIndex = 7;
  r.dhcpEnabled = dhcp;
  r.servers = std::move(servers);
  return r;
}

// IPv4 from DHCP, IPv6 set by hand.
AdapterDnsBackup Rec6(const std::string& name, std::vector<std::string> servers6) {
  // The IPv4 side is DHCP with no servers, so the IPv4 half of any restore plan from this record
  // is the dhcp command and only the IPv6 list varies.
  AdapterDnsBackup r = Rec(name, true, {});
  r.servers6 = std::move(servers6);
  return r;
}

}  // namespace

TEST(DnsCommands, NeutralizeAndTunnel) {
  std::vector<HiddenCommand> n = NeutralizeCommands("Wi-Fi");
  EXPECT_EQ(Texts(n), (std::vector<std::string>{
                          "netsh interface ipv4 delete dns name=\"Wi-Fi\" all",
                          "netsh interface ipv6 delete dns name=\"Wi-Fi\" all",
                          "netsh interface ipv4 set dns name=\"Wi-Fi\" static 127.0.0.1 primary validate=no"}));
  // The deletes run under 1500 ms and do not log a non-zero exit; the final static set does log
  // one.
  EXPECT_EQ(n[0].timeoutMs, 1500u);
  EXPECT_FALSE(n[0].logNonZeroExit);
  EXPECT_TRUE(n[2].logNonZeroExit);

  // The first server becomes primary and each further one is added at its list position plus one,
  // here index 2 and 3; the tunnel's IPv6 DNS is only cleared.
  std::vector<HiddenCommand> t = TunnelDnsCommands("Morvane", {"1.1.1.1", "8.8.8.8", "9.9.9.9"});
  EXPECT_EQ(Texts(t), (std::vector<std::string>{
                          "netsh interface ipv4 set dns name=\"Morvane\" static 1.1.1.1 primary validate=no",
                          "netsh interface ipv4 add dns name=\"Morvane\" 8.8.8.8 index=2 validate=no",
                          "netsh interface ipv4 add dns name=\"Morvane\" 9.9.9.9 index=3 validate=no",
                          "netsh interface ipv6 delete dns name=\"Morvane\" all"}));
  // The static set gets 2500 ms while the closing IPv6 delete keeps the 1500 ms of the other
  // deletes.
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
    // Starting at -1 shows the call writes the count even when nothing was refused.
    int refused = -1;
    EXPECT_EQ(TunnelDnsServers(c.configured, &refused), c.want);
    EXPECT_EQ(refused, c.refused);
  }
}

TEST(DnsCommands, RestorePlanTable) {
  // Whenever either refusal flag is set, the expected plan holds no commands at all.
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
      {"hand-set IPv6 servers go back in their order", Rec6("Wi-Fi", {"2620:119:35::35", "2620:119:53::53"}),
       false, false,
       {"netsh interface ipv4 set dns name=\"Wi-Fi\" dhcp",
        "netsh interface ipv6 set dns name=\"Wi-Fi\" static 2620:119:35::35 primary validate=no",
        "netsh interface ipv6 add dns name=\"Wi-Fi\" 2620:119:53::53 index=2 validate=no"}},
      {"an IPv6 server not in canonical form never reaches netsh",
       Rec6("Wi-Fi", {"2620:119:35::35 & calc", "2620:119:53::53"}), false, false,
       {"netsh interface ipv4 set dns name=\"Wi-Fi\" dhcp",
        "netsh interface ipv6 set dns name=\"Wi-Fi\" static 2620:119:53::53 primary validate=no"}},
      {"no usable IPv6 server goes back to DHCP", Rec6("Wi-Fi", {"fe80::1%3"}), false, false,
       {"netsh interface ipv4 set dns name=\"Wi-Fi\" dhcp", "netsh interface ipv6 set dns name=\"Wi-Fi\" dhcp"}},
      {"a name outside the set", Rec("Wi*Fi", true, {}), true, false, {}},
  };
  for (const Case& c : cases) {
    DnsRestorePlan p = PlanDnsRestore(c.record);
    EXPECT_EQ(p.unsafeName, c.unsafeName) << c.what;
    EXPECT_EQ(p.unsafeFirstServer, c.unsafeFirst) << c.what;
    EXPECT_EQ(Texts(p.commands), c.commands) << c.what;
  }
  // In a DHCP plan the last command, the IPv6 dhcp set, runs under 1200 ms.
  EXPECT_EQ(PlanDnsRestore(Rec("Ethernet", true, {})).commands.back().timeoutMs, 1200u);
}

// What the system reports as the adapter's own IPv6 servers becomes the
// record's list: canonical, in order, nothing that is no plain address.
TEST(DnsCommands, HandSetIpv6Servers) {
  int refused = -1;
  // Addresses may be separated by commas, spaces or both, and each is rewritten in lower-case
  // compressed form.
  EXPECT_EQ(HandSetIpv6Servers("2620:119:35::35,2620:119:53::53", &refused),
            (std::vector<std::string>{"2620:119:35::35", "2620:119:53::53"}));
  EXPECT_EQ(refused, 0);
  // "2001:DB8:0:0::53" becomes 2001:db8::53, so the third entry is a duplicate: dropped without
  // counting as refused, with first-seen order kept, 53 before 54.
  EXPECT_EQ(HandSetIpv6Servers("2001:DB8:0:0::53 2001:db8::54, 2001:db8::53", &refused),
            (std::vector<std::string>{"2001:db8::53", "2001:db8::54"}));
  EXPECT_EQ(refused, 0);
  // The zoned link-local address and the IPv4 address are the two refusals.
  EXPECT_EQ(HandSetIpv6Servers("fe80::1%12,2001:db8::53,1.2.3.4", &refused),
            std::vector<std::string>{"2001:db8::53"});
  EXPECT_EQ(refused, 2);
  EXPECT_TRUE(HandSetIpv6Servers("", &refused).empty());
  EXPECT_EQ(refused, 0);
  // Nine distinct addresses are cut to kMaxDnsBackupServers, and a null count pointer is accepted.
  EXPECT_EQ(HandSetIpv6Servers("1::1,1::2,1::3,1::4,1::5,1::6,1::7,1::8,1::9", nullptr).size(), kMaxDnsBackupServers);
}

TEST(DnsCommands, DnsOrigin) {
  // As the case comments read them, the arguments are a DHCP address, a known DNS origin and
  // hand-set DNS; with the origin unknown the third is ignored and the DHCP flag alone decides.
  EXPECT_TRUE(RecordDnsAsDhcp(true, true, false));    // DHCP address, DHCP DNS
  EXPECT_FALSE(RecordDnsAsDhcp(true, true, true));    // DHCP address, hand-set DNS
  EXPECT_FALSE(RecordDnsAsDhcp(false, true, true));   // static address and DNS
  EXPECT_TRUE(RecordDnsAsDhcp(true, false, true));    // origin unknown: the DHCP flag decides
  EXPECT_FALSE(RecordDnsAsDhcp(false, false, false));
}

AdapterDnsBackup Neutral(const std::string& name) {
  AdapterDnsBackup r = Rec(name, true, {"127.0.0.1"});
  r.metricSaved = true;
  r.metric = 5000;
  r.useAutomaticMetric = false;
  return r;
}

// Records of a restore that did not finish are what the adapters looked like
// before any session: they outrank a capture that still shows a neutral
// value, and give way to one that shows the user's own settings again.
TEST(DnsCommands, UnfinishedRestoresOutrankOnlyANeutralCapture) {
  AdapterDnsBackup capturedWifi = Rec("Wi-Fi", false, {"127.0.0.1"});  // metric already back
  capturedWifi.ifIndex = 21;
  capturedWifi.guid = "{6A000001-1D2E-4F30-8A41-000000000001}";
  capturedWifi.luid = 77;
  AdapterDnsBackup capturedEth = Rec("Ethernet", true, {"192.168.1.1"});
  AdapterDnsBackup oldWifi = Rec("Wi-Fi", false, {"208.67.222.222", "208.67.220.220"});
  oldWifi.ifIndex = 17;
  oldWifi.metric = 40;
  oldWifi.kept = true;
  AdapterDnsBackup oldEth = Rec("Ethernet", false, {"10.1.1.1"});
  oldEth.kept = true;
  AdapterDnsBackup oldUsb = Rec("USB Ethernet", true, {});
  oldUsb.kept = true;

  // The result keeps the captures' order and appends old records no capture names, here the USB
  // one; oldEth is dropped because capturedEth shows the user's own DNS.
  std::vector<AdapterDnsBackup> merged =
      MergeUnfinishedRestores({capturedEth, capturedWifi}, {oldWifi, oldUsb, oldEth});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0], capturedEth);  // shows the user's own DNS: the old record goes
  // The winning old record takes the capture's ifIndex, guid and luid and keeps everything else,
  // servers and metric 40 included.
  AdapterDnsBackup wantWifi = oldWifi;
  wantWifi.ifIndex = 21;
  wantWifi.guid = capturedWifi.guid;
  wantWifi.luid = 77;
  EXPECT_EQ(merged[1], wantWifi);
  EXPECT_EQ(merged[2], oldUsb);

  // The metric alone still set by us is a neutral value too.
  AdapterDnsBackup metricOnly = Rec("Ethernet", true, {"192.168.1.1"});
  metricOnly.metricSaved = true;
  metricOnly.metric = 5000;
  metricOnly.useAutomaticMetric = false;
  EXPECT_EQ(MergeUnfinishedRestores({metricOnly}, {oldEth})[0].servers, std::vector<std::string>{"10.1.1.1"});

  EXPECT_EQ(MergeUnfinishedRestores({capturedEth}, {}), std::vector<AdapterDnsBackup>{capturedEth});
}

TEST(DnsCommands, NeutralValues) {
  struct Case {
    const char* what;
    std::vector<std::string> dns;
    bool metricKnown;
    uint32_t metric;
    bool automatic;
    bool exactlyNeutral;  // a capture that is ours, never the user's
    bool showsNeutral;    // something of ours is still there
  } cases[] = {
      {"DNS and metric ours", {"127.0.0.1"}, true, 5000, false, true, true},
      {"DNS ours, metric back", {"127.0.0.1"}, true, 40, false, false, true},
      {"a restore that stopped half-way", {"127.0.0.1", "208.67.220.220"}, true, 40, false, false, true},
      {"metric ours, DNS back", {"192.168.1.1"}, true, 5000, false, false, true},
      {"metric 5000 but automatic", {"192.168.1.1"}, true, 5000, true, false, false},
      {"a local resolver of the user's", {"127.0.0.1", "1.1.1.1"}, true, 5000, false, false, true},
      {"metric unknown", {"127.0.0.1"}, false, 5000, false, false, true},
      {"the user's own", {"208.67.222.222"}, true, 40, false, false, false},
      {"nothing at all", {}, true, 25, true, false, false},
  };
  for (const Case& c : cases) {
    AdapterDnsBackup r = Rec("Wi-Fi", false, c.dns);
    r.metricSaved = c.metricKnown;
    r.metric = c.metric;
    r.useAutomaticMetric = c.automatic;
    EXPECT_EQ(IsNeutralCapture(r), c.exactlyNeutral) << c.what;
    EXPECT_EQ(ShowsNeutralValues(c.dns, c.metricKnown, c.metric, c.automatic), c.showsNeutral) << c.what;
  }
}

TEST(DnsCommands, FindsARecordsAdapterByIdentityNeverByIndex) {
  const std::string g1 = "{6A000001-1D2E-4F30-8A41-000000000001}";
  const std::string g2 = "{6A000002-1D2E-4F30-8A41-000000000002}";
  std::vector<AdapterIdentity> present = {{"Ethernet", g2, 200}, {"Wi-Fi", g1, 100}};
  // The ifIndex given here has no counterpart in present, so only guid, luid and name can place a
  // record.
  auto rec = [](const std::string& name, const std::string& guid, uint64_t luid, uint32_t index) {
    AdapterDnsBackup r = Rec(name, true, {});
    r.guid = guid;
    r.luid = luid;
    r.ifIndex = index;
    return r;
  };
  struct Case {
    const char* what;
    AdapterDnsBackup record;
    // want is a position in present or -1. A GUID matches regardless of case and, when set,
    // overrides the LUID; a GUID match with another name, or a GUID matching nobody, gives -1 with
    // no fallback to the name; a LUID is used only without a GUID and also needs the name to
    // agree; a record with neither falls back to its name.
    int want;
  } cases[] = {
      {"by GUID, any case", rec("Wi-Fi", "{6a000001-1d2e-4f30-8a41-000000000001}", 0, 1), 1},
      {"by GUID, the LUID changed", rec("Wi-Fi", g1, 999, 1), 1},
      {"GUID of one adapter, name of the other", rec("Ethernet", g1, 0, 1), -1},
      {"GUID nobody has, a name somebody has", rec("Wi-Fi", "{6A000003-1D2E-4F30-8A41-000000000003}", 0, 1), -1},
      {"by LUID without a GUID", rec("Ethernet", "", 200, 1), 0},
      {"LUID of another adapter", rec("Ethernet", "", 100, 1), -1},
      {"an old record: by name", rec("Wi-Fi", "", 0, 12), 1},
      {"an old record of an adapter that is gone", rec("USB", "", 0, 12), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(FindRecordAdapter(c.record, present), c.want) << c.what;
}

TEST(DnsCommands, NeutralCaptureIsReplaced) {
  AdapterDnsBackup capture = Neutral("Wi-Fi");
  capture.guid = "{6A000001-1D2E-4F30-8A41-000000000001}";
  capture.luid = 100;
  capture.ifIndex = 17;
  // The aside list offers an unrelated Ethernet record, an older neutral Wi-Fi record that must be
  // skipped, and the user's own Wi-Fi settings.
  AdapterDnsBackup asideOther = Rec("Ethernet", false, {"10.0.0.1"});
  AdapterDnsBackup asideNeutral = Neutral("Wi-Fi");  // captured by an older session: ours as well
  AdapterDnsBackup asideWifi = Rec("Wi-Fi", false, {"208.67.222.222"});
  asideWifi.metricSaved = true;
  asideWifi.metric = 40;
  asideWifi.useAutomaticMetric = false;
  asideWifi.ifIndex = 3;

  bool fromAside = false;
  // fromAside tells whether a set-aside record supplied the settings; here asideWifi does.
  AdapterDnsBackup r = ReplaceNeutralCapture(capture, {asideOther, asideNeutral, asideWifi}, &fromAside);
  EXPECT_TRUE(fromAside);
  EXPECT_EQ(r.servers, std::vector<std::string>{"208.67.222.222"});
  EXPECT_FALSE(r.dhcpEnabled);
  EXPECT_EQ(r.metric, 40u);
  EXPECT_EQ(r.ifIndex, 17u);  // the identity stays the capture's
  EXPECT_EQ(r.luid, 100u);
  EXPECT_EQ(r.guid, capture.guid);

  // With no usable aside record the result is DHCP with no servers and an automatic metric that is
  // still marked as saved, under the capture's name.
  r = ReplaceNeutralCapture(capture, {asideOther, asideNeutral}, &fromAside);
  EXPECT_FALSE(fromAside);
  EXPECT_TRUE(r.dhcpEnabled);
  EXPECT_TRUE(r.servers.empty());
  EXPECT_TRUE(r.metricSaved);
  EXPECT_TRUE(r.useAutomaticMetric);
  EXPECT_EQ(r.name, "Wi-Fi");
}
