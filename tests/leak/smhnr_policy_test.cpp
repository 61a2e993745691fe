// The DNS-client policy switch: both values are 1 during a session and come
// back exactly as they were afterwards, from memory or from the file.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <cstring>
#include <optional>

#include "engine/records/backup_store.h"
#include "engine/leak/smhnr_policy.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;
namespace fs = std::filesystem;

namespace {

// What a value holds: nothing, a DWORD, or (for the odd case) a string.
struct ValueState {
  bool present = false;
  DWORD type = REG_DWORD;
  DWORD dword = 0;
  bool operator==(const ValueState& o) const {
    return present == o.present && (!present || (type == o.type && dword == o.dword));
  }
};

ValueState Absent() { return {}; }
ValueState Dword(DWORD v) { return {true, REG_DWORD, v}; }
ValueState Text() { return {true, REG_SZ, 0}; }

ValueState ReadValue(const wchar_t* key, const wchar_t* name) {
  HKEY k = nullptr;
  ValueState s;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return s;
  BYTE buf[64] = {};
  DWORD size = sizeof(buf);
  DWORD type = 0;
  if (RegQueryValueExW(k, name, nullptr, &type, buf, &size) == ERROR_SUCCESS) {
    s.present = true;
    s.type = type;
    if (type == REG_DWORD) std::memcpy(&s.dword, buf, sizeof(DWORD));
  }
  RegCloseKey(k);
  return s;
}

void WriteValue(const wchar_t* key, const wchar_t* name, const ValueState& s) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  if (!s.present) {
    RegDeleteValueW(k, name);
  } else if (s.type == REG_DWORD) {
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&s.dword), sizeof(DWORD));
  } else {
    const wchar_t text[] = L"1";
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text));
  }
  RegCloseKey(k);
}

struct Policy {
  ValueState smhnr, parallel;
};

Policy ReadPolicy() {
  return {ReadValue(kSmhnrPolicyKey, kSmhnrValueName),
          ReadValue(kParallelDnsKey, kParallelDnsValueName)};
}

void WritePolicy(const Policy& p) {
  WriteValue(kSmhnrPolicyKey, kSmhnrValueName, p.smhnr);
  WriteValue(kParallelDnsKey, kParallelDnsValueName, p.parallel);
}

bool FileExists(const std::wstring& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

void RemoveAsideFiles() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(MorvaneDataFolder(), ec)) {
    if (e.path().filename().wstring().rfind(L"smhnr_restore.v1.unrestored-", 0) == 0) {
      DeleteFileW(e.path().c_str());
    }
  }
}

class SmhnrPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ReadPolicy();
    RestoreSmhnrPolicy();  // no capture left over from another test
    DeleteSmhnrBackupFile();
    RemoveAsideFiles();
  }
  void TearDown() override {
    RestoreSmhnrPolicy();
    DeleteSmhnrBackupFile();
    RemoveAsideFiles();
    WritePolicy(saved_);
  }
  Policy saved_;
};

struct Case {
  const char* what;
  Policy before;
  const char* fileBytes;  // the capture as written to the file
};

const Case kCases[] = {
    {"both absent", {Absent(), Absent()}, "v1\n0\n0\n0\n0\n"},
    {"both present with their own values", {Dword(0), Dword(7)}, "v1\n1\n0\n1\n7\n"},
    {"only the first", {Dword(0), Absent()}, "v1\n1\n0\n0\n0\n"},
    {"only the second", {Absent(), Dword(1)}, "v1\n0\n0\n1\n1\n"},
    {"a string value counts as absent", {Text(), Dword(2)}, "v1\n0\n0\n1\n2\n"},
};

}  // namespace

TEST_F(SmhnrPolicy, SessionThenRestoreFromMemory) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    WritePolicy(c.before);
    mt::LogWatch log;
    DisableSmhnrForSession();
    Policy during = ReadPolicy();
    EXPECT_EQ(during.smhnr, Dword(1));
    EXPECT_EQ(during.parallel, Dword(1));
    EXPECT_EQ(mt::ReadFileBytes(SmhnrBackupPath()), c.fileBytes);
    EXPECT_TRUE(log.Contains("dns-guard: SMHNR / parallel DNS disabled for tunnel session"));

    RestoreSmhnrPolicy();
    Policy after = ReadPolicy();
    EXPECT_EQ(after.smhnr, c.before.smhnr.type == REG_SZ ? Absent() : c.before.smhnr);
    EXPECT_EQ(after.parallel, c.before.parallel);
    EXPECT_FALSE(FileExists(SmhnrBackupPath()));
    EXPECT_TRUE(log.Contains("dns-guard: SMHNR policy restored"));
  }
}

