// The DNS backup file: its exact bytes, and what the reader makes of
// well-formed and damaged files.
#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <filesystem>

#include "engine/common/morvane_folder.h"
#include "engine/records/backup_store.h"
#include "engine/leak/smhnr_policy.h"
#include "engine/leak/dns_backup.h"
#include "engine/records/record_owner.h"
#include "engine/vpn/left_behind_recovery.h"
#include "engine/vpn/network_records.h"
#include "engine/net/route_record.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;
namespace fs = std::filesystem;

namespace {

AdapterDnsBackup Rec(const std::string& name, uint32_t idx, bool dhcp, std::vector<std::string> servers,
                     bool metricSaved = true, uint32_t metric = 25, bool autoMetric = true) {
  AdapterDnsBackup r;
  r.name = name;
  r.ifIndex = idx;
  r.dhcpEnabled = dhcp;
  r.servers = std::move(servers);
  r.metricSaved = metricSaved;
  r.metric = metric;
  r.useAutomaticMetric = autoMetric;
  return r;
}

std::vector<fs::path> AsideFiles() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(MorvaneDataFolder(), ec)) {
    if (e.path().filename().wstring().rfind(L"dns_restore.v1.unrestored-", 0) == 0) {
      out.push_back(e.path());
    }
  }
  return out;
}

void RemoveAsideFiles() {
  for (const auto& p : AsideFiles()) DeleteFileW(p.c_str());
}

}  // namespace

TEST(DnsBackupFormat, WritesTheDocumentedLines) {
  EXPECT_EQ(FormatDnsBackup({Rec("Wi-Fi", 12, true, {"192.168.1.1"}, true, 25, true)}),
            "v1\n1\nWi-Fi\n12\n1\n1\n25\n1\n1\n192.168.1.1\n");
  EXPECT_EQ(FormatDnsBackup({Rec("A", 1, false, {"1.1.1.1", "8.8.4.4"}, false, 0, true),
                             Rec("B", 4294967295u, true, {}, true, 4294967295u, false)}),
            "v1\n2\nA\n1\n0\n0\n0\n1\n2\n1.1.1.1\n8.8.4.4\nB\n4294967295\n1\n1\n4294967295\n0\n0\n");
}

TEST(DnsBackupFormat, RoundTripsThroughTheParser) {
  std::vector<AdapterDnsBackup> list = {
      Rec("Ethernet", 7, true, {"192.168.1.1"}, true, 25, true),
      Rec("Wi-Fi (5 GHz) #2", 12, false, {"1.1.1.1", "9.9.9.9", "8.8.8.8"}, true, 40, false),
      Rec("Local Area Connection+_.", 3, false, {}, false, 0, true)};
  DnsBackupParse p = ParseDnsBackup(FormatDnsBackup(list));
  EXPECT_TRUE(p.versionOk);
  EXPECT_FALSE(p.damaged);
  EXPECT_EQ(p.records, list);
}

