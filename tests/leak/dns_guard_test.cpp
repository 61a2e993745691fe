// The WFP guard against the simulated filtering platform: what it installs,
// which flows pass while it stands, and that nothing of it is left after.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>

#include "engine/common/text.h"
#include "engine/leak/dns_guard.h"
#include "engine/leak/wfp_api.h"
#include "engine/leak/wfp_defs.h"
#include "tests/fakes/netsim/sim_state.h"
#include "tests/fakes/netsim/wfp_sim.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;

namespace {

constexpr uint64_t kTunnelLuid = 0x0006000000000005ull;  // IF_TYPE_PROP_VIRTUAL, net luid index 5
constexpr uint64_t kEthernetLuid = 0x0006000000000001ull;
constexpr uint64_t kWifiLuid = 0x0047000000000002ull;

uint32_t V4(int a, int b, int c, int d) {
  return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
         (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(d);
}

std::array<uint8_t, 16> V6Google() {
  return {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88};
}

class DnsGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netsim::SetStatePathForProcess((dir_.path() / L"state.txt").wstring());
    SetWfpApiForTesting(netsim::WfpSimApi());
    xray_ = dir_.path() / L"xray" / L"xray.exe";
    std::filesystem::create_directories(xray_.parent_path());
    mt::WriteFileBytes(xray_, "MZ");
    other_ = dir_.path() / L"browser.exe";
    mt::WriteFileBytes(other_, "MZ");
  }
  void TearDown() override {
    DnsGuard::Instance().Remove();
    netsim::WfpReset();
    netsim::SetStatePathForProcess(L"");
  }

  netsim::WfpFlow Flow(uint64_t luid, bool ipv6, uint8_t proto, uint32_t v4, uint16_t port,
                       const std::filesystem::path& app) {
    netsim::WfpFlow f;
    f.localInterfaceLuid = luid;
    f.ipv6 = ipv6;
    f.protocol = proto;
    f.remoteV4 = v4;
    if (ipv6) f.remoteV6 = V6Google();
    f.remotePort = port;
    f.appPath = app.wstring();
    return f;
  }

  mt::ScopedTempDir dir_{"guard"};
  std::filesystem::path xray_;
  std::filesystem::path other_;
};

}  // namespace

TEST_F(DnsGuardTest, InstallsProviderSublayerAndNineFilters) {
  mt::LogWatch log;
  ASSERT_TRUE(DnsGuard::Instance().Install(kTunnelLuid, xray_.wstring()));
  EXPECT_TRUE(log.Contains("dns-guard: blocking DNS + IPv6 outbound on non-Morvane interfaces (9 filters)"));

  netsim::WfpObjects o = netsim::WfpSnapshot();
  ASSERT_EQ(o.providers.size(), 1u);
  EXPECT_TRUE(IsEqualGUID(o.providers[0].key, wfp::kMorvaneProviderKey));
  EXPECT_EQ(o.providers[0].name, L"Morvane");
  ASSERT_EQ(o.sublayers.size(), 1u);
  EXPECT_TRUE(IsEqualGUID(o.sublayers[0].key, wfp::kMorvaneSublayerKey));
  EXPECT_EQ(o.sublayers[0].name, L"Morvane DNS Guard");
  EXPECT_EQ(o.sublayers[0].weight, 0x8000);
  ASSERT_EQ(o.filters.size(), 9u);
  int permits = 0, dnsBlocks = 0, v6Blocks = 0;
  for (const auto& f : o.filters) {
    EXPECT_NE(f.session, "-");  // all in the dynamic session
    EXPECT_TRUE(IsEqualGUID(f.sublayer, wfp::kMorvaneSublayerKey));
    if (f.name == L"Morvane allow Xray DNS bypass") {
      ++permits;
      EXPECT_TRUE(f.permit);
      EXPECT_EQ(f.weight, 15ull << 60);
    } else if (f.name == L"Morvane DNS leak guard") {
      ++dnsBlocks;
      EXPECT_FALSE(f.permit);
      EXPECT_EQ(f.weight, 8ull << 60);
    } else if (f.name == L"Morvane IPv6 leak guard") {
      ++v6Blocks;
      EXPECT_FALSE(f.permit);
      EXPECT_TRUE(IsEqualGUID(f.layer, wfp::kLayerAleAuthConnectV6));
    }
  }
  EXPECT_EQ(permits, 4);
  EXPECT_EQ(dnsBlocks, 4);
  EXPECT_EQ(v6Blocks, 1);
  EXPECT_EQ(DnsGuard::Instance().filter_count(), 9);

  DnsGuard::Instance().Remove();
  EXPECT_TRUE(netsim::WfpSnapshot().empty());
  EXPECT_TRUE(log.Contains("dns-guard: removed"));
}

