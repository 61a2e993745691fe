// The protected temporary folder and its files.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <set>

#include "engine/common/secure_temp_file.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;
using morvane::SecureTempFile;

namespace {

std::string FolderSddl(const std::filesystem::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return {};
  }
  wchar_t* text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                       DACL_SECURITY_INFORMATION, &text, nullptr);
  std::string out = text ? mt::Narrow(text) : "";
  LocalFree(text);
  LocalFree(sd);
  return out;
}

// Whether this platform keeps the DACL a folder was created with (Wine
// derives folder DACLs from the Unix mode bits instead).
bool PlatformKeepsFolderDacls() {
  std::filesystem::path probe = mt::PrivateTempDir() / L"dacl_probe";
  std::error_code ec;
  std::filesystem::remove(probe, ec);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)", SDDL_REVISION_1, &sd,
                                                       nullptr);
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  CreateDirectoryW(probe.c_str(), &sa);
  LocalFree(sd);
  return FolderSddl(probe) == "D:P(A;OICI;FA;;;SY)";
}

void ExpectProtected(const std::filesystem::path& dir) {
  if (!PlatformKeepsFolderDacls()) return;
  std::string sddl = FolderSddl(dir);
  EXPECT_EQ(sddl.compare(0, 3, "D:P"), 0) << sddl;
  EXPECT_NE(sddl.find(";;;SY)"), std::string::npos) << sddl;
  EXPECT_NE(sddl.find(";;;BA)"), std::string::npos) << sddl;
  EXPECT_EQ(sddl.find(";;;WD)"), std::string::npos) << sddl;
  EXPECT_EQ(sddl.find(";;;BU)"), std::string::npos) << sddl;
}

TEST(SecureTemp, FilesAreNewUniqueAndRemoved) {
  const std::wstring sub = L"sec_unique";
  std::vector<SecureTempFile> files(5);
  std::set<std::filesystem::path> paths;
  for (auto& f : files) {
    std::string error;
    ASSERT_TRUE(f.Create(sub, "xray_config_", ".json", "{\"secret\": 1}", &error)) << error;
    paths.insert(f.path());
    EXPECT_EQ(f.path().parent_path(), mt::PrivateTempDir() / sub);
    EXPECT_EQ(mt::ReadFileBytes(f.path()), "{\"secret\": 1}");
  }
  EXPECT_EQ(paths.size(), files.size());  // same millisecond, still one file each
  ExpectProtected(mt::PrivateTempDir() / sub);
  for (auto& f : files) {
    std::filesystem::path p = f.path();
    EXPECT_TRUE(f.Remove());
    EXPECT_FALSE(std::filesystem::exists(p));
    EXPECT_TRUE(f.Remove());  // again: harmless
  }
}

TEST(SecureTemp, SweepTakesLeftoversButNotLiveFiles) {
  const std::wstring sub = L"sec_sweep";
  SecureTempFile live;
  std::string error;
  ASSERT_TRUE(live.Create(sub, "xray_config_", ".json", "live", &error)) << error;
  std::filesystem::path dir = live.path().parent_path();
  mt::WriteFileBytes(dir / L"xray_config_123.json", "left from a crash");
  mt::WriteFileBytes(dir / L"xray_config_456.json", "left from a crash");
  mt::WriteFileBytes(dir / L"notes.txt", "not ours");
  EXPECT_EQ(morvane::SweepTempLeftovers(sub, "xray_config_", ".json"), 2);
  EXPECT_TRUE(std::filesystem::exists(live.path()));
  EXPECT_EQ(mt::ReadFileBytes(live.path()), "live");
  EXPECT_FALSE(std::filesystem::exists(dir / L"xray_config_123.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / L"notes.txt"));
  // A reader and a rewriter of the live file are not locked out.
  mt::WriteFileBytes(live.path(), "rewritten");
  EXPECT_EQ(mt::ReadFileBytes(live.path()), "rewritten");
}

TEST(SecureTemp, PreCreatedFolderIsProtectedAgain) {
  const std::wstring sub = L"sec_precreated";
  std::filesystem::path dir = mt::PrivateTempDir() / sub;
  std::filesystem::remove_all(dir);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), &sa));
  LocalFree(sd);
  SecureTempFile f;
  std::string error;
  ASSERT_TRUE(f.Create(sub, "xray_config_", ".json", "x", &error)) << error;
  ExpectProtected(dir);
}

// A link in the subfolder's place is not followed: the files go to a new
// folder of ours and nothing lands where the link points.
TEST(SecureTemp, ReparsePointFolderIsLeftAlone) {
  const std::wstring sub = L"sec_link";
  std::filesystem::path target = mt::PrivateTempDir() / L"sec_link_target";
  std::filesystem::create_directories(target);
  std::filesystem::path link = mt::PrivateTempDir() / sub;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "no directory links here: " << GetLastError();
  }
  DWORD attrs = GetFileAttributesW(link.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    GTEST_SKIP() << "the link does not show as a reparse point here";
  }
  SecureTempFile f;
  std::string error;
  ASSERT_TRUE(f.Create(sub, "xray_config_", ".json", "secret", &error)) << error;
  EXPECT_NE(f.path().parent_path(), link);
  EXPECT_TRUE(std::filesystem::is_empty(target));
}

