// The DNS backup file: its exact bytes, and what the reader makes of
// well-formed and damaged files.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "engine/leak/backup_store.h"
#include "engine/leak/dns_backup.h"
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
