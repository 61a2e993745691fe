// The log's folders and files: their names and DACLs, and how the log's own
// files open them (never through a link, each folder pinned while it is used).
// For engine/log only.
#pragma once

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <string>

#include "engine/common/win_handle.h"

namespace TunnelLog {

const wchar_t kMorvaneDir[] = L"C:\\ProgramData\\Morvane";
const wchar_t kLogsDir[] = L"C:\\ProgramData\\Morvane\\logs";
const wchar_t kLogFile[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log";
const wchar_t kOldLogFile[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log.old";
const wchar_t kSupportFile[] = L"C:\\ProgramData\\Morvane\\SUPPORT.txt";
const wchar_t kLogsDirSddl[] = L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a3;;;BU)";
const wchar_t kLogFileSddl[] = L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x120185;;;BU)";

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end.
// FILE_READ_DATA is there for the byte-range lock.
constexpr DWORD kAppendAccess = FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// Security attributes carrying the descriptor of `sddl` (null when it does not convert).
struct SecurityFromSddl {
  explicit SecurityFromSddl(const wchar_t* sddl) {
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, sd.out(),
                                                             nullptr) &&
        sd.get()) {
      sa.lpSecurityDescriptor = sd.get();
    }
  }
  SECURITY_ATTRIBUTES* get() { return sa.lpSecurityDescriptor ? &sa : nullptr; }
  morvane::UniqueLocal<PSECURITY_DESCRIPTOR> sd;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// The descriptor a new tunnel.log is created with, converted once per process.
SECURITY_ATTRIBUTES* LogFileSecurity();

// Set once the DACLs were applied in this process; cleared by a rotation.
inline std::atomic<bool> g_log_acls_applied{false};
// Whether the Morvane folder and the logs folder were found usable the last time.
inline std::atomic<bool> g_folder_usable{false};

// Applies the DACLs unless this process did and found the folders usable;
// whether they are.
bool FolderReady();

bool IsPlain(HANDLE h, bool expectDirectory);

// A folder of the log's path, opened as itself (never followed) and without
// delete sharing: while it is held nobody can rename it or put a link in its
// place, so the path below it stays what was checked. Empty when it is not a
// plain folder.
morvane::UniqueHandle PinFolder(const wchar_t* path);

// Opens a file for appending, never through a link; a missing file is created
// with the tunnel.log DACL. Empty unless it is a plain file with one name.
morvane::UniqueHandle OpenForAppend(const wchar_t* path);

// Opens an existing file itself (never followed) for renaming or deleting it.
morvane::UniqueHandle OpenForRename(const wchar_t* path);

bool RenameByHandle(HANDLE h, const std::wstring& target);

unsigned long long FileSize(HANDLE h);

}  // namespace TunnelLog
