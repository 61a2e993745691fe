// DNS leak protection against the simulated machine: while it stands no DNS
// leaves outside the tunnel, and afterwards every physical adapter has
// exactly its own DNS, DNS origin and metric back, whatever stopped the
// application and wherever it stopped.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>

#include "engine/records/backup_store.h"
#include "engine/leak/dns_backup.h"
#include "engine/leak/dns_guard.h"
#include "engine/leak/dns_leak_protection.h"
#include "engine/records/record_owner.h"
#include "engine/leak/smhnr_policy.h"
#include "engine/leak/wfp_api.h"
#include "engine/net/route_record.h"
#include "engine/vpn/left_behind_recovery.h"
#include "tests/fakes/netsim/api/sim_dns_settings.h"
#include "tests/fakes/netsim/api/sim_session.h"
#include "tests/fakes/netsim/default_machine.h"
#include "tests/fakes/netsim/wfp_sim.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;
namespace fs = std::filesystem;

namespace {

// What the user owns of an adapter: the part that must come back.
struct AdapterView {
  std::string name;
  bool dhcp = false;
  std::vector<std::string> dns4, dhcpDns4, dns6;
  uint32_t metric = 0;
  bool autoMetric = false;
  bool operator==(const AdapterView& o) const {
    return name == o.name && dhcp == o.dhcp && dns4 == o.dns4 && dhcpDns4 == o.dhcpDns4 && dns6 == o.dns6 &&
           metric == o.metric && autoMetric == o.autoMetric;
  }
};

std::ostream& operator<<(std::ostream& os, const AdapterView& a) {
  os << a.name << " dhcp=" << a.dhcp << " metric=" << a.metric << (a.autoMetric ? " auto" : " manual") << " dns4=";
  for (const auto& s : a.dns4) os << s << ",";
  os << " dns6=";
  for (const auto& s : a.dns6) os << s << ",";
  return os;
}

bool IsTunnel(const netsim::Adapter& a) { return a.name.rfind("Morvane", 0) == 0; }

std::vector<AdapterView> Physical(const netsim::Machine& m) {
  std::vector<AdapterView> out;
  for (const auto& a : m.adapters) {
    if (a.type == 24 || IsTunnel(a)) continue;
    out.push_back({a.name, a.dhcp, a.dns4, a.dhcp_dns4, a.dns6, a.metric, a.auto_metric});
  }
  return out;
}

uint64_t LuidOf(const netsim::Machine& m, const std::string& name) {
  const netsim::Adapter* a = m.FindByName(name);
  return a ? a->luid : 0;
}

std::vector<std::string> Names(const std::vector<AdapterDnsBackup>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.name);
  return out;
}

bool FileExists(const std::wstring& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool HasRouteTo(const netsim::Machine& m, const std::string& destination) {
  for (const auto& r : m.routes)
    if (r.family == 4 && r.destination == destination) return true;
  return false;
}

std::vector<fs::path> DnsAsideFiles() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(MorvaneDataFolder(), ec)) {
    if (e.path().filename().wstring().rfind(L"dns_restore.v1.unrestored-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

void DeletePolicyValues() {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSmhnrPolicyKey, 0, KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
    RegDeleteValueW(k, kSmhnrValueName);
    RegCloseKey(k);
  }
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParallelDnsKey, 0, KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
    RegDeleteValueW(k, kParallelDnsValueName);
    RegCloseKey(k);
  }
}

bool PolicyValuePresent(const wchar_t* key, const wchar_t* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  bool present = RegQueryValueExW(k, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(k);
  return present;
}

// One session's part of the application: its flag, records and servers.
struct Session {
  std::atomic<bool> running{true};
  std::vector<AdapterDnsBackup> backups;
  std::vector<std::string> servers;
  std::wstring xray;
  std::function<void(DnsApplyCheckpoint)> hook;
  bool Apply() {
    DnsLeakSession s{running, backups, servers, xray, hook};
    return ApplyDnsLeakProtection(s, "Morvane");
  }
  void Stop() {
    running = false;
    RestoreDnsAsync(backups);
    WaitPendingDnsRestore(5000);
  }
};

class DnsLeakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveDnsBackupFile();
    for (const auto& p : DnsAsideFiles()) DeleteFileW(p.c_str());
    DeleteSmhnrBackupFile();
    DeletePolicyValues();
    sim_ = std::make_unique<netsim::SimSession>(dir_.path() / L"sim", mt::FakesDir());
    netsim::InstallSimDnsSettingsApi();
    SetWfpApiForTesting(netsim::WfpSimApi());
    xray_ = (dir_.path() / L"xray.exe").wstring();
    mt::WriteFileBytes(xray_, "MZ");
    Fresh();
  }
  void TearDown() override {
    if (sim_) {
      EXPECT_EQ(sim_->UnknownCommandReport(), "");
    }
    DnsGuard::Instance().Remove();
    RestoreSmhnrPolicy();
    DeleteSmhnrBackupFile();
    RemoveDnsBackupFile();
    for (const auto& p : DnsAsideFiles()) DeleteFileW(p.c_str());
    DeletePolicyValues();
    netsim::WfpReset();
    netsim::RestoreRealDnsSettingsApi();
    sim_.reset();
  }

  // The default machine with the tunnel adapter up.
  void Fresh() {
    netsim::ResetToDefaultMachine();
    sim_->Update([](netsim::Machine& m) {
      netsim::AddWintunAdapter(m, "Morvane", "Morvane WinTUN", netsim::kMorvaneAdapterGuid);
      netsim::ConfigureTunnel(m, "Morvane");
    });
    sim_->ClearCommands();
    before_ = Physical(sim_->Load());
  }

  std::unique_ptr<Session> NewSession() {
    auto s = std::make_unique<Session>();
    s->xray = xray_;
    return s;
  }

  void ExpectEverythingBack(const char* what) {
    SCOPED_TRACE(what);
    std::vector<AdapterView> now = Physical(sim_->Load());
    ASSERT_EQ(now.size(), before_.size());
    for (size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i], before_[i]);
    EXPECT_FALSE(FileExists(GetDnsBackupPath()));
    EXPECT_TRUE(netsim::WfpSnapshot().empty());
    EXPECT_FALSE(PolicyValuePresent(kSmhnrPolicyKey, kSmhnrValueName));
    EXPECT_FALSE(PolicyValuePresent(kParallelDnsKey, kParallelDnsValueName));
    EXPECT_TRUE(sim_->UnknownCommands().empty());
  }

  mt::ScopedTempDir dir_{"dnsleak"};
  std::unique_ptr<netsim::SimSession> sim_;
  std::wstring xray_;
  std::vector<AdapterView> before_;
};

}  // namespace

