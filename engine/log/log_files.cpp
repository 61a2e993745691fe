#include "engine/log/log_files.h"

#include <algorithm>
#include <vector>

#include "engine/common/morvane_folder.h"
#include "engine/log/tunnel_log.h"

namespace TunnelLog {

SECURITY_ATTRIBUTES* LogFileSecurity() {
  static SecurityFromSddl sec(kLogFileSddl);
  return sec.get();
}

namespace {

void CreateLogsFolder() {
  SecurityFromSddl sec(kLogsDirSddl);
  CreateDirectoryW(kLogsDir, sec.get());
}

}  // namespace

bool FolderReady() {
  if (!g_log_acls_applied || !g_folder_usable) ApplyAcls();
  return g_folder_usable;
}

bool IsPlain(HANDLE h, bool expectDirectory) {
  morvane::FileObjectFacts facts;
  return morvane::QueryFileObjectFacts(h, &facts) &&
         morvane::IsPlainFileObject(facts, expectDirectory);
}

morvane::UniqueHandle PinFolder(const wchar_t* path) {
  morvane::UniqueHandle h(CreateFileW(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
  if (!h || !IsPlain(h.get(), true)) return morvane::UniqueHandle();
  return h;
}

morvane::UniqueHandle OpenForAppend(const wchar_t* path) {
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE raw = CreateFileW(path, kAppendAccess, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (raw == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
    // Only a file made here carries the descriptor; OPEN_ALWAYS also takes
    // the file that another writer created in between.
    raw = CreateFileW(path, kAppendAccess, kShareAll, LogFileSecurity(), OPEN_ALWAYS, flags,
                      nullptr);
  }
  morvane::UniqueHandle h(raw);
  if (!h || !IsPlain(h.get(), false)) return morvane::UniqueHandle();
  return h;
}

morvane::UniqueHandle OpenForRename(const wchar_t* path) {
  return morvane::UniqueHandle(CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                           kShareAll, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool RenameByHandle(HANDLE h, const std::wstring& target) {
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buf.size())) !=
         FALSE;
}

unsigned long long FileSize(HANDLE h) {
  LARGE_INTEGER size{};
  return GetFileSizeEx(h, &size) ? static_cast<unsigned long long>(size.QuadPart) : 0;
}

void ApplyAcls() {
  // The descriptors must convert, or nothing is applied and the flag stays.
  SecurityFromSddl fileSec(kLogFileSddl);
  SecurityFromSddl dirSec(kLogsDirSddl);
  if (!fileSec.get() || !dirSec.get()) return;
  bool usable = morvane::EnsureMorvaneFolder();
  if (usable) {
    CreateLogsFolder();
    // A link in the logs folder's place is refused here as on every open; a
    // DACL this process may not change (a standard user's) is no refusal.
    usable = morvane::ApplyDaclByHandle(kLogsDir, kLogsDirSddl, true, false) !=
             morvane::DaclResult::kRefused;
    morvane::ApplyDaclByHandle(kLogFile, kLogFileSddl, false, false);
  }
  g_folder_usable = usable;
  g_log_acls_applied = true;
}

}  // namespace TunnelLog
