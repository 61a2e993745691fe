// The WFP guard against the simulated filtering platform: what it installs,
// which flows pass while it stands, and that nothing of it is left after.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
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
// Each flow carries one of these as its local interface, which is how the guard's conditions tell
// the tunnel from the physical adapters and loopback.
constexpr uint64_t kEthernetLuid = 0x0006000000000001ull;
constexpr uint64_t kWifiLuid = 0x0047000000000002ull;
constexpr uint64_t kLoopbackLuid = 0x0018000000000000ull;  // IF_TYPE_SOFTWARE_LOOPBACK

// The first octet goes in the top byte, so V4(192, 168, 1, 1) is 0xC0A80101, the form both the
// flows and the uint32 filter condition use.
uint32_t V4(int a, int b, int c, int d) {
  return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
         (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(d);
}

// The fixed remote address of every IPv6 flow other than the kV6Loopback case.
std::array<uint8_t, 16> V6Google() {
  return {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88};
}

// The guard's filters: four resolver permits for Xray, four DNS blocks, the
// IPv6 block, two resolver blocks for every other program, two loopback permits.
constexpr size_t kGuardFilters = 13;

// A remote IPv6 address that stands for ::1 in Flow().
constexpr uint32_t kV6Loopback = 1;

class DnsGuardTest : public ::testing::Test {
 protected:
  // Each test runs against the simulated WFP table with its state file in a private temp dir, and
  // with stub files at xray_ and other_ so both paths name existing files.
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
    // The guard is removed while the sim table is still installed, then the sim is reset, so no
    // object or injected failure reaches the next test.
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
    // For IPv6 the v4 argument only picks the address: kV6Loopback gives ::1 and anything else the
    // V6Google() address; for IPv4, remoteV6 keeps its default.
    if (ipv6 && v4 == kV6Loopback) {
      f.remoteV6 = {};
      f.remoteV6[15] = 1;
    } else if (ipv6) {
      f.remoteV6 = V6Google();
    }
    f.remotePort = port;
    f.appPath = app.wstring();
    return f;
  }

  mt::ScopedTempDir dir_{"guard"};
  std::filesystem::path xray_;
  std::filesystem::path other_;
};

}  // namespace

TEST_F(DnsGuardTest, InstallsProviderSublayerAndItsFilters) {
  mt::LogWatch log;
  // Install takes the tunnel's LUID and the full path of the one program whose resolver traffic is
  // let through.
  ASSERT_TRUE(DnsGuard::Instance().Install(kTunnelLuid, xray_.wstring()));
  EXPECT_TRUE(log.Contains("dns-guard: blocking DNS + IPv6 outbound on non-Morvane interfaces (13 filters)"));

  netsim::WfpObjects o = netsim::WfpSnapshot();
  ASSERT_EQ(o.providers.size(), 1u);
  EXPECT_TRUE(IsEqualGUID(o.providers[0].key, wfp::kMorvaneProviderKey));
  EXPECT_EQ(o.providers[0].name, L"Morvane");
  ASSERT_EQ(o.sublayers.size(), 1u);
  EXPECT_TRUE(IsEqualGUID(o.sublayers[0].key, wfp::kMorvaneSublayerKey));
  EXPECT_EQ(o.sublayers[0].name, L"Morvane DNS Guard");
  EXPECT_EQ(o.sublayers[0].weight, 0x8000);
  ASSERT_EQ(o.filters.size(), kGuardFilters);
  int permits = 0, dnsBlocks = 0, v6Blocks = 0, resolverBlocks = 0, loopbackPermits = 0;
  // The per-name counts add up to kGuardFilters, so every filter has one of the five expected
  // names.
  for (const auto& f : o.filters) {
    EXPECT_NE(f.session, "-");  // all in the dynamic session
    EXPECT_TRUE(IsEqualGUID(f.sublayer, wfp::kMorvaneSublayerKey));
    if (f.name == L"Morvane allow Xray DNS bypass") {
      ++permits;
      EXPECT_TRUE(f.permit);
      // Permits weigh 15 << 60 and blocks 8 << 60; within one sublayer WFP evaluates the heavier
      // filter first, so a matching permit decides before the blocks.
      EXPECT_EQ(f.weight, 15ull << 60);
    } else if (f.name == L"Morvane DNS leak guard") {
      ++dnsBlocks;
      EXPECT_FALSE(f.permit);
      EXPECT_EQ(f.weight, 8ull << 60);
    } else if (f.name == L"Morvane IPv6 leak guard") {
      ++v6Blocks;
      EXPECT_FALSE(f.permit);
      EXPECT_TRUE(IsEqualGUID(f.layer, wfp::kLayerAleAuthConnectV6));
    } else if (f.name == L"Morvane resolver guard") {
      ++resolverBlocks;
      EXPECT_FALSE(f.permit);
      EXPECT_TRUE(IsEqualGUID(f.layer, wfp::kLayerAleAuthConnectV4));
    } else if (f.name == L"Morvane allow loopback") {
      ++loopbackPermits;
      EXPECT_TRUE(f.permit);
      EXPECT_EQ(f.weight, 15ull << 60);
    }
  }
  EXPECT_EQ(permits, 4);
  EXPECT_EQ(dnsBlocks, 4);
  EXPECT_EQ(v6Blocks, 1);
  EXPECT_EQ(resolverBlocks, 2);
  EXPECT_EQ(loopbackPermits, 2);
  EXPECT_EQ(DnsGuard::Instance().filter_count(), static_cast<int>(kGuardFilters));

  // Remove takes the provider and sublayer along with the filters, so the snapshot is fully empty.
  DnsGuard::Instance().Remove();
  EXPECT_TRUE(netsim::WfpSnapshot().empty());
  EXPECT_TRUE(log.Contains("dns-guard: removed"));
}