TEST_F(DnsLeakTest, ApplyThenRestoreGivesEverythingBack) {
  ASSERT_EQ(before_.size(), 2u);  // Ethernet on DHCP, Wi-Fi with hand-set DNS and metric 40
  mt::LogWatch log;
  auto s = NewSession();
  ASSERT_TRUE(s->Apply());
  EXPECT_TRUE(log.Contains("dns-leak: neutralized DNS on Ethernet (1 v4 server(s) saved)"));
  EXPECT_TRUE(log.Contains("dns-leak: neutralized DNS on Wi-Fi (2 v4 server(s) saved)"));
  EXPECT_TRUE(log.Contains("dns-leak: raised metric on Wi-Fi"));
  EXPECT_TRUE(log.Contains("dns-leak: persisted 2 adapter DNS backup(s) to disk"));
  EXPECT_TRUE(log.Contains("dns-guard: SMHNR / parallel DNS disabled for tunnel session"));
  EXPECT_TRUE(log.Contains("dns-leak: Morvane OS DNS set to 9.9.9.9 / 149.112.112.112"));

  netsim::Machine during = sim_->Load();
  for (const AdapterView& a : Physical(during)) {
    EXPECT_EQ(a.dns4, std::vector<std::string>{"127.0.0.1"}) << a;
    EXPECT_TRUE(a.dns6.empty()) << a;
    EXPECT_EQ(a.metric, 5000u) << a;
    EXPECT_FALSE(a.autoMetric) << a;
  }
  EXPECT_EQ(during.FindByName("Morvane")->dns4, (std::vector<std::string>{"9.9.9.9", "149.112.112.112"}));

  // Memory and file hold the same records: the Wi-Fi keeps its hand-set servers.
  ASSERT_EQ(s->backups.size(), 2u);
  EXPECT_EQ(mt::ReadFileBytes(GetDnsBackupPath()), FormatDnsBackup(s->backups));
  EXPECT_TRUE(s->backups[0].dhcpEnabled);
  EXPECT_FALSE(s->backups[1].dhcpEnabled);
  EXPECT_EQ(s->backups[1].servers, (std::vector<std::string>{"208.67.222.222", "208.67.220.220"}));
  // IPv6 alike: DHCP's servers are not recorded, hand-set ones are.
  EXPECT_TRUE(s->backups[0].servers6.empty());
  EXPECT_EQ(s->backups[1].servers6, (std::vector<std::string>{"2620:119:35::35", "2620:119:53::53"}));
  EXPECT_TRUE(PolicyValuePresent(kSmhnrPolicyKey, kSmhnrValueName));

  // The leak check on the machine as it is now.
  netsim::WfpFlow dns;
  dns.localInterfaceLuid = LuidOf(during, "Ethernet");
  dns.remoteV4 = 0xC0A80101;  // the router
  dns.appPath = L"C:\\windows\\system32\\svchost.exe";
  EXPECT_FALSE(netsim::WfpPermits(dns));
  dns.localInterfaceLuid = LuidOf(during, "Morvane");
  EXPECT_TRUE(netsim::WfpPermits(dns));
  dns.localInterfaceLuid = LuidOf(during, "Wi-Fi");
  dns.remoteV4 = 0x08080808;
  EXPECT_FALSE(netsim::WfpPermits(dns));
  dns.appPath = xray_;
  EXPECT_TRUE(netsim::WfpPermits(dns));

  s->Stop();
  EXPECT_TRUE(log.Contains("dns-leak: restored DNS on Ethernet"));
  EXPECT_TRUE(log.Contains("dns-leak: restored DNS on Wi-Fi"));
  EXPECT_TRUE(log.Contains("dns-guard: SMHNR policy restored"));
  ExpectEverythingBack("after the stop");
}