// Every DNS flow off the tunnel is blocked but Xray's own to its two
// resolvers; the tunnel passes; IPv6 off the tunnel is blocked.
TEST_F(DnsGuardTest, LeakCheck) {
  ASSERT_TRUE(DnsGuard::Instance().Install(kTunnelLuid, xray_.wstring()));
  const std::filesystem::path xrayOtherCase = dir_.path() / L"XRAY" / L"Xray.EXE";
  struct Case {
    const char* what;
    netsim::WfpFlow flow;
    bool permitted;
  } cases[] = {
      {"udp 53 to the router on ethernet", Flow(kEthernetLuid, false, 17, V4(192, 168, 1, 1), 53, other_), false},
      {"tcp 53 to the router on wi-fi", Flow(kWifiLuid, false, 6, V4(192, 168, 1, 1), 53, other_), false},
      {"xray's udp 53 elsewhere", Flow(kEthernetLuid, false, 17, V4(9, 9, 9, 9), 53, xray_), false},
      {"xray udp 8.8.8.8", Flow(kEthernetLuid, false, 17, V4(8, 8, 8, 8), 53, xray_), true},
      {"xray tcp 8.8.8.8", Flow(kEthernetLuid, false, 6, V4(8, 8, 8, 8), 53, xray_), true},
      {"xray udp 1.1.1.1", Flow(kWifiLuid, false, 17, V4(1, 1, 1, 1), 53, xray_), true},
      {"xray tcp 1.1.1.1", Flow(kWifiLuid, false, 6, V4(1, 1, 1, 1), 53, xray_), true},
      {"xray by a path in another letter case", Flow(kWifiLuid, false, 6, V4(1, 1, 1, 1), 53, xrayOtherCase), true},
      {"another program to 8.8.8.8", Flow(kEthernetLuid, false, 17, V4(8, 8, 8, 8), 53, other_), false},
      {"another program tcp to 1.1.1.1", Flow(kWifiLuid, false, 6, V4(1, 1, 1, 1), 53, other_), false},
      {"udp 53 over ipv6 on ethernet", Flow(kEthernetLuid, true, 17, 0, 53, other_), false},
      {"tcp 53 over ipv6 by xray", Flow(kEthernetLuid, true, 6, 0, 53, xray_), false},
      {"https over ipv6 off the tunnel", Flow(kWifiLuid, true, 6, 0, 443, other_), false},
      {"dns in the tunnel", Flow(kTunnelLuid, false, 17, V4(10, 0, 85, 1), 53, other_), true},
      {"tcp dns in the tunnel", Flow(kTunnelLuid, false, 6, V4(9, 9, 9, 9), 53, other_), true},
      {"ipv6 dns in the tunnel", Flow(kTunnelLuid, true, 17, 0, 53, other_), true},
      {"ipv6 https in the tunnel", Flow(kTunnelLuid, true, 6, 0, 443, other_), true},
      {"ipv4 https off the tunnel", Flow(kEthernetLuid, false, 6, V4(93, 184, 216, 34), 443, other_), true},
      {"mdns-like udp 5353 off the tunnel", Flow(kEthernetLuid, false, 17, V4(224, 0, 0, 251), 5353, other_), true},
  };
  for (const Case& c : cases) EXPECT_EQ(netsim::WfpPermits(c.flow), c.permitted) << c.what;

  DnsGuard::Instance().Remove();
  EXPECT_TRUE(netsim::WfpSnapshot().empty());
  for (const Case& c : cases) EXPECT_TRUE(netsim::WfpPermits(c.flow)) << "after removal: " << c.what;
}

