#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>

#include "engine/common/morvane_folder.h"
#include "engine/records/backup_store.h"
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

TEST(FolderTrust, DecidedByTheOwnerFoundAndAfterATakeOver) {
  Sid system(WinLocalSystemSid), admins(WinBuiltinAdministratorsSid), users(WinBuiltinUsersSid),
      service(WinLocalServiceSid);
  CurrentUserSid me;
  struct Case {
    const char* what;
    PSID found;
    PSID after;
    bool trusted;
    bool setAside;
  } cases[] = {
      {"made by SYSTEM", system.get(), nullptr, true, false},
      {"made by the Administrators", admins.get(), nullptr, true, false},
      {"a user's folder taken over", users.get(), admins.get(), true, true},
      {"the engine's own account, taken over", me.get(), admins.get(), true, true},
      {"the engine's own account, not taken over", me.get(), me.get(), false, false},
      {"a service account, take-over failed", service.get(), nullptr, false, false},
      {"owner unreadable, taken over", nullptr, system.get(), true, true},
      {"owner unreadable", nullptr, nullptr, false, false},
  };
  for (const Case& c : cases) {
    FolderTrustDecision d = DecideFolderTrust(c.found, c.after);
    EXPECT_EQ(d.trusted, c.trusted) << c.what;
    EXPECT_EQ(d.setAsideContents, c.setAside) << c.what;
  }
}

namespace {

// A folder whose owner the test decides: the folder at g_owned_path reads as
// owned by g_owner; SetOwner takes effect only while g_may_take_over is set.
// Every other object reads as the Administrators'.
fs::path g_owned_path;
OwnerSid g_owner;
bool g_may_take_over = false;

bool IsTheOwnedFolder(HANDLE h) {
  wchar_t buf[1024];
  DWORD n = GetFinalPathNameByHandleW(h, buf, 1024, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= 1024) return false;
  std::wstring p(buf, n);
  if (p.rfind(L"\\\\?\\", 0) == 0) p = p.substr(4);
  return _wcsicmp(p.c_str(), g_owned_path.wstring().c_str()) == 0;
}

bool FakeQueryOwner(HANDLE h, OwnerSid* owner) {
  if (IsTheOwnedFolder(h)) {
    *owner = g_owner;
    return true;
  }
  DWORD size = sizeof(owner->bytes);
  return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, owner->get(), &size) != FALSE;
}

bool FakeSetOwner(HANDLE h, PSID sid) {
  if (!g_may_take_over) return false;
  if (IsTheOwnedFolder(h)) CopySid(sizeof(g_owner.bytes), g_owner.get(), sid);
  return true;
}

const FileOwnerApi kFakeOwners = {FakeQueryOwner, FakeSetOwner};

class OwnedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    g_owned_path = dir_.path() / L"Morvane";
    fs::create_directories(g_owned_path / L"logs");
    WriteFileBytes(g_owned_path / L"dns_restore.v1", "v1\n1\nplanted\n");
    WriteFileBytes(g_owned_path / L"SUPPORT.txt", "planted help");
    previous_ = &FileOwnerApiTable();
    SetFileOwnerApiForTesting(&kFakeOwners);
  }
  void TearDown() override { SetFileOwnerApiForTesting(previous_); }
  void OwnedBy(PSID sid, bool mayTakeOver) {
    CopySid(sizeof(g_owner.bytes), g_owner.get(), sid);
    g_may_take_over = mayTakeOver;
  }
  std::vector<std::wstring> Names() const {
    std::vector<std::wstring> out;
    for (const auto& e : fs::directory_iterator(g_owned_path)) out.push_back(e.path().filename().wstring());
    std::sort(out.begin(), out.end());
    return out;
  }
  ScopedTempDir dir_{"owned"};
  const FileOwnerApi* previous_ = nullptr;
};

}  // namespace