// A stop at each check point: false with the check point's line, memory and
// file hold exactly the adapters touched, and the clean-up puts everything back.
TEST_F(DnsLeakTest, StopAtEachCheckpoint) {
  using C = DnsApplyCheckpoint;
  struct Row {
    C at;
    int occurrence;
    const char* line;
    std::vector<std::string> touched;
  } rows[] = {
      {C::kStart, 1, nullptr, {}},
      {C::kAfterRestore, 1, nullptr, {}},
      {C::kBeforeAdapter, 1, "dns-leak: aborted mid-apply (stop requested)", {}},
      {C::kBeforeAdapter, 3, "dns-leak: aborted mid-apply (stop requested)", {"Ethernet"}},
      {C::kBeforeAdapter, 4, "dns-leak: aborted mid-apply (stop requested)", {"Ethernet", "Wi-Fi"}},
      {C::kAfterFirstDelete, 1, "dns-leak: aborted mid-apply after neutralize start", {"Ethernet"}},
      {C::kAfterFirstDelete, 2, "dns-leak: aborted mid-apply after neutralize start", {"Ethernet", "Wi-Fi"}},
      {C::kAfterWalk, 1, "dns-leak: aborted before tunnel DNS (stop requested)", {"Ethernet", "Wi-Fi"}},
      {C::kBeforeTunnelServer, 1, "dns-leak: aborted while setting Morvane DNS", {"Ethernet", "Wi-Fi"}},
  };
  for (const Row& row : rows) {
    std::string what = "checkpoint " + std::to_string(static_cast<int>(row.at)) + " #" +
                       std::to_string(row.occurrence);
    SCOPED_TRACE(what);
    Fresh();
    mt::LogWatch log;
    auto s = NewSession();
    int seen = 0;
    Session* raw = s.get();
    s->hook = [&, raw](DnsApplyCheckpoint at) {
      if (at == row.at && ++seen == row.occurrence) raw->running = false;
    };
    EXPECT_FALSE(s->Apply());
    if (row.line) {
      EXPECT_TRUE(log.Contains(row.line));
    }
    EXPECT_EQ(Names(s->backups), row.touched);
    if (row.touched.empty()) {
      EXPECT_FALSE(FileExists(GetDnsBackupPath()));
    } else {
      EXPECT_EQ(mt::ReadFileBytes(GetDnsBackupPath()), FormatDnsBackup(s->backups));
    }
    EXPECT_TRUE(netsim::WfpSnapshot().empty());
    s->Stop();
    ExpectEverythingBack(what.c_str());
  }
}

// A process killed in the middle leaves its backup file; the next
// application restores from it before it captures anything, so the capture
// is of the user's settings and not of the neutralised ones.
TEST_F(DnsLeakTest, KilledMidApplyThenNextApplicationRestoresFirst) {
  struct Row {
    const char* what;
    int checkpoint;  // -1: after a successful application
    int occurrence;
  } rows[] = {
      {"between the adapters", static_cast<int>(DnsApplyCheckpoint::kBeforeAdapter), 3},
      {"right after the first adapter's first DNS change", static_cast<int>(DnsApplyCheckpoint::kAfterFirstDelete), 1},
      {"after the walk", static_cast<int>(DnsApplyCheckpoint::kAfterWalk), 1},
      {"inside the policy capture", static_cast<int>(DnsApplyCheckpoint::kInsidePolicyCapture), 1},
      {"with the guard installed", -1, 1},
  };
  const std::wstring helper = (mt::ExeDir().parent_path() / L"leak_helper" / L"leak_helper.exe").wstring();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fresh();
    std::wstring cmd = L"\"" + helper + L"\" apply-hang \"" + xray_ + L"\" " + std::to_wstring(row.checkpoint) +
                       L" " + std::to_wstring(row.occurrence);
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &sa, 0));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                               &pi));
    CloseHandle(writeEnd);
    char buf[64] = {};
    DWORD got = 0;
    ReadFile(readEnd, buf, sizeof(buf) - 1, &got, nullptr);  // "ready", or the end of the process
    EXPECT_NE(std::string(buf, got).find("ready"), std::string::npos);
    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(readEnd);

    // The crash left changed adapters and the file; its guard died with it.
    EXPECT_TRUE(FileExists(GetDnsBackupPath()));
    EXPECT_EQ(sim_->Load().FindByName("Ethernet")->metric, 5000u);
    EXPECT_TRUE(netsim::WfpSnapshot().empty());

    auto s = NewSession();
    ASSERT_TRUE(s->Apply());
    ASSERT_EQ(s->backups.size(), 2u);
    EXPECT_TRUE(s->backups[0].dhcpEnabled);
    EXPECT_EQ(s->backups[1].servers, (std::vector<std::string>{"208.67.222.222", "208.67.220.220"}));
    EXPECT_EQ(s->backups[1].metric, 40u);
    s->Stop();
    ExpectEverythingBack(row.what);
  }
}