TEST_F(DnsGuardTest, SecondInstallReplacesTheFirst) {
  ASSERT_TRUE(DnsGuard::Instance().Install(kTunnelLuid, xray_.wstring()));
  mt::LogWatch log;
  ASSERT_TRUE(DnsGuard::Instance().Install(kTunnelLuid + 1, xray_.wstring()));
  EXPECT_TRUE(log.Contains("dns-guard: removed"));
  netsim::WfpObjects o = netsim::WfpSnapshot();
  EXPECT_EQ(o.filters.size(), 9u);
  EXPECT_EQ(o.sublayers.size(), 1u);
  EXPECT_EQ(o.providers.size(), 1u);
  // The new tunnel is the one let through.
  EXPECT_TRUE(netsim::WfpPermits(Flow(kTunnelLuid + 1, false, 17, V4(10, 0, 85, 1), 53, other_)));
  EXPECT_FALSE(netsim::WfpPermits(Flow(kTunnelLuid, false, 17, V4(10, 0, 85, 1), 53, other_)));
}

TEST_F(DnsGuardTest, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    uint64_t luid;
    bool withXray;
    std::vector<std::string> lines;  // in this order
  } cases[] = {
      {"no tunnel luid", [] {}, 0, true, {"dns-guard: missing Morvane LUID"}},
      {"engine cannot open", [] { netsim::WfpFailCall("FwpmEngineOpen0", 1764); }, kTunnelLuid, true,
       {"dns-guard: FwpmEngineOpen failed 1764"}},
      {"no xray path", [] {}, kTunnelLuid, false, {"dns-guard: app id of xray.exe failed 87"}},
      {"transaction refused", [] { netsim::WfpFailCall("FwpmTransactionBegin0", 5); }, kTunnelLuid, true,
       {"dns-guard: TransactionBegin failed 5"}},
      {"sublayer refused", [] { netsim::WfpFailCall("FwpmSubLayerAdd0", 5); }, kTunnelLuid, true,
       {"dns-guard: SubLayerAdd failed 5"}},
      {"first permit fails", [] { netsim::WfpFailCall("FwpmFilterAdd0", 2150760449u); }, kTunnelLuid, true,
       {"dns-guard: permit filter failed 2150760449", "dns-guard: install aborted"}},
      {"filter 7 fails", [] { netsim::WfpFailCall("FwpmFilterAdd0", 2150760449u, 6); }, kTunnelLuid, true,
       {"dns-guard: FwpmFilterAdd failed 2150760449 v6 udp", "dns-guard: install aborted"}},
      {"filter 6 fails", [] { netsim::WfpFailCall("FwpmFilterAdd0", 8, 5); }, kTunnelLuid, true,
       {"dns-guard: FwpmFilterAdd failed 8 v4 tcp", "dns-guard: install aborted"}},
      {"filter 9 fails", [] { netsim::WfpFailCall("FwpmFilterAdd0", 8, 8); }, kTunnelLuid, true,
       {"dns-guard: IPv6 outbound block failed 8", "dns-guard: install aborted"}},
      {"commit fails", [] { netsim::WfpFailCall("FwpmTransactionCommit0", 1460); }, kTunnelLuid, true,
       {"dns-guard: commit failed 1460"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    mt::LogWatch log;
    EXPECT_FALSE(DnsGuard::Instance().Install(c.luid, c.withXray ? xray_.wstring() : L""));
    EXPECT_FALSE(DnsGuard::Instance().installed());
    EXPECT_EQ(DnsGuard::Instance().filter_count(), 0);
    EXPECT_TRUE(netsim::WfpSnapshot().empty());
    std::vector<std::string> got = log.Matching(c.lines);
    ASSERT_EQ(got.size(), c.lines.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(c.lines[i]), std::string::npos);
    DnsGuard::Instance().Remove();
    netsim::WfpReset();
  }
}

TEST_F(DnsGuardTest, RemoveOnIdleGuardWritesNothing) {
  mt::LogWatch log;
  DnsGuard::Instance().Remove();
  DnsGuard::Instance().Remove();
  EXPECT_FALSE(log.Contains("dns-guard: removed"));
}

// A sublayer with our key that someone left in place does not stop the install.
TEST_F(DnsGuardTest, ExistingSublayerIsAccepted) {
  const WfpApi& api = *netsim::WfpSimApi();
  HANDLE other = nullptr;
  FWPM_SESSION0 persistent = {};
  ASSERT_EQ(api.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &persistent, &other), 0u);
  FWPM_SUBLAYER0 s = {};
  s.subLayerKey = wfp::kMorvaneSublayerKey;
  s.displayData.name = const_cast<wchar_t*>(L"Morvane DNS Guard");
  s.weight = 0x8000;
  ASSERT_EQ(api.FwpmSubLayerAdd0(other, &s, nullptr), 0u);
  api.FwpmEngineClose0(other);

  EXPECT_TRUE(DnsGuard::Instance().Install(kTunnelLuid, xray_.wstring()));
  EXPECT_EQ(netsim::WfpSnapshot().filters.size(), 9u);
}