// Every DNS flow off the tunnel is blocked but Xray's own to its two
// resolvers, which no other program reaches on any port; the tunnel and
// loopback pass; IPv6 off the tunnel is blocked. Another product's sublayer
// above ours softly permits one of the flows: WFP's arbitration still lets
// our block decide it.
TEST_F(DnsGuardTest, LeakCheck) {
  ASSERT_TRUE(DnsGuard::Instance().Install(kTunnelLuid, xray_.wstring()));
  // Differs from xray_ only in letter case, to show the application match ignores case.
  const std::filesystem::path xrayOtherCase = dir_.path() / L"XRAY" / L"Xray.EXE";

  // The other product's objects live outside any dynamic session.
  const WfpApi& api = *netsim::WfpSimApi();
  HANDLE foreign = nullptr;
  FWPM_SESSION0 persistent = {};
  // A zero-initialised session is not dynamic, so objects added through it outlive this handle.
  ASSERT_EQ(api.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &persistent, &foreign), 0u);
  const GUID foreignSublayer = {0x1b2c3d4e, 0x5f60, 0x4a71, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};
  FWPM_SUBLAYER0 sub = {};
  sub.subLayerKey = foreignSublayer;
  sub.displayData.name = const_cast<wchar_t*>(L"Other VPN");
  // 0xC000 ranks above the guard's 0x8000, so WFP consults this sublayer first.
  sub.weight = 0xC000;
  ASSERT_EQ(api.FwpmSubLayerAdd0(foreign, &sub, nullptr), 0u);
  FWPM_FILTER_CONDITION0 conds[2] = {};
  conds[0].fieldKey = wfp::kConditionIpRemoteAddress;
  conds[0].matchType = FWP_MATCH_EQUAL;
  conds[0].conditionValue.type = FWP_UINT32;
  conds[0].conditionValue.uint32 = V4(1, 1, 1, 1);
  conds[1].fieldKey = wfp::kConditionIpRemotePort;
  conds[1].matchType = FWP_MATCH_EQUAL;
  conds[1].conditionValue.type = FWP_UINT16;
  conds[1].conditionValue.uint16 = 853;
  FWPM_FILTER0 softPermit = {};
  softPermit.displayData.name = const_cast<wchar_t*>(L"Other VPN allow DoT");
  softPermit.layerKey = wfp::kLayerAleAuthConnectV4;
  softPermit.subLayerKey = foreignSublayer;
  softPermit.weight.type = FWP_UINT8;
  softPermit.weight.uint8 = 15;
  softPermit.numFilterConditions = 2;
  softPermit.filterCondition = conds;
  softPermit.action.type = FWP_ACTION_PERMIT;  // no cleared action right: a soft permit
  UINT64 softId = 0;
  // Under WFP arbitration a permit that does not clear the write right leaves lower sublayers free
  // to block, which is why the 853 case below still expects a block.
  ASSERT_EQ(api.FwpmFilterAdd0(foreign, &softPermit, nullptr, &softId), 0u);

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
      {"another program's https to 8.8.8.8", Flow(kEthernetLuid, false, 6, V4(8, 8, 8, 8), 443, other_), false},
      {"another program's https to 8.8.8.8 in the tunnel", Flow(kTunnelLuid, false, 6, V4(8, 8, 8, 8), 443, other_),
       false},
      {"another program's dns over tls to 1.1.1.1, softly permitted above us",
       Flow(kWifiLuid, false, 6, V4(1, 1, 1, 1), 853, other_), false},
      {"another program's quic to 1.1.1.1", Flow(kEthernetLuid, false, 17, V4(1, 1, 1, 1), 443, other_), false},
      {"udp 53 over ipv6 on ethernet", Flow(kEthernetLuid, true, 17, 0, 53, other_), false},
      {"tcp 53 over ipv6 by xray", Flow(kEthernetLuid, true, 6, 0, 53, xray_), false},
      {"https over ipv6 off the tunnel", Flow(kWifiLuid, true, 6, 0, 443, other_), false},
      {"dns in the tunnel", Flow(kTunnelLuid, false, 17, V4(10, 0, 85, 1), 53, other_), true},
      {"tcp dns in the tunnel", Flow(kTunnelLuid, false, 6, V4(9, 9, 9, 9), 53, other_), true},
      {"ipv6 dns in the tunnel", Flow(kTunnelLuid, true, 17, 0, 53, other_), true},
      {"ipv6 https in the tunnel", Flow(kTunnelLuid, true, 6, 0, 443, other_), true},
      {"ipv4 https off the tunnel", Flow(kEthernetLuid, false, 6, V4(93, 184, 216, 34), 443, other_), true},
      {"mdns-like udp 5353 off the tunnel", Flow(kEthernetLuid, false, 17, V4(224, 0, 0, 251), 5353, other_), true},
      {"loopback ipv4 to a local service", Flow(kLoopbackLuid, false, 6, V4(127, 0, 0, 1), 8080, other_), true},
      {"loopback ipv4 to a local resolver", Flow(kLoopbackLuid, false, 17, V4(127, 0, 0, 1), 53, other_), true},
      {"loopback ipv4 elsewhere in 127/8", Flow(kLoopbackLuid, false, 6, V4(127, 0, 0, 53), 53, other_), true},
      {"loopback ipv6 to a local service", Flow(kLoopbackLuid, true, 6, kV6Loopback, 8080, other_), true},
      {"loopback ipv6 to a local resolver", Flow(kLoopbackLuid, true, 17, kV6Loopback, 53, other_), true},
  };
  for (const Case& c : cases) EXPECT_EQ(netsim::WfpPermits(c.flow), c.permitted) << c.what;

  DnsGuard::Instance().Remove();
  // After Remove every case passes, the 853 flow included, where the foreign soft permit is now
  // the only match.
  for (const Case& c : cases) EXPECT_TRUE(netsim::WfpPermits(c.flow)) << "after removal: " << c.what;
  // The foreign objects are deleted in reverse order of creation, so the final snapshot holds
  // nothing of either side.
  api.FwpmFilterDeleteById0(foreign, softId);
  api.FwpmSubLayerDeleteByKey0(foreign, &foreignSublayer);
  api.FwpmEngineClose0(foreign);
  EXPECT_TRUE(netsim::WfpSnapshot().empty());
}