TEST(SecureTemp, WhoseFolderIsUsed) {
  const std::string me = "S-1-5-21-1-2-3-1000";
  const unsigned long dir = FILE_ATTRIBUTE_DIRECTORY;
  struct Case {
    const char* owner;
    unsigned long attributes;
    bool ours;
  } cases[] = {
      {"S-1-5-18", dir, true},                // SYSTEM
      {"S-1-5-32-544", dir, true},            // Administrators
      {"S-1-5-21-1-2-3-1000", dir, true},     // the account itself
      {"S-1-5-21-1-2-3-1001", dir, false},    // another user
      {"S-1-5-32-545", dir, false},           // Users
      {"", dir, false},                       // owner unknown
      {"S-1-5-18", dir | FILE_ATTRIBUTE_REPARSE_POINT, false},
      {"S-1-5-18", FILE_ATTRIBUTE_NORMAL, false},  // a file, not a folder
  };
  for (const Case& c : cases) {
    EXPECT_EQ(morvane::TempFolderIsOurs(c.owner, me, c.attributes), c.ours)
        << c.owner << " " << c.attributes;
  }
  EXPECT_FALSE(morvane::TempFolderIsOurs("", "", dir));
}

// Wine reports every owner as the current account: the query is replaced so
// that the pre-made folder looks like another user's, as it would on Windows
// (and every other folder like SYSTEM's).
std::string AnotherUsersFolder(void* folder) {
  wchar_t buf[2048] = {};
  DWORD n = GetFinalPathNameByHandleW(folder, buf, 2048, 0);
  std::wstring path(buf, n < 2048 ? n : 0);
  const std::wstring theirs = L"\\sec_foreign";
  bool isTheirs = path.size() >= theirs.size() &&
                  path.compare(path.size() - theirs.size(), theirs.size(), theirs) == 0;
  return isTheirs ? "S-1-5-21-1-2-3-1001" : "S-1-5-18";
}

// A standard user made the subfolder first (and put a file of the pattern in
// it): proxy mode must still start, in a new folder of ours, and neither the
// folder nor its file is touched, by the files or by a sweep.
TEST(SecureTemp, FolderOfAnotherAccountIsReplacedNotUsed) {
  const std::wstring sub = L"sec_foreign";
  std::filesystem::path theirs = mt::PrivateTempDir() / sub;
  std::error_code ec;
  std::filesystem::remove_all(theirs, ec);
  std::filesystem::create_directories(theirs);
  mt::WriteFileBytes(theirs / L"xray_config_1.json", "theirs");
  morvane::SetFolderOwnerQueryForTesting(AnotherUsersFolder);
  SecureTempFile a, b;
  std::string error;
  bool madeA = a.Create(sub, "xray_config_", ".json", "secret a", &error);
  bool madeB = b.Create(sub, "xray_config_", ".json", "secret b", &error);
  std::filesystem::path fallback = a.path().parent_path();
  // A leftover of ours in our folder, theirs in theirs.
  if (madeA) mt::WriteFileBytes(fallback / L"xray_config_7.json", "left from a crash");
  int swept = morvane::SweepTempLeftovers(sub, "xray_config_", ".json");
  morvane::SetFolderOwnerQueryForTesting(nullptr);
  ASSERT_TRUE(madeA) << error;
  ASSERT_TRUE(madeB) << error;
  EXPECT_NE(fallback, theirs);
  EXPECT_EQ(fallback.parent_path(), mt::PrivateTempDir());
  EXPECT_EQ(fallback.filename().wstring().rfind(sub + L"-", 0), 0u) << mt::Narrow(fallback.wstring());
  EXPECT_EQ(b.path().parent_path(), fallback);  // one folder for the process
  EXPECT_EQ(mt::ReadFileBytes(a.path()), "secret a");
  ExpectProtected(fallback);
  EXPECT_EQ(swept, 1);
  EXPECT_FALSE(std::filesystem::exists(fallback / L"xray_config_7.json"));
  EXPECT_EQ(mt::ReadFileBytes(theirs / L"xray_config_1.json"), "theirs");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(theirs),
                          std::filesystem::directory_iterator()),
            1);
}

// A file where the subfolder should be: the same.
TEST(SecureTemp, FileInThePlaceOfTheFolder) {
  const std::wstring sub = L"sec_file";
  std::filesystem::path squat = mt::PrivateTempDir() / sub;
  std::error_code ec;
  std::filesystem::remove_all(squat, ec);
  mt::WriteFileBytes(squat, "not a folder");
  SecureTempFile f;
  std::string error;
  ASSERT_TRUE(f.Create(sub, "xray_config_", ".json", "x", &error)) << error;
  EXPECT_NE(f.path().parent_path(), squat);
  EXPECT_EQ(mt::ReadFileBytes(squat), "not a folder");
}

TEST(SecureTemp, BadSubfolderNamesAreRefused) {
  for (const wchar_t* bad : {L"", L"..", L"a\\b", L"a/b", L"C:x"}) {
    std::string error;
    EXPECT_FALSE(morvane::EnsureProtectedTempFolder(bad, nullptr, &error)) << mt::Narrow(bad);
  }
}

}  // namespace
