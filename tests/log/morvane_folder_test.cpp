#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include "engine/common/morvane_folder.h"
#include "tests/support/test_support.h"

using namespace morvane;
using namespace morvane::test;
namespace fs = std::filesystem;

namespace {

std::wstring DaclText(const fs::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return L"<unreadable>";
  LPWSTR text = nullptr;
  std::wstring out;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                           DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

bool SetOwnerSid(const fs::path& p, PSID sid) {
  return SetNamedSecurityInfoW(const_cast<wchar_t*>(p.c_str()), SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION, sid, nullptr, nullptr,
                               nullptr) == ERROR_SUCCESS;
}

struct Sid {
  explicit Sid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = sizeof(buf);
    CreateWellKnownSid(type, nullptr, buf, &size);
  }
  PSID get() { return buf; }
  BYTE buf[SECURITY_MAX_SID_SIZE] = {};
};

struct CurrentUserSid {
  CurrentUserSid() {
    HANDLE token = nullptr;
    DWORD len = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      GetTokenInformation(token, TokenUser, buf, sizeof(buf), &len);
      CloseHandle(token);
    }
  }
  PSID get() { return reinterpret_cast<TOKEN_USER*>(buf)->User.Sid; }
  alignas(8) BYTE buf[256] = {};
};

// Upstream Wine keeps no owner or DACL of a file: it shows the Unix user as
// owner and a DACL made from the mode bits. The checks that need stored
// security run where the system keeps it.
bool FileSecurityIsStored(const fs::path& scratch) {
  fs::create_directories(scratch);
  Sid system(WinLocalSystemSid);
  SetOwnerSid(scratch, system.get());
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  bool stored = GetNamedSecurityInfoW(scratch.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                      &owner, nullptr, nullptr, nullptr, &sd) == ERROR_SUCCESS &&
                owner && EqualSid(owner, system.get());
  if (sd) LocalFree(sd);
  return stored;
}

}  // namespace

TEST(PlainFileObject, Decisions) {
  struct Case {
    DWORD attributes;
    DWORD links;
    bool expectDirectory;
    bool plain;
  } cases[] = {
      {FILE_ATTRIBUTE_DIRECTORY, 1, true, true},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 1, true, false},  // junction
      {FILE_ATTRIBUTE_NORMAL, 1, true, false},                                    // not a folder
      {FILE_ATTRIBUTE_ARCHIVE, 1, false, true},
      {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, 1, false, false},   // file link
      {FILE_ATTRIBUTE_ARCHIVE, 2, false, false},                                  // hard link
      {FILE_ATTRIBUTE_DIRECTORY, 1, false, false},
      {INVALID_FILE_ATTRIBUTES, 1, false, false},
  };
  for (const Case& c : cases) {
    FileObjectFacts f;
    f.attributes = c.attributes;
    f.link_count = c.links;
    EXPECT_EQ(IsPlainFileObject(f, c.expectDirectory), c.plain)
        << std::hex << c.attributes << " links=" << c.links;
  }
}

TEST(TrustedOwner, OnlySystemOrAdministrators) {
  Sid system(WinLocalSystemSid), admins(WinBuiltinAdministratorsSid), users(WinBuiltinUsersSid),
      everyone(WinWorldSid), service(WinLocalServiceSid);
  CurrentUserSid me;
  EXPECT_TRUE(IsTrustedOwnerSid(system.get()));
  EXPECT_TRUE(IsTrustedOwnerSid(admins.get()));
  EXPECT_FALSE(IsTrustedOwnerSid(users.get()));
  EXPECT_FALSE(IsTrustedOwnerSid(everyone.get()));
  EXPECT_FALSE(IsTrustedOwnerSid(service.get()));
  EXPECT_FALSE(IsTrustedOwnerSid(me.get()));
  EXPECT_FALSE(IsTrustedOwnerSid(nullptr));
}

TEST(ProtectedFolder, CreatesAFolderAndRefusesAFileInItsPlace) {
  ScopedTempDir dir("prot");
  fs::path folder = dir.path() / L"Morvane";
  ASSERT_TRUE(EnsureProtectedFolder(folder, kMorvaneFolderSddl));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(EnsureProtectedFolder(folder, kMorvaneFolderSddl)) << "an existing folder is usable";

  fs::path file = dir.path() / L"NotAFolder";
  WriteFileBytes(file, "x");
  EXPECT_FALSE(EnsureProtectedFolder(file, kMorvaneFolderSddl));
  EXPECT_FALSE(EnsureProtectedFolder(dir.path() / L"no" / L"parent", kMorvaneFolderSddl));
  EXPECT_FALSE(EnsureProtectedFolder(dir.path() / L"bad", L"not sddl"));
  EXPECT_FALSE(fs::exists(dir.path() / L"bad"));
}

TEST(ProtectedFolder, RefusesADirectoryLink) {
  ScopedTempDir dir("refuse");
  fs::path elsewhere = dir.path() / L"elsewhere";
  fs::create_directories(elsewhere);
  fs::path link = dir.path() / L"MorvaneLink";
  DWORD attrs = CreateSymbolicLinkW(link.c_str(), elsewhere.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)
                    ? GetFileAttributesW(link.c_str())
                    : INVALID_FILE_ATTRIBUTES;
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "this system makes no directory links";
  std::wstring before = DaclText(elsewhere);
  EXPECT_FALSE(EnsureProtectedFolder(link, kMorvaneFolderSddl));
  EXPECT_EQ(DaclText(elsewhere), before);
}

TEST(ProtectedFolder, UserOwnedFolderIsUntrustedUntilTakenOver) {
  ScopedTempDir dir("owner");
  fs::path folder = dir.path() / L"Morvane";
  fs::create_directories(folder);
  CurrentUserSid me;
  SetOwnerSid(folder, me.get());
  EXPECT_FALSE(IsFolderOwnedBySystemOrAdmins(folder));
  EXPECT_FALSE(IsFolderOwnedBySystemOrAdmins(dir.path() / L"missing"));

  if (!FileSecurityIsStored(dir.path() / L"probe"))
    GTEST_SKIP() << "file owners and DACLs are not stored here";
  Sid admins(WinBuiltinAdministratorsSid), users(WinBuiltinUsersSid);
  ASSERT_TRUE(SetOwnerSid(folder, users.get()));
  EXPECT_FALSE(IsFolderOwnedBySystemOrAdmins(folder));
  ASSERT_TRUE(SetOwnerSid(folder, admins.get()));
  EXPECT_TRUE(IsFolderOwnedBySystemOrAdmins(folder));

  // A folder left open to everybody and owned by the user: an elevated
  // process makes it protected and the Administrators' own.
  SetOwnerSid(folder, me.get());
  ASSERT_TRUE(EnsureProtectedFolder(folder, kMorvaneFolderSddl));
  std::wstring dacl = DaclText(folder);
  EXPECT_EQ(dacl.rfind(L"D:P", 0), 0u) << Narrow(dacl);
  EXPECT_NE(dacl.find(L";;;SY)"), std::wstring::npos) << Narrow(dacl);
  EXPECT_NE(dacl.find(L";;;BA)"), std::wstring::npos) << Narrow(dacl);
  EXPECT_NE(dacl.find(L";;;BU)"), std::wstring::npos) << Narrow(dacl);
  EXPECT_TRUE(IsFolderOwnedBySystemOrAdmins(folder));
}

TEST(ProtectedFolder, TheRealMorvaneFolderIsUsable) {
  EXPECT_TRUE(EnsureMorvaneFolder());
  EXPECT_TRUE(fs::is_directory(MorvaneFolderPath()));
}
