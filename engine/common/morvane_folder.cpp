#include "engine/common/morvane_folder.h"

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cwchar>
#include <vector>

#include "engine/common/text.h"
#include "engine/common/win_handle.h"

namespace morvane {

namespace fs = std::filesystem;

const wchar_t kMorvaneFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

const fs::path& MorvaneFolderPath() {
  static const fs::path p(L"C:\\ProgramData\\Morvane");
  return p;
}

bool IsPlainFileObject(const FileObjectFacts& facts, bool expectDirectory) {
  if (facts.attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
  bool isDir = (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (isDir != expectDirectory) return false;
  if (!expectDirectory && facts.link_count != 1) return false;
  return true;
}

bool QueryRealFileObjectFacts(HANDLE h, FileObjectFacts* facts) {
  // GetFileInformationByHandle would also look up the volume serial number,
  // which costs far more than the attributes and link count needed here.
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic)) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof(standard)))
    return false;
  facts->attributes = basic.FileAttributes;
  facts->link_count = standard.NumberOfLinks;
  return true;
}

namespace {
std::atomic<FileFactsQuery> g_facts_query{&QueryRealFileObjectFacts};
}  // namespace

bool QueryFileObjectFacts(HANDLE h, FileObjectFacts* facts) {
  return g_facts_query.load(std::memory_order_acquire)(h, facts);
}

void SetFileFactsQueryForTesting(FileFactsQuery query) {
  g_facts_query.store(query ? query : &QueryRealFileObjectFacts, std::memory_order_release);
}

bool IsTrustedOwnerSid(PSID sid) {
  return sid && IsValidSid(sid) &&
         (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

FolderTrustDecision DecideFolderTrust(PSID ownerFound, PSID ownerAfterTakeOver) {
  FolderTrustDecision d;
  if (IsTrustedOwnerSid(ownerFound)) {
    d.trusted = true;
  } else if (IsTrustedOwnerSid(ownerAfterTakeOver)) {
    // Ours from now on, but whatever the previous owner left in it is not.
    d.trusted = true;
    d.setAsideContents = true;
  }
  return d;
}

namespace {

bool RealQueryOwner(HANDLE object, OwnerSid* owner) {
  PSID sid = nullptr;
  UniqueLocal<PSECURITY_DESCRIPTOR> sd;
  if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sid, nullptr, nullptr,
                      nullptr, sd.out()) != ERROR_SUCCESS ||
      !sid || !IsValidSid(sid))
    return false;
  return CopySid(sizeof(owner->bytes), owner->get(), sid) != FALSE;
}

bool RealSetOwner(HANDLE object, PSID owner) {
  return SetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr,
                         nullptr, nullptr) == ERROR_SUCCESS;
}

const FileOwnerApi kRealOwnerApi = {RealQueryOwner, RealSetOwner};
std::atomic<const FileOwnerApi*> g_owner_api{&kRealOwnerApi};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the object itself (a reparse point is opened, not followed), trying
// the access masks in order until one is granted.
UniqueHandle OpenObjectNoFollow(const fs::path& path, std::initializer_list<DWORD> accessMasks,
                                DWORD* granted) {
  for (DWORD access : accessMasks) {
    HANDLE h = CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      if (granted) *granted = access;
      return UniqueHandle(h);
    }
    if (GetLastError() != ERROR_ACCESS_DENIED) break;
  }
  return UniqueHandle();
}

bool HandleIsPlain(HANDLE h, bool expectDirectory) {
  FileObjectFacts facts;
  return QueryFileObjectFacts(h, &facts) && IsPlainFileObject(facts, expectDirectory);
}

// The DACL of an SDDL text; the descriptor keeps it alive.
PACL DaclOf(const wchar_t* sddl, UniqueLocal<PSECURITY_DESCRIPTOR>& sd) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, sd.out(),
                                                            nullptr) ||
      !sd.get())
    return nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted) || !present) return nullptr;
  return dacl;
}

constexpr wchar_t kAsideMark[] = L".untrusted-";

}  // namespace

const FileOwnerApi& FileOwnerApiTable() { return *g_owner_api.load(std::memory_order_acquire); }
const FileOwnerApi& RealFileOwnerApi() { return kRealOwnerApi; }
void SetFileOwnerApiForTesting(const FileOwnerApi* api) {
  g_owner_api.store(api ? api : &kRealOwnerApi, std::memory_order_release);
}

bool IsOwnedBySystemOrAdmins(HANDLE object) {
  OwnerSid owner;
  return FileOwnerApiTable().QueryOwner(object, &owner) && IsTrustedOwnerSid(owner.get());
}