TEST_F(DnsGuardTest, SecondInstallReplacesTheFirst) {
  ASSERT_TRUE(DnsGuard::Instance().Install(kTunnelLuid, xray_.wstring()));
  // Watching starts after the first Install, so the removal line can only come from the second
  // call tearing the first guard down.
  mt::LogWatch log;
  ASSERT_TRUE(DnsGuard::Instance().Install(kTunnelLuid + 1, xray_.wstring()));
  EXPECT_TRUE(log.Contains("dns-guard: removed"));
  netsim::WfpObjects o = netsim::WfpSnapshot();
  // A single guard's counts, not doubled.
  EXPECT_EQ(o.filters.size(), kGuardFilters);
  EXPECT_EQ(o.sublayers.size(), 1u);
  EXPECT_EQ(o.providers.size(), 1u);
  // The new tunnel is the one let through.
  EXPECT_TRUE(netsim::WfpPermits(Flow(kTunnelLuid + 1, false, 17, V4(10, 0, 85, 1), 53, other_)));
  // The first tunnel LUID is now an ordinary adapter, so its DNS is blocked.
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
      {"a resolver block fails", [] { netsim::WfpFailCall("FwpmFilterAdd0", 8, 10); }, kTunnelLuid, true,
       {"dns-guard: resolver block failed 8", "dns-guard: install aborted"}},
      {"the last filter fails", [] { netsim::WfpFailCall("FwpmFilterAdd0", 8, 12); }, kTunnelLuid, true,
       {"dns-guard: loopback permit failed 8", "dns-guard: install aborted"}},
      {"commit fails", [] { netsim::WfpFailCall("FwpmTransactionCommit0", 1460); }, kTunnelLuid, true,
       {"dns-guard: commit failed 1460"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    mt::LogWatch log;
    // The no-xray case passes an empty path.
    EXPECT_FALSE(DnsGuard::Instance().Install(c.luid, c.withXray ? xray_.wstring() : L""));
    // Whichever step refused, nothing remains: not installed, zero filters, and no provider,
    // sublayer or filter in the sim.
    EXPECT_FALSE(DnsGuard::Instance().installed());
    EXPECT_EQ(DnsGuard::Instance().filter_count(), 0);
    EXPECT_TRUE(netsim::WfpSnapshot().empty());
    // Each matched line must contain its expected text, injected error code included.
    std::vector<std::string> got = log.Matching(c.lines);
    ASSERT_EQ(got.size(), c.lines.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(c.lines[i]), std::string::npos);
    // Removing and resetting between cases keeps one case's injected failure or leftovers from
    // reaching the next.
    DnsGuard::Instance().Remove();
    netsim::WfpReset();
  }
}

TEST_F(DnsGuardTest, RemoveOnIdleGuardWritesNothing) {
  mt::LogWatch log;
  // Two Removes with nothing installed log nothing, so only a real teardown writes the removal
  // line.
  DnsGuard::Instance().Remove();
  DnsGuard::Instance().Remove();
  EXPECT_FALSE(log.Contains("dns-guard: removed"));
}

// A sublayer with our key that someone left in place does not stop the install.
TEST_F(DnsGuardTest, ExistingSublayerIsAccepted) {
  const WfpApi& api = *netsim::WfpSimApi();
  HANDLE other = nullptr;
  FWPM_SESSION0 persistent = {};
  // A sublayer with the guard's key, added from a non-dynamic session, survives the close below;
  // Install must still add its full filter set.
  ASSERT_EQ(api.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &persistent, &other), 0u);
  FWPM_SUBLAYER0 s = {};
  s.subLayerKey = wfp::kMorvaneSublayerKey;
  s.displayData.name = const_cast<wchar_t*>(L"Morvane DNS Guard");
  s.weight = 0x8000;
  ASSERT_EQ(api.FwpmSubLayerAdd0(other, &s, nullptr), 0u);
  api.FwpmEngineClose0(other);

  EXPECT_TRUE(DnsGuard::Instance().Install(kTunnelLuid, xray_.wstring()));
  EXPECT_EQ(netsim::WfpSnapshot().filters.size(), kGuardFilters);
}

