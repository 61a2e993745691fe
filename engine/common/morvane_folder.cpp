#include "engine/common/morvane_folder.h"

#include <aclapi.h>
#include <sddl.h>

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

bool QueryFileObjectFacts(HANDLE h, FileObjectFacts* facts) {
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

bool IsTrustedOwnerSid(PSID sid) {
  return sid && IsValidSid(sid) &&
         (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

namespace {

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

bool HandleOwnedBySystemOrAdmins(HANDLE h) {
  PSID owner = nullptr;
  UniqueLocal<PSECURITY_DESCRIPTOR> sd;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, sd.out()) != ERROR_SUCCESS)
    return false;
  return IsTrustedOwnerSid(owner);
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

}  // namespace

bool EnsureProtectedFolder(const fs::path& folder, const wchar_t* sddl) {
  UniqueLocal<PSECURITY_DESCRIPTOR> sd;
  PACL dacl = DaclOf(sddl, sd);
  if (!dacl) return false;

  // A new folder carries its DACL from the first moment.
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd.get(), FALSE};
  if (!CreateDirectoryW(folder.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS)
    return false;

  DWORD granted = 0;
  const DWORD base = READ_CONTROL | FILE_READ_ATTRIBUTES;
  UniqueHandle h =
      OpenObjectNoFollow(folder, {base | WRITE_DAC | WRITE_OWNER, base | WRITE_DAC, base}, &granted);
  if (!h || !HandleIsPlain(h.get(), true)) return false;

  if (granted & WRITE_DAC) {
    SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                    nullptr, dacl, nullptr);
  }
  if ((granted & WRITE_OWNER) && !HandleOwnedBySystemOrAdmins(h.get())) {
    // Only a member of the Administrators group (elevated) or SYSTEM may do
    // this; for anybody else the call fails and the owner stays.
    BYTE sidBuf[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof(sidBuf);
    if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sidBuf, &sidSize)) {
      SetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sidBuf, nullptr,
                      nullptr, nullptr);
    }
  }
  return true;
}

bool EnsureMorvaneFolder() { return EnsureProtectedFolder(MorvaneFolderPath(), kMorvaneFolderSddl); }

bool IsFolderOwnedBySystemOrAdmins(const fs::path& path) {
  UniqueHandle h = OpenObjectNoFollow(path, {READ_CONTROL | FILE_READ_ATTRIBUTES}, nullptr);
  return h && HandleOwnedBySystemOrAdmins(h.get());
}

bool ApplyDaclByHandle(const fs::path& path, const wchar_t* sddl, bool expectDirectory,
                       bool protect) {
  UniqueLocal<PSECURITY_DESCRIPTOR> sd;
  PACL dacl = DaclOf(sddl, sd);
  if (!dacl) return false;
  UniqueHandle h = OpenObjectNoFollow(path, {READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES}, nullptr);
  if (!h || !HandleIsPlain(h.get(), expectDirectory)) return false;
  // Without the protection flag the entries inherited from the parent stay.
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  if (protect) what |= PROTECTED_DACL_SECURITY_INFORMATION;
  return SetSecurityInfo(h.get(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr) ==
         ERROR_SUCCESS;
}

}  // namespace morvane