// What the service's start-up purge sees: the guard's filters can be
// enumerated from another engine and recognised by their sublayer.
TEST_F(DnsGuardTest, FiltersCanBeEnumeratedFromAnotherEngine) {
  ASSERT_TRUE(DnsGuard::Instance().Install(kTunnelLuid, xray_.wstring()));
  const WfpApi& api = Wfp();
  HANDLE engine = nullptr;
  FWPM_SESSION0 session = {};
  ASSERT_EQ(api.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine), 0u);
  HANDLE en = nullptr;
  ASSERT_EQ(api.FwpmFilterCreateEnumHandle0(engine, nullptr, &en), 0u);
  int ours = 0;
  for (;;) {
    FWPM_FILTER0** entries = nullptr;
    UINT32 n = 0;
    ASSERT_EQ(api.FwpmFilterEnum0(engine, en, 4, &entries, &n), 0u);
    if (n == 0) break;
    for (UINT32 i = 0; i < n; ++i) {
      if (IsEqualGUID(entries[i]->subLayerKey, wfp::kMorvaneSublayerKey)) ++ours;
    }
    api.FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
  }
  api.FwpmFilterDestroyEnumHandle0(engine, en);
  api.FwpmEngineClose0(engine);
  EXPECT_EQ(ours, 9);
}

// Stop and connect may race: Install and Remove never interleave, and the
// last Remove leaves nothing.
TEST_F(DnsGuardTest, ConcurrentInstallAndRemove) {
  std::atomic<bool> go{false};
  std::thread installer([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) DnsGuard::Instance().Install(kTunnelLuid, xray_.wstring());
  });
  std::thread remover([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) DnsGuard::Instance().Remove();
  });
  go = true;
  installer.join();
  remover.join();
  netsim::WfpObjects o = netsim::WfpSnapshot();
  EXPECT_TRUE(o.filters.size() == 0u || o.filters.size() == 9u);
  DnsGuard::Instance().Remove();
  EXPECT_TRUE(netsim::WfpSnapshot().empty());
}

// The filters belong to the process's dynamic session: when the process
// dies without removing them, they are gone.
TEST_F(DnsGuardTest, FiltersVanishWithTheirProcess) {
  std::wstring cmd = L"\"" + (mt::ExeDir().parent_path() / L"leak_helper" / L"leak_helper.exe").wstring() +
                     L"\" guard-install-wait " + std::to_wstring(kTunnelLuid) + L" \"" + xray_.wstring() + L"\"";
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &si, &pi));
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = netsim::WfpSnapshot().filters.size() == 9u;
    if (!seen) Sleep(50);
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(netsim::WfpPermits(Flow(kEthernetLuid, false, 17, V4(192, 168, 1, 1), 53, other_)));
  TerminateProcess(pi.hProcess, 9);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_TRUE(netsim::WfpSnapshot().empty());
  EXPECT_TRUE(netsim::WfpPermits(Flow(kEthernetLuid, false, 17, V4(192, 168, 1, 1), 53, other_)));
}