// A backup file that cannot be read is the only copy of what it holds: it is
// kept aside, never overwritten by the next capture.
TEST_F(DnsLeakTest, UnreadableBackupIsKeptAside) {
  ASSERT_TRUE(EnsureBackupFolder());
  const std::string damaged = "v1\r\n1\r\nWi-Fi\r\n17\r\n0\r\n1\r\n40\r\n0\r\n1\r\n208.67.222.222\r\n";
  mt::WriteFileBytes(GetDnsBackupPath(), damaged);
  mt::LogWatch log;
  auto s = NewSession();
  ASSERT_TRUE(s->Apply());
  EXPECT_TRUE(log.Contains("dns-leak: unknown DNS backup version"));
  EXPECT_TRUE(log.Contains("dns-leak: kept unrestorable DNS backup aside as dns_restore.v1.unrestored-"));
  std::vector<fs::path> aside = DnsAsideFiles();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(mt::ReadFileBytes(aside[0]), damaged);
  EXPECT_EQ(mt::ReadFileBytes(GetDnsBackupPath()), FormatDnsBackup(s->backups));
  s->Stop();
  ExpectEverythingBack("after the stop");
  EXPECT_EQ(DnsAsideFiles().size(), 1u);
}

// A restore that does not finish keeps its records in the file, and a later
// application finishes it instead of capturing the neutralised state.
TEST_F(DnsLeakTest, UnfinishedRestoreIsFinishedLater) {
  auto first = NewSession();
  ASSERT_TRUE(first->Apply());
  // The Wi-Fi's static servers cannot be set back this time.
  sim_->Update([](netsim::Machine& m) { m.settings["fail_if_contains"] = "name=\"Wi-Fi\" static 208.67.222.222"; });
  mt::LogWatch log;
  first->Stop();
  EXPECT_TRUE(log.Contains("dns-leak: DNS restore incomplete on Wi-Fi; kept for a later restore"));
  EXPECT_TRUE(log.Contains("dns-leak: kept 1 adapter DNS backup(s) whose restore did not finish"));
  std::vector<AdapterDnsBackup> kept;
  ASSERT_TRUE(LoadDnsBackup(&kept));
  ASSERT_EQ(Names(kept), std::vector<std::string>{"Wi-Fi"});
  EXPECT_EQ(kept[0].servers, (std::vector<std::string>{"208.67.222.222", "208.67.220.220"}));
  EXPECT_EQ(sim_->Load().FindByName("Ethernet")->dns4, std::vector<std::string>{});

  // Still failing at the next application: the Wi-Fi record of the file, not
  // a capture of 127.0.0.1, is what the session keeps.
  auto second = NewSession();
  ASSERT_TRUE(second->Apply());
  ASSERT_EQ(Names(second->backups), (std::vector<std::string>{"Ethernet", "Wi-Fi"}));
  EXPECT_EQ(second->backups[1].servers, (std::vector<std::string>{"208.67.222.222", "208.67.220.220"}));
  EXPECT_FALSE(second->backups[1].dhcpEnabled);
  EXPECT_EQ(second->backups[1].metric, 40u);

  sim_->Update([](netsim::Machine& m) { m.settings.erase("fail_if_contains"); });
  second->Stop();
  ExpectEverythingBack("once the command works again");
}