// The adapter's identity and the kept flag ride on the server-count line,
// where readers of the first v1 files never look.
TEST(DnsBackupFormat, IdentityFieldsAfterTheServerCount) {
  AdapterDnsBackup r = Rec("Wi-Fi", 12, true, {"192.168.1.1"}, true, 25, true);
  r.guid = "{6A000001-1D2E-4F30-8A41-0000000000AB}";
  r.luid = 1688849860263936ull;
  r.kept = true;
  const std::string bytes = FormatDnsBackup({r, Rec("B", 3, false, {})});
  EXPECT_EQ(bytes,
            "v1\n2\nWi-Fi\n12\n1\n1\n25\n1\n1 guid={6A000001-1D2E-4F30-8A41-0000000000AB} "
            "luid=1688849860263936 kept=1\n192.168.1.1\nB\n3\n0\n1\n25\n1\n0\n");
  DnsBackupParse p = ParseDnsBackup(bytes);
  EXPECT_FALSE(p.damaged);
  EXPECT_EQ(p.records, (std::vector<AdapterDnsBackup>{r, Rec("B", 3, false, {})}));

  // How the first readers take the line: the count, and the rest passed over.
  AdapterDnsBackup plain = r;
  plain.guid.clear();
  plain.luid = 0;
  plain.kept = false;
  EXPECT_EQ(ParseDnsBackup("v1\n1\nWi-Fi\n12\n1\n1\n25\n1\n1 later=fields we do not know\n192.168.1.1\n").records,
            std::vector<AdapterDnsBackup>{plain});

  struct Case {
    const char* what;
    const char* countLine;
  } bad[] = {
      {"a GUID without braces", "1 guid=6A000001-1D2E-4F30-8A41-0000000000AB"},
      {"a GUID too short", "1 guid={6A000001-1D2E-4F30-8A41-0000000000A}"},
      {"a LUID with a sign", "1 luid=-5"},
      {"a LUID past 64 bits", "1 luid=18446744073709551616"},
      {"a kept flag of 2", "1 kept=2"},
  };
  for (const Case& c : bad) {
    DnsBackupParse q =
        ParseDnsBackup(std::string("v1\n1\nWi-Fi\n12\n1\n1\n25\n1\n") + c.countLine + "\n192.168.1.1\n");
    EXPECT_TRUE(q.damaged) << c.what;
    ASSERT_EQ(q.records.size(), 1u) << c.what;
    EXPECT_FALSE(q.whole[0]) << c.what;
    EXPECT_TRUE(q.records[0].guid.empty()) << c.what;
    EXPECT_EQ(q.records[0].luid, 0u) << c.what;
  }
}

// Hand-set IPv6 servers ride on the same line as a "dns6=" field: the first
// readers pass over it, and a record without it (DHCP, or a file of theirs)
// reads with no IPv6 servers, which goes back to DHCP.
TEST(DnsBackupFormat, Ipv6ServersAfterTheServerCount) {
  AdapterDnsBackup r = Rec("Wi-Fi", 17, false, {"208.67.222.222", "208.67.220.220"}, true, 40, false);
  r.guid = "{6A000001-1D2E-4F30-8A41-0000000000AB}";
  r.servers6 = {"2620:119:35::35", "2620:119:53::53"};
  const std::string bytes = FormatDnsBackup({r, Rec("Ethernet", 12, true, {"192.168.1.1"})});
  EXPECT_EQ(bytes,
            "v1\n2\nWi-Fi\n17\n0\n1\n40\n0\n2 guid={6A000001-1D2E-4F30-8A41-0000000000AB} "
            "dns6=2620:119:35::35,2620:119:53::53\n208.67.222.222\n208.67.220.220\n"
            "Ethernet\n12\n1\n1\n25\n1\n1\n192.168.1.1\n");
  DnsBackupParse p = ParseDnsBackup(bytes);
  EXPECT_FALSE(p.damaged);
  EXPECT_EQ(p.records, (std::vector<AdapterDnsBackup>{r, Rec("Ethernet", 12, true, {"192.168.1.1"})}));

  // A file of the first writers: the same record without IPv6 servers.
  DnsBackupParse old = ParseDnsBackup("v1\n1\nWi-Fi\n17\n0\n1\n40\n0\n1\n208.67.222.222\n");
  ASSERT_EQ(old.records.size(), 1u);
  EXPECT_TRUE(old.records[0].servers6.empty());
  EXPECT_FALSE(old.damaged);

  struct Case {
    const char* what;
    const char* field;
    std::vector<std::string> kept;
  } bad[] = {
      {"a server not in canonical form", "dns6=2620:0119:35::35,2620:119:53::53", {"2620:119:53::53"}},
      {"a server with a zone", "dns6=fe80::1%12", {}},
      {"a command after a server", "dns6=2620:119:35::35&calc", {}},
      {"an empty entry", "dns6=2620:119:35::35,", {"2620:119:35::35"}},
      {"an IPv4 address", "dns6=1.2.3.4", {}},
      {"ten servers", "dns6=1::1,1::2,1::3,1::4,1::5,1::6,1::7,1::8,1::9,1::a",
       {"1::1", "1::2", "1::3", "1::4", "1::5", "1::6", "1::7", "1::8"}},
  };
  for (const Case& c : bad) {
    DnsBackupParse q = ParseDnsBackup(std::string("v1\n1\nWi-Fi\n17\n0\n1\n40\n0\n0 ") + c.field + "\n");
    EXPECT_TRUE(q.damaged) << c.what;
    ASSERT_EQ(q.records.size(), 1u) << c.what;
    EXPECT_FALSE(q.whole[0]) << c.what;
    EXPECT_EQ(q.records[0].servers6, c.kept) << c.what;
  }
}