TEST_F(OwnedFolder, AUsersFolderGoesAsideWholeAndANewOneIsMade) {
  Sid users(WinBuiltinUsersSid);
  OwnedBy(users.get(), true);
  std::string problem = "stale";
  EXPECT_EQ(PrepareProtectedFolder(g_owned_path, kMorvaneFolderSddl, &problem), FolderTrust::kTrusted);
  EXPECT_TRUE(problem.empty()) << problem;
  EXPECT_TRUE(Names().empty()) << "a new, empty folder in its place";
  EXPECT_TRUE(IsFolderOwnedBySystemOrAdmins(g_owned_path));
  // The user's folder, whole, beside it.
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(g_owned_path.parent_path()))
    if (e.path().filename().wstring().rfind(L"Morvane.untrusted-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFileBytes(aside[0] / L"dns_restore.v1"), "v1\n1\nplanted\n");
  EXPECT_TRUE(fs::is_directory(aside[0] / L"logs"));

  // Ours now: what is written from here on stays where it is.
  WriteFileBytes(g_owned_path / L"dns_restore.v1", "v1\n0\n");
  EXPECT_EQ(PrepareProtectedFolder(g_owned_path, kMorvaneFolderSddl), FolderTrust::kTrusted);
  EXPECT_EQ(ReadFileBytes(g_owned_path / L"dns_restore.v1"), "v1\n0\n");
}

// Its maker still holds it open without delete sharing: the folder cannot go
// aside, so it is not used at all, and asking again changes nothing.
TEST_F(OwnedFolder, AUsersFolderThatCannotBeMovedIsNotUsed) {
  Sid users(WinBuiltinUsersSid);
  OwnedBy(users.get(), true);
  HANDLE held = CreateFileW(g_owned_path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::string problem;
  FolderTrust first = PrepareProtectedFolder(g_owned_path, kMorvaneFolderSddl, &problem);
  OwnedBy(users.get(), true);  // the maker's folder still
  FolderTrust second = PrepareProtectedFolder(g_owned_path, kMorvaneFolderSddl);
  CloseHandle(held);
  EXPECT_EQ(first, FolderTrust::kUnusable);
  EXPECT_EQ(second, FolderTrust::kUnusable);
  EXPECT_NE(problem.find("was made by another account and cannot be moved aside (err="), std::string::npos)
      << problem;
  EXPECT_EQ(ReadFileBytes(g_owned_path / L"dns_restore.v1"), "v1\n1\nplanted\n") << "nothing moved";
  EXPECT_EQ(Names().size(), 3u);
}

TEST_F(OwnedFolder, TheEnginesOwnAccountIsNoTrustedOwner) {
  CurrentUserSid me;
  OwnedBy(me.get(), false);  // a standard user's process cannot hand it to the Administrators
  EXPECT_EQ(PrepareProtectedFolder(g_owned_path, kMorvaneFolderSddl), FolderTrust::kUntrusted);
  EXPECT_FALSE(IsFolderOwnedBySystemOrAdmins(g_owned_path));
  // Nothing was moved: the readers refuse the folder as a whole.
  EXPECT_EQ(ReadFileBytes(g_owned_path / L"dns_restore.v1"), "v1\n1\nplanted\n");
  EXPECT_TRUE(fs::is_directory(g_owned_path / L"logs"));
}

TEST_F(OwnedFolder, AFolderOfSystemKeepsItsContents) {
  Sid system(WinLocalSystemSid);
  OwnedBy(system.get(), true);
  EXPECT_EQ(PrepareProtectedFolder(g_owned_path, kMorvaneFolderSddl), FolderTrust::kTrusted);
  EXPECT_EQ(ReadFileBytes(g_owned_path / L"dns_restore.v1"), "v1\n1\nplanted\n");
  EXPECT_EQ(Names().size(), 3u);
}

// The backups' folder check answers from the same owner: a Morvane folder that
// the engine's own (non-SYSTEM) account owns is not trusted.
TEST_F(OwnedFolder, BackupsAreNotTrustedFromAFolderOfTheEnginesOwnAccount) {
  CurrentUserSid me;
  OwnedBy(me.get(), false);
  g_owned_path = MorvaneFolderPath();
  EXPECT_FALSE(BackupFolderTrusted());
  Sid system(WinLocalSystemSid);
  OwnedBy(system.get(), false);
  EXPECT_TRUE(BackupFolderTrusted());
}

// The live owner query, as this system keeps owners. Where it stores them an
// elevated process takes the folder over and sets its contents aside; where it
// does not (Wine shows the current user as every owner) the folder stays
// untrusted and nothing is moved.
TEST(ProtectedFolder, LiveOwnerOfAFolderMadeByAnotherAccount) {
  const FileOwnerApi* testWorld = &FileOwnerApiTable();
  SetFileOwnerApiForTesting(&RealFileOwnerApi());
  ScopedTempDir dir("live");
  fs::path folder = dir.path() / L"Morvane";
  fs::create_directories(folder);
  CurrentUserSid me;
  SetOwnerSid(folder, me.get());
  WriteFileBytes(folder / L"smhnr_restore.v1", "planted");
  FolderTrust trust = PrepareProtectedFolder(folder, kMorvaneFolderSddl);
  bool ownedNow = IsFolderOwnedBySystemOrAdmins(folder);
  bool planted = fs::exists(folder / L"smhnr_restore.v1");
  SetFileOwnerApiForTesting(testWorld);
  if (ownedNow) {
    EXPECT_EQ(trust, FolderTrust::kTrusted);
    EXPECT_FALSE(planted);
  } else {
    EXPECT_EQ(trust, FolderTrust::kUntrusted);
    EXPECT_TRUE(planted);
  }

  if (!FileSecurityIsStored(dir.path() / L"probe"))
    GTEST_SKIP() << "file owners and DACLs are not stored here";
  std::wstring dacl = DaclText(folder);
  EXPECT_EQ(dacl.rfind(L"D:P", 0), 0u) << Narrow(dacl);
  EXPECT_NE(dacl.find(L";;;SY)"), std::wstring::npos) << Narrow(dacl);
  EXPECT_NE(dacl.find(L";;;BA)"), std::wstring::npos) << Narrow(dacl);
  EXPECT_NE(dacl.find(L";;;BU)"), std::wstring::npos) << Narrow(dacl);
}

TEST(ProtectedFolder, TheRealMorvaneFolderIsUsable) {
  EXPECT_TRUE(EnsureMorvaneFolder());
  EXPECT_TRUE(fs::is_directory(MorvaneFolderPath()));
}