// What the service's start-up purge sees: the guard's filters can be
// enumerated from another engine and recognised by their sublayer.
TEST_F(DnsGuardTest, FiltersCanBeEnumeratedFromAnotherEngine) {
  ASSERT_TRUE(DnsGuard::Instance().Install(kTunnelLuid, xray_.wstring()));
  const WfpApi& api = Wfp();
  HANDLE engine = nullptr;
  FWPM_SESSION0 session = {};
  // A separate engine handle, as a purge in another process would open.
  ASSERT_EQ(api.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine), 0u);
  HANDLE en = nullptr;
  ASSERT_EQ(api.FwpmFilterCreateEnumHandle0(engine, nullptr, &en), 0u);
  int ours = 0;
  // Reads pages of up to 4 entries until an empty one; 13 filters take four pages, each freed
  // before the next call.
  for (;;) {
    FWPM_FILTER0** entries = nullptr;
    UINT32 n = 0;
    ASSERT_EQ(api.FwpmFilterEnum0(engine, en, 4, &entries, &n), 0u);
    if (n == 0) break;
    for (UINT32 i = 0; i < n; ++i) {
      // Recognised by sublayer key alone, whatever the filter's name.
      if (IsEqualGUID(entries[i]->subLayerKey, wfp::kMorvaneSublayerKey)) ++ours;
    }
    api.FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
  }
  api.FwpmFilterDestroyEnumHandle0(engine, en);
  api.FwpmEngineClose0(engine);
  EXPECT_EQ(ours, static_cast<int>(kGuardFilters));
}

// A WFP table that passes every call on to the simulation and counts the
// calls that began while another was still inside it.
std::atomic<int> g_inside{0};
// g_inside counts wrapped calls in progress; g_overlaps counts calls that entered while g_inside
// was already non-zero.
std::atomic<int> g_overlaps{0};