TEST_F(SmhnrPolicy, CrashedSessionIsRestoredFromTheFile) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    WritePolicy(c.before);
    mt::ProcessResult r =
        mt::RunProcess(L"\"" + (mt::ExeDir().parent_path() / L"leak_helper" / L"leak_helper.exe").wstring() + L"\" smhnr-disable");
    ASSERT_TRUE(r.started);
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(ReadPolicy().smhnr, Dword(1));
    EXPECT_EQ(mt::ReadFileBytes(SmhnrBackupPath()), c.fileBytes);

    mt::LogWatch log;
    RestoreSmhnrPolicy();
    Policy after = ReadPolicy();
    EXPECT_EQ(after.smhnr, c.before.smhnr.type == REG_SZ ? Absent() : c.before.smhnr);
    EXPECT_EQ(after.parallel, c.before.parallel);
    EXPECT_FALSE(FileExists(SmhnrBackupPath()));
    EXPECT_TRUE(log.Contains("dns-guard: SMHNR policy restored from disk backup"));
  }
}

TEST_F(SmhnrPolicy, NoCaptureAndNoFileChangesNothing) {
  WritePolicy({Dword(1), Absent()});
  mt::LogWatch log;
  RestoreSmhnrPolicy();
  Policy after = ReadPolicy();
  EXPECT_EQ(after.smhnr, Dword(1));
  EXPECT_EQ(after.parallel, Absent());
  EXPECT_FALSE(log.Contains("dns-guard: SMHNR policy restored"));
}

TEST_F(SmhnrPolicy, ReaderTable) {
  struct R {
    const char* bytes;
    bool ok;
    SmhnrBackup want;
  } rows[] = {
      {"v1\n1\n0\n1\n7\n", true, {true, true, 0, true, 7}},
      {"v1\n0\n0\n0\n0\n", true, {true, false, 0, false, 0}},
      {"v1\r\n1\r\n0\r\n1\r\n7\r\n", false, {}},
      {"v2\n1\n0\n1\n7\n", false, {}},
      {"", false, {}},
      {"v1\n1\n4294967295\n", true, {true, true, 4294967295u, false, 0}},
      {"v1\n1\nx\n1\n7\n", true, {true, true, 0, false, 0}},
  };
  for (const R& r : rows) {
    SmhnrBackup got;
    EXPECT_EQ(ParseSmhnrBackup(r.bytes, &got), r.ok) << r.bytes;
    if (r.ok) {
      EXPECT_EQ(got, r.want) << r.bytes;
    }
  }
}

// A file that the restore could not use is the only record of the user's
// values: the next capture keeps it aside instead of overwriting it.
TEST_F(SmhnrPolicy, DamagedFileIsKeptAsideNotOverwritten) {
  ASSERT_TRUE(EnsureBackupFolder());
  mt::WriteFileBytes(SmhnrBackupPath(), "v1\r\n1\r\n0\r\n1\r\n7\r\n");
  WritePolicy({Dword(1), Dword(1)});
  RestoreSmhnrPolicy();  // ignores it, leaves it in place
  EXPECT_TRUE(FileExists(SmhnrBackupPath()));
  DisableSmhnrForSession();
  EXPECT_EQ(mt::ReadFileBytes(SmhnrBackupPath()), "v1\n1\n1\n1\n1\n");
  bool found = false;
  for (const auto& e : fs::directory_iterator(MorvaneDataFolder())) {
    if (e.path().filename().wstring().rfind(L"smhnr_restore.v1.unrestored-", 0) == 0) {
      EXPECT_EQ(mt::ReadFileBytes(e.path()), "v1\r\n1\r\n0\r\n1\r\n7\r\n");
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

// The earlier values reach the disk before either value changes; where the
// file cannot be written (an antivirus holds it), nothing changes at all.
TEST_F(SmhnrPolicy, UnwritableFileLeavesThePolicyAlone) {
  ASSERT_TRUE(EnsureBackupFolder());
  WritePolicy({Dword(0), Absent()});
  HANDLE held = CreateFileW(SmhnrBackupPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                            nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  mt::LogWatch log;
  DisableSmhnrForSession();
  Policy during = ReadPolicy();
  EXPECT_EQ(during.smhnr, Dword(0));
  EXPECT_EQ(during.parallel, Absent());
  EXPECT_TRUE(
      log.Contains("dns-guard: WARNING SMHNR backup could not be written; DNS-client policy left unchanged"));
  EXPECT_FALSE(log.Contains("dns-guard: SMHNR / parallel DNS disabled for tunnel session"));
  RestoreSmhnrPolicy();
  CloseHandle(held);
  Policy after = ReadPolicy();
  EXPECT_EQ(after.smhnr, Dword(0));
  EXPECT_EQ(after.parallel, Absent());
}