// A file holds one record per adapter of a machine, not tens of thousands.
TEST(DnsBackupFormat, RecordCountIsBounded) {
  std::string bytes = "v1\n20000\n";
  for (int i = 0; i < 20000; ++i) bytes += "A" + std::to_string(i) + "\n1\n1\n0\n0\n1\n0\n";
  DnsBackupParse p = ParseDnsBackup(bytes);
  EXPECT_EQ(p.records.size(), kMaxDnsBackupRecords);
  EXPECT_TRUE(p.damaged);

  std::vector<AdapterDnsBackup> tooMany(kMaxDnsBackupRecords + 1, Rec("A", 1, true, {}));
  RemoveDnsBackupFile();
  EXPECT_FALSE(SaveDnsBackup(tooMany));
  EXPECT_FALSE(DnsBackupFileExists());
}

TEST(DnsBackupFormat, AdapterNameRule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"Ethernet", true},        {"Wi-Fi (2) #3", true}, {"a+b_c.d", true},
      {std::string(256, 'x'), true},
      {"", false},               {std::string(257, 'x'), false},
      {"Eth*", false},           {"Ethernet\"", false},  {"Eth%PATH%", false},
      {"Ethernet\r", false},     {"Ethernet&calc", false},
      {"R\xC3\xA9seau", false},  // a localised name with an accented letter
  };
  for (const Case& c : cases) EXPECT_EQ(IsRestorableAdapterName(c.name), c.ok) << c.name;
}

// What the reader keeps of well-formed and damaged files.
TEST(DnsBackupFormat, ReaderTable) {
  const std::string good = "v1\n1\nWi-Fi\n12\n1\n1\n25\n1\n1\n192.168.1.1\n";
  std::string tenServers = "v1\n2\nA\n1\n0\n0\n0\n1\n10\n";
  for (int i = 1; i <= 10; ++i) tenServers += "10.0.0." + std::to_string(i) + "\n";
  tenServers += "B\n2\n1\n0\n0\n1\n0\n";

  struct Case {
    const char* what;
    std::string bytes;
    bool versionOk;
    std::vector<AdapterDnsBackup> records;
    bool damaged;
  } cases[] = {
      {"the documented example", good, true, {Rec("Wi-Fi", 12, true, {"192.168.1.1"})}, false},
      {"CRLF line ends", "v1\r\n1\r\nWi-Fi\r\n12\r\n1\r\n1\r\n25\r\n1\r\n1\r\n192.168.1.1\r\n", false,
       {}, false},
      {"wrong version", "v2\n1\nWi-Fi\n12\n1\n1\n25\n1\n1\n192.168.1.1\n", false, {}, false},
      {"empty file", "", false, {}, false},
      {"truncated inside the numbers", "v1\n1\nWi-Fi\n12\n1\n", true,
       {Rec("Wi-Fi", 12, true, {}, false, 0, true)}, true},
      {"truncated inside the servers", "v1\n1\nWi-Fi\n12\n0\n1\n25\n1\n3\n1.1.1.1\n", true,
       {Rec("Wi-Fi", 12, false, {"1.1.1.1"})}, true},
      {"huge record count", "v1\n18446744073709551615\nWi-Fi\n12\n1\n1\n25\n1\n1\n192.168.1.1\n", true,
       {Rec("Wi-Fi", 12, true, {"192.168.1.1"})}, true},
      {"record count past 64 bits", "v1\n99999999999999999999\nWi-Fi\n", true, {}, true},
      {"huge server count", "v1\n1\nWi-Fi\n12\n0\n1\n25\n1\n18446744073709551615\n1.1.1.1\n", true,
       {Rec("Wi-Fi", 12, false, {"1.1.1.1"})}, true},
      {"a number that does not read stops the reader",
       "v1\n2\nWi-Fi\n12\nx\n1\n25\n1\n1\n192.168.1.1\nB\n1\n0\n0\n0\n1\n0\n", true,
       {Rec("Wi-Fi", 12, false, {}, false, 0, true)}, true},
      {"ten servers: eight considered, all consumed", tenServers, true,
       {Rec("A", 1, false, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6",
                            "10.0.0.7", "10.0.0.8"}, false, 0, true),
        Rec("B", 2, true, {}, false, 0, true)},
       true},
      {"names outside the allowed set are dropped, the rest load",
       "v1\n3\nEth*\n1\n1\n0\n0\n1\n0\nR\xC3\xA9seau\n2\n1\n0\n0\n1\n0\nOK\n3\n1\n0\n0\n1\n0\n", true,
       {Rec("OK", 3, true, {}, false, 0, true)}, true},
      {"non-dotted servers are not kept",
       "v1\n1\nA\n1\n0\n0\n0\n1\n4\n300.1.1.1\n1.2.3\n::1\n8.8.4.4\n", true,
       {Rec("A", 1, false, {"8.8.4.4"}, false, 0, true)}, true},
      {"count larger than the records present", "v1\n3\nA\n1\n0\n0\n0\n1\n0\n", true,
       {Rec("A", 1, false, {}, false, 0, true)}, true},
  };
  for (const Case& c : cases) {
    DnsBackupParse p = ParseDnsBackup(c.bytes);
    EXPECT_EQ(p.versionOk, c.versionOk) << c.what;
    EXPECT_EQ(p.records, c.records) << c.what;
    if (c.versionOk) {
      EXPECT_EQ(p.damaged, c.damaged) << c.what;
    }
  }
}

