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

TEST(SecureTemp, ReparsePointFolderIsRefused) {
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
  EXPECT_FALSE(f.Create(sub, "xray_config_", ".json", "secret", &error));
  EXPECT_NE(error.find("reparse point"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_empty(target));
}

TEST(SecureTemp, BadSubfolderNamesAreRefused) {
  for (const wchar_t* bad : {L"", L"..", L"a\\b", L"a/b", L"C:x"}) {
    std::string error;
    EXPECT_FALSE(morvane::EnsureProtectedTempFolder(bad, nullptr, &error)) << mt::Narrow(bad);
  }
}

}  // namespace