template <int I, typename F>
struct Counted;
template <int I, typename R, typename... A>
struct Counted<I, R (*)(A...)> {
  static inline R (*real)(A...) = nullptr;
  static R Call(A... a) {
    // fetch_add returns the count before this call, so non-zero means another call was already
    // inside.
    if (g_inside.fetch_add(1) != 0) ++g_overlaps;
    Sleep(1);  // widen the window a second caller would fall into
    R r = real(a...);
    --g_inside;
    return r;
  }
};

// Stores the sim's function as real and points the counted table's field at the wrapper.
#define MORVANE_COUNTED(i, field)                          \
  Counted<i, decltype(WfpApi::field)>::real = sim.field;   \
  counted.field = &Counted<i, decltype(WfpApi::field)>::Call

const WfpApi* CountingWfpApi() {
  // Built once and copied from the sim table first, so any field not wrapped below still goes
  // straight to the simulation.
  static const WfpApi table = [] {
    const WfpApi& sim = *netsim::WfpSimApi();
    WfpApi counted = sim;
    MORVANE_COUNTED(0, FwpmEngineOpen0);
    MORVANE_COUNTED(1, FwpmEngineClose0);
    MORVANE_COUNTED(2, FwpmTransactionBegin0);
    MORVANE_COUNTED(3, FwpmTransactionCommit0);
    MORVANE_COUNTED(4, FwpmTransactionAbort0);
    MORVANE_COUNTED(5, FwpmProviderAdd0);
    MORVANE_COUNTED(6, FwpmProviderDeleteByKey0);
    MORVANE_COUNTED(7, FwpmSubLayerAdd0);
    MORVANE_COUNTED(8, FwpmSubLayerDeleteByKey0);
    MORVANE_COUNTED(9, FwpmFilterAdd0);
    MORVANE_COUNTED(10, FwpmFilterDeleteById0);
    MORVANE_COUNTED(11, FwpmGetAppIdFromFileName0);
    return counted;
  }();
  return &table;
}
#undef MORVANE_COUNTED

// Stop and connect may race: Install and Remove never interleave (no WFP
// call of one starts while the other is inside WFP), and the last Remove
// leaves nothing.
TEST_F(DnsGuardTest, ConcurrentInstallAndRemove) {
  // The counting table is used for this test only and put back at the end; g_overlaps is cleared
  // because it is global.
  SetWfpApiForTesting(CountingWfpApi());
  g_overlaps = 0;
  // Both threads spin on go so their loops start together and overlap as much as possible.
  std::atomic<bool> go{false};
  std::thread installer([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) DnsGuard::Instance().Install(kTunnelLuid, xray_.wstring());
  });
  std::thread remover([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) {
      DnsGuard::Instance().Remove();
      std::this_thread::yield();
    }
  });
  go = true;
  installer.join();
  remover.join();
  EXPECT_EQ(g_overlaps.load(), 0) << "Install and Remove ran into each other";
  netsim::WfpObjects o = netsim::WfpSnapshot();
  // Either operation may have run last, so the sim holds none or exactly one full set, never a
  // partial one.
  EXPECT_TRUE(o.filters.size() == 0u || o.filters.size() == kGuardFilters);
  DnsGuard::Instance().Remove();
  EXPECT_TRUE(netsim::WfpSnapshot().empty());
  SetWfpApiForTesting(netsim::WfpSimApi());
}

// The filters belong to the process's dynamic session: when the process
// dies without removing them, they are gone.
TEST_F(DnsGuardTest, FiltersVanishWithTheirProcess) {
  // The helper process installs the guard itself and waits; &cmd[0] is passed because
  // CreateProcessW may write into its command line buffer.
  std::wstring cmd = L"\"" + (mt::ExeDir().parent_path() / L"leak_helper" / L"leak_helper.exe").wstring() +
                     L"\" guard-install-wait " + std::to_wstring(kTunnelLuid) + L" \"" + xray_.wstring() + L"\"";
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &si, &pi));
  bool seen = false;
  // Polls up to 200 times at 50 ms, about ten seconds, for the helper's full filter set.
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = netsim::WfpSnapshot().filters.size() == kGuardFilters;
    if (!seen) Sleep(50);
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(netsim::WfpPermits(Flow(kEthernetLuid, false, 17, V4(192, 168, 1, 1), 53, other_)));
  // Killed with no chance to call Remove; the checks after the wait show the filters gone and the
  // router DNS flow passing again.
  TerminateProcess(pi.hProcess, 9);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_TRUE(netsim::WfpSnapshot().empty());
  EXPECT_TRUE(netsim::WfpPermits(Flow(kEthernetLuid, false, 17, V4(192, 168, 1, 1), 53, other_)));
}