class DnsBackupFile : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveDnsBackupFile();
    RemoveAsideFiles();
  }
  void TearDown() override {
    RemoveDnsBackupFile();
    RemoveAsideFiles();
  }
};

TEST_F(DnsBackupFile, LivesInTheMorvaneFolder) {
  EXPECT_EQ(fs::path(GetDnsBackupPath()), fs::path(L"C:\\ProgramData\\Morvane\\dns_restore.v1"));
}

TEST_F(DnsBackupFile, SaveLoadAndRemove) {
  mt::LogWatch log;
  std::vector<AdapterDnsBackup> list = {Rec("Ethernet", 7, true, {"192.168.1.1"}),
                                        Rec("Wi-Fi", 12, false, {})};
  ASSERT_TRUE(SaveDnsBackup(list));
  EXPECT_EQ(mt::ReadFileBytes(GetDnsBackupPath()), FormatDnsBackup(list));
  EXPECT_TRUE(log.Contains("dns-leak: persisted 2 adapter DNS backup(s) to disk"));

  std::vector<AdapterDnsBackup> loaded;
  bool complete = false;
  EXPECT_TRUE(LoadDnsBackup(&loaded, &complete));
  EXPECT_TRUE(complete);
  EXPECT_EQ(loaded, list);

  // No temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(MorvaneDataFolder())) {
    EXPECT_EQ(e.path().filename().wstring().find(L"dns_restore.v1.tmp"), std::wstring::npos);
  }

  EXPECT_TRUE(SaveDnsBackup({}));
  EXPECT_FALSE(DnsBackupFileExists());
  EXPECT_FALSE(LoadDnsBackup(&loaded));
  EXPECT_TRUE(loaded.empty());
}

TEST_F(DnsBackupFile, ReaderLogsWhatItRefuses) {
  mt::LogWatch log;
  std::vector<AdapterDnsBackup> loaded;
  mt::WriteFileBytes(GetDnsBackupPath(), "v1\r\n0\r\n");
  bool complete = true;
  EXPECT_FALSE(LoadDnsBackup(&loaded, &complete));
  EXPECT_FALSE(complete);
  EXPECT_TRUE(log.Contains("dns-leak: unknown DNS backup version"));

  mt::WriteFileBytes(GetDnsBackupPath(), "v1\n2\nEth*\n1\n1\n0\n0\n1\n0\nOK\n3\n1\n0\n0\n1\n0\n");
  EXPECT_TRUE(LoadDnsBackup(&loaded, &complete));
  EXPECT_FALSE(complete);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].name, "OK");
  EXPECT_TRUE(log.Contains("dns-leak: rejected unsafe adapter name from DNS backup"));
}