// An adapter whose name a restore could not carry is left alone; the guard
// still blocks its DNS.
TEST_F(DnsLeakTest, AdapterWithUnrestorableNameIsNotNeutralised) {
  sim_->Update([](netsim::Machine& m) { m.FindByName("Wi-Fi")->name = "WLAN-Verbindung \xC3\xBC"; });
  before_ = Physical(sim_->Load());
  mt::LogWatch log;
  auto s = NewSession();
  ASSERT_TRUE(s->Apply());
  EXPECT_TRUE(log.Contains("dns-leak: skip neutralize — adapter name outside the restorable set (ifIndex 17)"));
  EXPECT_EQ(Names(s->backups), std::vector<std::string>{"Ethernet"});
  netsim::Machine during = sim_->Load();
  const netsim::Adapter* wlan = during.FindByName("WLAN-Verbindung \xC3\xBC");
  ASSERT_NE(wlan, nullptr);
  EXPECT_EQ(wlan->dns4, (std::vector<std::string>{"208.67.222.222", "208.67.220.220"}));
  EXPECT_EQ(wlan->metric, 40u);
  netsim::WfpFlow dns;
  dns.localInterfaceLuid = wlan->luid;
  dns.remoteV4 = 0xD043DEDE;
  EXPECT_FALSE(netsim::WfpPermits(dns));
  s->Stop();
  ExpectEverythingBack("after the stop");
}

TEST_F(DnsLeakTest, NoTunnelAdapterRefusesAfterNeutralising) {
  sim_->Update([](netsim::Machine& m) { m.FindByName("Morvane")->up = false; });
  mt::LogWatch log;
  auto s = NewSession();
  s->servers = {"1.1.1.1", "8.8.8.8", "9.9.9.9", "4.4.4.4"};
  EXPECT_FALSE(s->Apply());
  EXPECT_TRUE(log.Contains("dns-leak: ERROR Morvane LUID missing — refusing CONNECTED without WFP DNS guard"));
  EXPECT_EQ(s->backups.size(), 2u);
  EXPECT_EQ(sim_->Load().FindByName("Morvane")->dns4, (std::vector<std::string>{"1.1.1.1", "8.8.8.8", "9.9.9.9"}));
  EXPECT_TRUE(netsim::WfpSnapshot().empty());
  s->Stop();
  ExpectEverythingBack("after the stop");
}

TEST_F(DnsLeakTest, GuardFailureFailsTheApplication) {
  netsim::WfpFailCall("FwpmTransactionCommit0", 1460);
  mt::LogWatch log;
  auto s = NewSession();
  EXPECT_FALSE(s->Apply());
  EXPECT_TRUE(log.Contains("dns-leak: ERROR WFP DNS guard install failed"));
  s->Stop();
  ExpectEverythingBack("after the stop");
}

// A backup of an earlier writer has no IPv6 servers: IPv6 DNS goes back to
// DHCP, as it always did, and everything else as recorded.
TEST_F(DnsLeakTest, RecordWithoutIpv6ServersGivesIpv6DnsToDhcp) {
  AdapterDnsBackup old;
  old.name = "Wi-Fi";
  old.ifIndex = 17;
  old.servers = {"208.67.222.222", "208.67.220.220"};
  old.metricSaved = true;
  old.metric = 40;
  old.useAutomaticMetric = false;
  const std::string bytes = FormatDnsBackup({old});
  ASSERT_EQ(bytes.find("dns6="), std::string::npos);
  ASSERT_TRUE(EnsureBackupFolder());
  mt::WriteFileBytes(GetDnsBackupPath(), bytes);
  sim_->Update([](netsim::Machine& mm) {
    netsim::Adapter* a = mm.FindByName("Wi-Fi");
    a->dns4 = {"127.0.0.1"};
    a->dns6.clear();
    a->metric = 5000;
  });
  auto s = NewSession();
  ASSERT_TRUE(s->Apply());
  s->Stop();
  const netsim::Machine after = sim_->Load();
  const netsim::Adapter* wifi = after.FindByName("Wi-Fi");
  ASSERT_NE(wifi, nullptr);
  EXPECT_EQ(wifi->dns4, (std::vector<std::string>{"208.67.222.222", "208.67.220.220"}));
  EXPECT_TRUE(wifi->dns6.empty());
  EXPECT_EQ(wifi->metric, 40u);
  EXPECT_FALSE(FileExists(GetDnsBackupPath()));
}

TEST_F(DnsLeakTest, StopWithoutRecordsLeavesTheFile) {
  ASSERT_TRUE(SaveDnsBackup({AdapterDnsBackup{"Ethernet", 12, true, {}, false, 0, true, "", 0, false, {}}}));
  auto s = NewSession();
  int before = g_pending_dns_restores.load();
  s->Stop();
  EXPECT_EQ(g_pending_dns_restores.load(), before);
  EXPECT_TRUE(FileExists(GetDnsBackupPath()));
}