namespace {

// "<folder>.untrusted-<stamp>" beside the folder, not taken yet.
bool MoveFolderAside(const fs::path& folder, DWORD* error) {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  wchar_t stamp[32];
  swprintf(stamp, 32, L"%04u%02u%02u-%02u%02u%02u", st.wYear, st.wMonth, st.wDay, st.wHour,
           st.wMinute, st.wSecond);
  *error = 0;
  for (int attempt = 1; attempt <= 20; ++attempt) {
    std::wstring aside = folder.wstring() + kAsideMark + stamp;
    if (attempt > 1) aside += L"-" + std::to_wstring(attempt);
    if (MoveFileExW(folder.c_str(), aside.c_str(), 0)) return true;
    *error = GetLastError();
    if (*error != ERROR_ALREADY_EXISTS && *error != ERROR_FILE_EXISTS) return false;
  }
  return false;
}

FolderTrust PrepareFolderOnce(const fs::path& folder, const wchar_t* sddl, bool mayMoveAside,
                              std::string* problem) {
  UniqueLocal<PSECURITY_DESCRIPTOR> sd;
  PACL dacl = DaclOf(sddl, sd);
  if (!dacl) return FolderTrust::kUnusable;

  // A new folder carries its DACL from the first moment.
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd.get(), FALSE};
  if (!CreateDirectoryW(folder.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS)
    return FolderTrust::kUnusable;

  DWORD granted = 0;
  const DWORD base = READ_CONTROL | FILE_READ_ATTRIBUTES;
  UniqueHandle h =
      OpenObjectNoFollow(folder, {base | WRITE_DAC | WRITE_OWNER, base | WRITE_DAC, base}, &granted);
  if (!h || !HandleIsPlain(h.get(), true)) return FolderTrust::kUnusable;

  const FileOwnerApi& api = FileOwnerApiTable();
  OwnerSid found;
  PSID foundSid = api.QueryOwner(h.get(), &found) ? found.get() : nullptr;
  if (granted & WRITE_DAC) {
    SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                    nullptr, dacl, nullptr);
  }
  if (!IsTrustedOwnerSid(foundSid)) {
    // Only a member of the Administrators group (elevated) or SYSTEM may name
    // the Administrators as owner; for anybody else the call fails, the
    // folder stays as it is and is not trusted. Read back, not assumed.
    OwnerSid after;
    PSID afterSid = nullptr;
    if (granted & WRITE_OWNER) {
      BYTE sidBuf[SECURITY_MAX_SID_SIZE];
      DWORD sidSize = sizeof(sidBuf);
      if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sidBuf, &sidSize) &&
          api.SetOwner(h.get(), sidBuf) && api.QueryOwner(h.get(), &after)) {
        afterSid = after.get();
      }
    }
    FolderTrustDecision d = DecideFolderTrust(foundSid, afterSid);
    if (!d.setAsideContents) return d.trusted ? FolderTrust::kTrusted : FolderTrust::kUntrusted;
    // Its maker may still hold a handle to it (one with WRITE_DAC puts their
    // own DACL back whatever owner it has now): the folder goes aside whole
    // and a new one is made. A folder that cannot be moved is not used.
    h.reset();
    DWORD err = 0;
    if (!mayMoveAside || !MoveFolderAside(folder, &err)) {
      if (problem) {
        *problem = "The folder " + WideToUtf8(folder.wstring()) +
                   " was made by another account and cannot be moved aside (err=" +
                   std::to_string(err) + ")";
      }
      return FolderTrust::kUnusable;
    }
    return PrepareFolderOnce(folder, sddl, false, problem);
  }
  return FolderTrust::kTrusted;
}

}  // namespace

FolderTrust PrepareProtectedFolder(const fs::path& folder, const wchar_t* sddl,
                                   std::string* problem) {
  if (problem) problem->clear();
  return PrepareFolderOnce(folder, sddl, true, problem);
}

bool EnsureProtectedFolder(const fs::path& folder, const wchar_t* sddl) {
  return PrepareProtectedFolder(folder, sddl) != FolderTrust::kUnusable;
}

FolderTrust PrepareMorvaneFolder(std::string* problem) {
  return PrepareProtectedFolder(MorvaneFolderPath(), kMorvaneFolderSddl, problem);
}

bool EnsureMorvaneFolder() { return PrepareMorvaneFolder() != FolderTrust::kUnusable; }

bool IsFolderOwnedBySystemOrAdmins(const fs::path& path) {
  UniqueHandle h = OpenObjectNoFollow(path, {READ_CONTROL | FILE_READ_ATTRIBUTES}, nullptr);
  return h && IsOwnedBySystemOrAdmins(h.get());
}

DaclResult ApplyDaclByHandle(const fs::path& path, const wchar_t* sddl, bool expectDirectory,
                             bool protect) {
  UniqueLocal<PSECURITY_DESCRIPTOR> sd;
  PACL dacl = DaclOf(sddl, sd);
  if (!dacl) return DaclResult::kFailed;
  UniqueHandle h = OpenObjectNoFollow(path, {READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES}, nullptr);
  if (!h) {
    // Without WRITE_DAC the object may still be looked at: a link in the
    // folder's place is refused for every process, not only for those that
    // could have changed it.
    UniqueHandle look = OpenObjectNoFollow(path, {FILE_READ_ATTRIBUTES}, nullptr);
    if (look && !HandleIsPlain(look.get(), expectDirectory)) return DaclResult::kRefused;
    return DaclResult::kFailed;
  }
  if (!HandleIsPlain(h.get(), expectDirectory)) return DaclResult::kRefused;
  // Without the protection flag the entries inherited from the parent stay.
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  if (protect) what |= PROTECTED_DACL_SECURITY_INFORMATION;
  return SetSecurityInfo(h.get(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr) ==
                 ERROR_SUCCESS
             ? DaclResult::kApplied
             : DaclResult::kFailed;
}

}  // namespace morvane