TEST_F(DnsBackupFile, SettingAsideKeepsTheBytes) {
  const std::string damaged = "v1\n1\nWi-Fi\n12\n1";
  mt::WriteFileBytes(GetDnsBackupPath(), damaged);
  CopyDnsBackupFileAside();
  EXPECT_TRUE(DnsBackupFileExists());
  SetDnsBackupFileAside();
  EXPECT_FALSE(DnsBackupFileExists());
  std::vector<fs::path> aside = AsideFiles();
  ASSERT_EQ(aside.size(), 2u);
  for (const auto& p : aside) EXPECT_EQ(mt::ReadFileBytes(p), damaged);
}

// A file planted under the temporary name, held open by its planter, never
// becomes the backup: the planter's handle cannot change what is restored.
TEST_F(DnsBackupFile, PlantedTemporaryFileIsNotUsed) {
  ASSERT_TRUE(EnsureBackupFolder());
  const std::vector<fs::path> names = {
      MorvaneDataFolder() / (L"dns_restore.v1.tmp" + std::to_wstring(GetCurrentProcessId())),
      MorvaneDataFolder() / L"dns_restore.v1.tmp"};
  struct Planted {
    std::vector<HANDLE> handles;
    const std::vector<fs::path>& paths;
    ~Planted() {
      for (HANDLE h : handles) CloseHandle(h);
      for (const fs::path& p : paths) DeleteFileW(p.c_str());
    }
  } planted{{}, names};
  for (const fs::path& p : names) {
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    planted.handles.push_back(h);
  }
  std::vector<AdapterDnsBackup> list = {Rec("Ethernet", 7, true, {"192.168.1.1"})};
  ASSERT_TRUE(SaveDnsBackup(list));
  for (HANDLE h : planted.handles) {
    const char evil[] = "v1\n1\nEthernet\n7\n0\n0\n0\n1\n1\n203.0.113.66\n";
    DWORD written = 0;
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    WriteFile(h, evil, sizeof(evil) - 1, &written, nullptr);
  }
  EXPECT_EQ(mt::ReadFileBytes(GetDnsBackupPath()), FormatDnsBackup(list));
  for (const auto& e : fs::directory_iterator(MorvaneDataFolder())) {
    EXPECT_EQ(e.path().filename().wstring().find(L"dns_restore.v1.tmp-"), std::wstring::npos);
  }
}

namespace {

// Wine keeps no owners: this stands for files that another account created
// in a folder the Administrators own.
bool FilesOfAnotherUser(HANDLE h, morvane::OwnerSid* owner) {
  BY_HANDLE_FILE_INFORMATION info{};
  bool folder = GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  PSID p = nullptr;
  if (!ConvertStringSidToSidA(folder ? "S-1-5-32-544" : "S-1-5-21-1004336348-1177238915-682003330-1002", &p)) {
    return false;
  }
  CopySid(sizeof(owner->bytes), owner->get(), p);
  LocalFree(p);
  return true;
}

struct ForeignOwner {
  ForeignOwner() : saved(&morvane::FileOwnerApiTable()) {
    morvane::SetFileOwnerApiForTesting(&table);
  }
  ~ForeignOwner() { morvane::SetFileOwnerApiForTesting(saved); }
  const morvane::FileOwnerApi* saved;
  morvane::FileOwnerApi table{FilesOfAnotherUser, [](HANDLE, PSID) { return false; }};
};

}  // namespace