// A record that cannot be put on disk (an antivirus holds the file): that
// adapter is not changed at all, and the guard still blocks its DNS.
TEST_F(DnsLeakTest, AdapterIsNotChangedWhenItsRecordIsNotOnDisk) {
  ASSERT_TRUE(EnsureBackupFolder());
  HANDLE held = CreateFileW(GetDnsBackupPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                            nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  mt::LogWatch log;
  auto s = NewSession();
  EXPECT_TRUE(s->Apply());
  EXPECT_TRUE(log.Contains(
      "dns-leak: DNS backup of Ethernet not on disk; adapter left unchanged (the guard still blocks its DNS)"));
  EXPECT_TRUE(log.Contains(
      "dns-leak: DNS backup of Wi-Fi not on disk; adapter left unchanged (the guard still blocks its DNS)"));
  EXPECT_TRUE(s->backups.empty());
  netsim::Machine during = sim_->Load();
  std::vector<AdapterView> now = Physical(during);
  ASSERT_EQ(now.size(), before_.size());
  for (size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i], before_[i]);
  netsim::WfpFlow dns;
  dns.localInterfaceLuid = LuidOf(during, "Ethernet");
  dns.remoteV4 = 0xC0A80101;
  dns.appPath = L"C:\\windows\\system32\\svchost.exe";
  EXPECT_FALSE(netsim::WfpPermits(dns));
  s->Stop();
  CloseHandle(held);
  DeleteFileW(GetDnsBackupPath().c_str());
  ExpectEverythingBack("after the stop");
}

// An adapter that still shows the tunnel's neutral values (its backup was
// damaged and set aside) is never taken for the user's settings: it gets
// back what a set-aside file still holds for it, else DHCP DNS and an
// automatic metric.
TEST_F(DnsLeakTest, NeutralAdapterIsNeverCapturedAsTheUsersState) {
  sim_->Update([](netsim::Machine& m) {
    for (const char* name : {"Ethernet", "Wi-Fi"}) {
      netsim::Adapter* a = m.FindByName(name);
      a->dns4 = {"127.0.0.1"};
      a->dns6.clear();
      a->metric = 5000;
      a->auto_metric = false;
    }
  });
  ASSERT_TRUE(EnsureBackupFolder());
  // Set aside earlier: the Wi-Fi's record whole, the Ethernet's cut short.
  const fs::path aside = MorvaneDataFolder() / L"dns_restore.v1.unrestored-20260101-000000";
  mt::WriteFileBytes(aside, "v1\n2\nWi-Fi\n17\n0\n1\n40\n0\n2\n208.67.222.222\n208.67.220.220\nEthernet\n12\n1\n1\n");
  mt::LogWatch log;
  auto s = NewSession();
  ASSERT_TRUE(s->Apply());
  EXPECT_TRUE(log.Contains("dns-leak: Wi-Fi still had the tunnel's neutral DNS; its settings come from a set-aside DNS backup"));
  EXPECT_TRUE(log.Contains("dns-leak: Ethernet still had the tunnel's neutral DNS and no saved settings; it gets DHCP DNS and an automatic metric back"));
  s->Stop();
  netsim::Machine after = sim_->Load();
  const netsim::Adapter* wifi = after.FindByName("Wi-Fi");
  EXPECT_EQ(wifi->dns4, (std::vector<std::string>{"208.67.222.222", "208.67.220.220"}));
  EXPECT_EQ(wifi->metric, 40u);
  EXPECT_FALSE(wifi->auto_metric);
  const netsim::Adapter* eth = after.FindByName("Ethernet");
  EXPECT_TRUE(eth->dns4.empty());
  EXPECT_EQ(eth->EffectiveDns4(), std::vector<std::string>{"192.168.1.1"});
  EXPECT_TRUE(eth->auto_metric);
  EXPECT_FALSE(FileExists(GetDnsBackupPath()));
  EXPECT_TRUE(sim_->UnknownCommands().empty());
  DeleteFileW(aside.c_str());
}

