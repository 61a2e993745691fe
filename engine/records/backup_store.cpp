#include "engine/records/backup_store.h"

#include <windows.h>
#include <aclapi.h>
#include <rpc.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/common/morvane_folder.h"
#include "engine/common/win_handle.h"

namespace fs = std::filesystem;

fs::path MorvaneDataFolder() { return morvane::MorvaneFolderPath(); }

namespace {

bool IsPlainFolder(const fs::path& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

std::wstring AsideName(const fs::path& path, int attempt) {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  wchar_t stamp[48];
  swprintf(stamp, 48, L".unrestored-%04u%02u%02u-%02u%02u%02u", st.wYear, st.wMonth, st.wDay,
           st.wHour, st.wMinute, st.wSecond);
  std::wstring name = path.filename().wstring() + stamp;
  if (attempt > 0) name += L"-" + std::to_wstring(attempt + 1);
  return name;
}

template <typename Op>
std::optional<std::wstring> PlaceAside(const fs::path& path, Op op) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::wstring name = AsideName(path, attempt);
    fs::path dest = path.parent_path() / name;
    if (GetFileAttributesW(dest.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    if (op(path.c_str(), dest.c_str())) return name;
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return std::nullopt;
}

}  // namespace

// The folder may be trusted only when it is owned by SYSTEM or the
// Administrators: any other owner, the engine's own account included when it
// is not SYSTEM, may have filled it (a folder taken over from such an owner has
// its earlier contents set aside by PrepareMorvaneFolder).
bool OwnedByTrustedAccount(const fs::path& folder) {
  return morvane::IsFolderOwnedBySystemOrAdmins(folder);
}

bool EnsureBackupFolder() {
  return morvane::EnsureMorvaneFolder() && OwnedByTrustedAccount(MorvaneDataFolder());
}

bool BackupFolderTrusted() {
  return IsPlainFolder(MorvaneDataFolder()) && OwnedByTrustedAccount(MorvaneDataFolder());
}

std::wstring TemporaryNameFor(const fs::path& target, const unsigned char (&random)[16]) {
  static const wchar_t kHex[] = L"0123456789abcdef";
  std::wstring name = target.filename().wstring() + L".tmp-";
  for (unsigned char b : random) {
    name += kHex[b >> 4];
    name += kHex[b & 0xf];
  }
  return name;
}

const wchar_t* BackupFileSddl(bool withOwner) {
  return withOwner ? L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)" : L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)";
}

namespace {

// 16 bytes from the system's random source (a version-4 UUID's bytes).
bool RandomBytes(unsigned char (&out)[16]) {
  UUID u{};
  if (UuidCreate(&u) != RPC_S_OK) return false;
  static_assert(sizeof(u) == 16, "a UUID is 16 bytes");
  std::memcpy(out, &u, sizeof(out));
  return true;
}

}  // namespace

morvane::UniqueHandle CreateWithBackupRights(const fs::path& path, DWORD access, DWORD share, DWORD disposition,
                                             DWORD flags) {
  for (bool withOwner : {true, false}) {
    morvane::UniqueLocal<PSECURITY_DESCRIPTOR> sd;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(BackupFileSddl(withOwner), SDDL_REVISION_1,
                                                              sd.out(), nullptr)) {
      return morvane::UniqueHandle();
    }
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd.get(), FALSE};
    morvane::UniqueHandle h(CreateFileW(path.c_str(), access, share, &sa, disposition, flags, nullptr));
    if (h || GetLastError() != ERROR_INVALID_OWNER) return h;
  }
  return morvane::UniqueHandle();
}

bool WriteFileAtomically(const fs::path& target, const std::string& bytes) {
  fs::path tmp;
  morvane::UniqueHandle h;
  for (int attempt = 0; attempt < 4 && !h; ++attempt) {
    unsigned char random[16];
    if (!RandomBytes(random)) return false;
    tmp = target.parent_path() / TemporaryNameFor(target, random);
    h = CreateWithBackupRights(tmp, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    // Only a name somebody already took is worth another draw.
    if (!h && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  if (!h) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    ok = WriteFile(h.get(), bytes.data() + done, chunk, &written, nullptr) && written != 0;
    done += written;
  }
  ok = ok && FlushFileBuffers(h.get());
  h.reset();
  if (!ok || !MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(tmp.c_str());
    return false;
  }
  return true;
}

bool IsTrustedBackupFileOwner(PSID owner) { return morvane::IsTrustedOwnerSid(owner); }

namespace {

// The owner of the very file that is read, through the shared owner query.
bool FileOwnerTrusted(HANDLE file) {
  morvane::OwnerSid owner;
  return morvane::FileOwnerApiTable().QueryOwner(file, &owner) && IsTrustedBackupFileOwner(owner.get());
}

}  // namespace

ReadFileResult ReadSmallFile(const fs::path& path, std::size_t maxBytes, std::string* bytes) {
  bytes->clear();
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    return (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? ReadFileResult::kAbsent
                                                                        : ReadFileResult::kUnreadable;
  }
  if (attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    return ReadFileResult::kUnreadable;
  }
  morvane::UniqueHandle h(CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    return GetLastError() == ERROR_FILE_NOT_FOUND ? ReadFileResult::kAbsent
                                                  : ReadFileResult::kUnreadable;
  }
  if (!FileOwnerTrusted(h.get())) return ReadFileResult::kUntrusted;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size) || size.QuadPart < 0 ||
      static_cast<unsigned long long>(size.QuadPart) > maxBytes) {
    return ReadFileResult::kUnreadable;
  }
  bytes->resize(static_cast<size_t>(size.QuadPart));
  size_t done = 0;
  while (done < bytes->size()) {
    DWORD got = 0;
    if (!ReadFile(h.get(), &(*bytes)[done], static_cast<DWORD>(bytes->size() - done), &got, nullptr)) {
      bytes->clear();
      return ReadFileResult::kUnreadable;
    }
    if (got == 0) break;
    done += got;
  }
  bytes->resize(done);
  return ReadFileResult::kRead;
}

std::optional<std::wstring> SetFileAside(const fs::path& path) {
  return PlaceAside(path, [](const wchar_t* from, const wchar_t* to) {
    return MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH) != 0;
  });
}

std::optional<std::wstring> CopyFileAside(const fs::path& path) {
  return PlaceAside(path, [](const wchar_t* from, const wchar_t* to) {
    return CopyFileW(from, to, TRUE) != 0;
  });
}