// A well-formed file that another account owns is not restored from.
TEST_F(DnsBackupFile, FileOfAnotherOwnerIsRefused) {
  ASSERT_TRUE(SaveDnsBackup({Rec("Ethernet", 7, true, {"192.168.1.1"})}));
  ASSERT_TRUE(EnsureBackupFolder());
  mt::WriteFileBytes(SmhnrBackupPath(), "v1\n1\n0\n1\n7\n");
  std::vector<AdapterDnsBackup> loaded;
  {
    ForeignOwner foreign;
    ASSERT_TRUE(BackupFolderTrusted());  // the folder passes: the file alone is refused
    mt::LogWatch log;
    bool complete = true;
    EXPECT_FALSE(LoadDnsBackup(&loaded, &complete));
    EXPECT_FALSE(complete);
    EXPECT_TRUE(loaded.empty());
    EXPECT_TRUE(log.Contains("dns-leak: WARNING DNS backup owned by another account; ignored"));
    SmhnrBackup b;
    EXPECT_FALSE(ReadSmhnrBackupFile(&b));
    EXPECT_TRUE(log.Contains("dns-guard: WARNING SMHNR backup owned by another account; ignored"));
  }
  EXPECT_TRUE(LoadDnsBackup(&loaded));
  SmhnrBackup b;
  EXPECT_TRUE(ReadSmhnrBackupFile(&b));
  DeleteSmhnrBackupFile();
}

// The user's process's recovery: records of a live writer are never touched,
// with the service installed everything is the service's, and records
// without a writer are taken only while no session program of this program
// runs; changing anything needs elevation.
TEST(RecordOwner, WhatTheInProcessRecoveryDoes) {
  using O = RecordOwnerState;
  using R = LeftBehindRecovery;
  struct Case {
    O owner;
    bool records, elevated, service, programs;
    R outcome;
  } cases[] = {
      {O::kNone, true, true, false, false, R::kRecovered},  // only a dead session of ours can have written them
      {O::kNone, true, true, false, true, R::kOwnerlessInUse},
      {O::kNone, true, true, true, false, R::kLeftToService},
      {O::kNone, true, false, false, false, R::kNotElevated},
      {O::kNone, false, true, false, true, R::kNothing},
      {O::kDead, true, true, false, true, R::kRecovered},  // a writer on record: programs do not matter
      {O::kDead, false, true, false, false, R::kRecovered},  // nothing recorded, the tunnel's leftovers still go
      {O::kDead, true, false, false, false, R::kNotElevated},
      {O::kDead, true, true, true, false, R::kLeftToService},
      {O::kSelf, true, true, false, false, R::kRecovered},
      {O::kAlive, true, true, false, false, R::kOwnerAlive},
      {O::kAlive, true, true, true, false, R::kOwnerAlive},
  };
  for (const Case& c : cases) {
    LeftBehindFacts f;
    f.owner = c.owner;
    f.records = c.records;
    f.elevated = c.elevated;
    f.serviceInstalled = c.service;
    f.sessionProgramsRun = c.programs;
    EXPECT_EQ(DecideLeftBehindRecovery(f), c.outcome)
        << static_cast<int>(c.owner) << " records=" << c.records << " elevated=" << c.elevated
        << " service=" << c.service << " programs=" << c.programs;
  }
}

// Every record a session writes names this process as its writer first.
TEST(RecordOwner, WritersNameThemselves) {
  ASSERT_TRUE(EnsureBackupFolder());
  DeleteFileW(GetRecordOwnerPath().c_str());
  EXPECT_EQ(CurrentRecordOwner(), RecordOwnerState::kNone);
  AdapterDnsBackup r;
  r.name = "Wi-Fi";
  r.ifIndex = 17;
  ASSERT_TRUE(SaveDnsBackup({r}));
  DWORD pid = 0;
  EXPECT_EQ(CurrentRecordOwner(&pid), RecordOwnerState::kSelf);
  EXPECT_EQ(pid, GetCurrentProcessId());
  EXPECT_FALSE(RecordsHeldByAnotherLiveProcess());
  // The owner stays while a record is left, and goes with the last one.
  ForgetRecordOwnerWhenNoRecords();
  EXPECT_TRUE(fs::exists(GetRecordOwnerPath()));
  RemoveDnsBackupFile();
  DeleteSmhnrBackupFile();
  DeleteFileW(GetRouteRecordPath().c_str());
  ForgetRecordOwnerWhenNoRecords();
  EXPECT_FALSE(fs::exists(GetRecordOwnerPath()));
}