// A record kept from a restore that did not finish is dropped once its
// adapter shows anything else or is gone: it never overrides the user's later
// settings, and no file is left behind for it.
TEST_F(DnsLeakTest, KeptRecordIsDroppedOnceTheAdapterMovesOn) {
  struct Row {
    const char* what;
    std::function<void(netsim::Machine&)> meanwhile;
    const char* line;
  } rows[] = {
      {"the user set other servers",
       [](netsim::Machine& m) { m.FindByName("Wi-Fi")->dns4 = {"9.9.9.9"}; },
       "dns-leak: dropped kept DNS backup of Wi-Fi — its settings changed since"},
      {"the adapter is gone",
       [](netsim::Machine& m) {
         auto& v = m.adapters;
         for (size_t i = 0; i < v.size(); ++i) {
           if (v[i].name == "Wi-Fi") v.erase(v.begin() + static_cast<long>(i));
         }
       },
       "dns-leak: dropped kept DNS backup of Wi-Fi — the adapter is gone"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fresh();
    auto first = NewSession();
    ASSERT_TRUE(first->Apply());
    sim_->Update([](netsim::Machine& m) { m.settings["fail_if_contains"] = "name=\"Wi-Fi\" static 208.67.222.222"; });
    first->Stop();
    std::vector<AdapterDnsBackup> kept;
    ASSERT_TRUE(LoadDnsBackup(&kept));
    ASSERT_EQ(Names(kept), std::vector<std::string>{"Wi-Fi"});
    EXPECT_TRUE(kept[0].kept);
    sim_->Update([&](netsim::Machine& m) {
      m.settings.erase("fail_if_contains");
      row.meanwhile(m);
    });
    before_ = Physical(sim_->Load());

    mt::LogWatch log;
    auto second = NewSession();
    ASSERT_TRUE(second->Apply());
    EXPECT_TRUE(log.Contains(row.line));
    second->Stop();
    ExpectEverythingBack(row.what);
  }
}

// After a reboot an interface index may belong to another adapter: the
// metric goes back to the adapter the record was made for.
TEST_F(DnsLeakTest, MetricGoesBackToTheSameAdapterAfterIndexesMoved) {
  auto s = NewSession();
  ASSERT_TRUE(s->Apply());
  sim_->Update([](netsim::Machine& m) {
    std::swap(m.FindByName("Ethernet")->index, m.FindByName("Wi-Fi")->index);
  });
  s->Stop();
  ExpectEverythingBack("after the stop");
}

namespace {

// An xray.exe under this test program's folder that stays until it is ended
// (the double's version hold), as a session program of another instance of
// this program would run.
class SessionProgramUnderThisFolder {
 public:
  SessionProgramUnderThisFolder() {
    const fs::path folder = mt::ExeDir() / "session_programs";
    fs::create_directories(folder);
    fs::remove(folder / "xray.exe");
    fs::remove(folder / "version.release");
    mt::CopyFileTo(mt::FakesDir() / "xray.exe", folder / "xray.exe");
    std::wstring line = L"\"" + (folder / "xray.exe").wstring() + L"\" version";
    SetEnvironmentVariableW(L"MORVANE_FAKE_XRAY_MODE", L"version-hold");
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    started_ = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                              folder.wstring().c_str(), &si, &pi_) != FALSE;
    SetEnvironmentVariableW(L"MORVANE_FAKE_XRAY_MODE", nullptr);
  }
  ~SessionProgramUnderThisFolder() {
    if (!started_) return;
    TerminateProcess(pi_.hProcess, 0);
    WaitForSingleObject(pi_.hProcess, 5000);
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }
  bool started() const { return started_; }

 private:
  bool started_ = false;
  PROCESS_INFORMATION pi_{};
};

}  // namespace

// The recovery in the user's process, on records that name no writer (the
// owner file could not be written): with no tunnel service installed and no
// session program of this program running, nothing but a dead session of this
// program can have written them, and it puts them all back. With the service
// installed they stay the service's; while an xray.exe of this program runs
// they are left alone; either way with its reason in the log.
TEST_F(DnsLeakTest, InProcessRecoveryOfRecordsWithoutAnOwnerFile) {
  struct Row {
    const char* name;
    bool service;
    bool programRuns;
    LeftBehindRecovery outcome;
    const char* line;
  } rows[] = {
      {"no service, nothing runs", false, false, LeftBehindRecovery::kRecovered,
       "recovery: putting back the network settings of records without a recorded writer (no tunnel service, no "
       "session program running)"},
      {"the service is installed", true, false, LeftBehindRecovery::kLeftToService,
       "recovery: network records are left to the tunnel service"},
      {"a session program of this program runs", false, true, LeftBehindRecovery::kOwnerlessInUse,
       "recovery: network records without a recorded writer are left alone while an xray.exe or tun2socks.exe of "
       "this program runs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    auto s = NewSession();
    ASSERT_TRUE(s->Apply());
    sim_->Update([](netsim::Machine& m) {
      m.routes.push_back(netsim::Route{4, "203.0.113.5", 32, "192.168.1.1", 12, 1, "static"});
    });
    ASSERT_TRUE(RecordRouteOnDisk(AddedRoute{"203.0.113.5", "255.255.255.255", "192.168.1.1"}));
    // The session's process ends: its guard with it, its records without an owner file.
    s.reset();
    DnsGuard::Instance().Remove();
    DeleteFileW(GetRecordOwnerPath().c_str());
    const std::string left = netsim::Describe(sim_->Load());
    std::unique_ptr<SessionProgramUnderThisFolder> program;
    if (row.programRuns) {
      program = std::make_unique<SessionProgramUnderThisFolder>();
      ASSERT_TRUE(program->started());
    }
    mt::LogWatch log;
    EXPECT_EQ(RecoverLeftBehindState(true, row.service), row.outcome);
    EXPECT_TRUE(log.Contains(row.line));
    program.reset();
    if (row.outcome != LeftBehindRecovery::kRecovered) {
      EXPECT_EQ(netsim::Describe(sim_->Load()), left) << "records left to someone else were acted on";
      EXPECT_TRUE(FileExists(GetDnsBackupPath()));
      EXPECT_TRUE(FileExists(GetRouteRecordPath()));
      // Once nothing stands in the way, the next start puts them back.
      EXPECT_EQ(RecoverLeftBehindState(true, false), LeftBehindRecovery::kRecovered);
    }
    ExpectEverythingBack(row.name);
    EXPECT_FALSE(HasRouteTo(sim_->Load(), "203.0.113.5"));
    EXPECT_FALSE(FileExists(GetRouteRecordPath()));
    EXPECT_FALSE(FileExists(GetRecordOwnerPath()));
  }
}

// An empty backup file (cut off before its first line): it is set aside, and
// the adapters that still carry exactly the tunnel's neutral DNS and metric,
// which no readable record names, get DHCP DNS and an automatic metric back,
// as the next connect would give them. An adapter with a setting of its own
// is left alone.
TEST_F(DnsLeakTest, RecoveryOfAnEmptyRecordGivesNeutralAdaptersDhcpBack) {
  auto s = NewSession();
  ASSERT_TRUE(s->Apply());
  s.reset();
  DnsGuard::Instance().Remove();
  DeleteFileW(GetRecordOwnerPath().c_str());
  mt::WriteFileBytes(GetDnsBackupPath(), "");
  // The user has since set the Wi-Fi's DNS himself; its metric is still ours.
  sim_->Update([](netsim::Machine& m) { m.FindByName("Wi-Fi")->dns4 = {"9.9.9.9"}; });
  mt::LogWatch log;
  EXPECT_EQ(RecoverLeftBehindState(true, false), LeftBehindRecovery::kRecovered);
  EXPECT_TRUE(log.Contains("dns-leak: Ethernet still had the tunnel's neutral DNS and no readable record; it gets "
                           "DHCP DNS and an automatic metric back"));
  EXPECT_TRUE(log.Matching({"dns-leak: Wi-Fi still had"}).empty());
  const netsim::Machine after = sim_->Load();
  const netsim::Adapter* eth = after.FindByName("Ethernet");
  EXPECT_TRUE(eth->dns4.empty());
  EXPECT_EQ(eth->EffectiveDns4(), std::vector<std::string>{"192.168.1.1"});
  EXPECT_TRUE(eth->auto_metric);
  const netsim::Adapter* wifi = after.FindByName("Wi-Fi");
  EXPECT_EQ(wifi->dns4, std::vector<std::string>{"9.9.9.9"});
  EXPECT_EQ(wifi->metric, 5000u);
  EXPECT_FALSE(wifi->auto_metric);
  EXPECT_FALSE(FileExists(GetDnsBackupPath()));
  EXPECT_EQ(DnsAsideFiles().size(), 1u) << "the empty file was not set aside";
  EXPECT_FALSE(PolicyValuePresent(kSmhnrPolicyKey, kSmhnrValueName));
  EXPECT_TRUE(sim_->UnknownCommands().empty());
}

// The same recovery, where the user has since given the Wi-Fi the neutral
// DNS 127.0.0.1 himself (a local resolver) with a metric of his own: only
// the tunnel's DNS and its metric together are the tunnel's, so the Wi-Fi
// keeps both.
TEST_F(DnsLeakTest, RecoveryLeavesALocalResolverWithAMetricOfItsOwn) {
  auto s = NewSession();
  ASSERT_TRUE(s->Apply());
  s.reset();
  DnsGuard::Instance().Remove();
  DeleteFileW(GetRecordOwnerPath().c_str());
  mt::WriteFileBytes(GetDnsBackupPath(), "");
  sim_->Update([](netsim::Machine& m) {
    netsim::Adapter* wifi = m.FindByName("Wi-Fi");
    wifi->dns4 = {"127.0.0.1"};
    wifi->metric = 30;
    wifi->auto_metric = false;
  });
  mt::LogWatch log;
  EXPECT_EQ(RecoverLeftBehindState(true, false), LeftBehindRecovery::kRecovered);
  EXPECT_TRUE(log.Contains("dns-leak: Ethernet still had the tunnel's neutral DNS and no readable record"));
  EXPECT_TRUE(log.Matching({"dns-leak: Wi-Fi still had"}).empty());
  const netsim::Machine after = sim_->Load();
  const netsim::Adapter* wifi = after.FindByName("Wi-Fi");
  ASSERT_NE(wifi, nullptr);
  EXPECT_EQ(wifi->dns4, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(wifi->metric, 30u);
  EXPECT_FALSE(wifi->auto_metric);
  EXPECT_TRUE(sim_->UnknownCommands().empty());
}
