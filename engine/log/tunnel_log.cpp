#include "engine/log/tunnel_log.h"

#include <sddl.h>

#include <atomic>
#include <chrono>

#include "engine/common/kept_handle.h"
#include "engine/common/morvane_folder.h"
#include "engine/common/win_handle.h"

namespace TunnelLog {

namespace {

const wchar_t kMutexName[] = L"Local\\Morvane_TunnelLog";
const wchar_t kLogsDir[] = L"C:\\ProgramData\\Morvane\\logs";
const wchar_t kLogFile[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log";
const wchar_t kOldLogFile[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log.old";
const wchar_t kSupportFile[] = L"C:\\ProgramData\\Morvane\\SUPPORT.txt";
const wchar_t kLogsDirSddl[] = L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a3;;;BU)";
const wchar_t kLogFileSddl[] = L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x120185;;;BU)";
constexpr unsigned long long kRotateAbove = 0x500000;

// Set once the DACLs were applied in this process; cleared by a rotation.
std::atomic<bool> g_log_acls_applied{false};
// Whether the Morvane folder was found to be a real folder the last time.
std::atomic<bool> g_folder_usable{false};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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
SECURITY_ATTRIBUTES* LogFileSecurity() {
  static SecurityFromSddl sec(kLogFileSddl);
  return sec.get();
}

// The process's handle of the log mutex, opened on first use and kept open:
// each line still waits for the mutex, only the name lookup is not repeated.
// Null while the mutex cannot be created; the next line tries again.
HANDLE LogMutexHandle() {
  static std::atomic<HANDLE> cached{nullptr};
  return morvane::KeepFirstHandle(
      cached, [] { return CreateMutexW(nullptr, FALSE, kMutexName); }, CloseHandle);
}

void CreateLogsFolder() {
  SecurityFromSddl sec(kLogsDirSddl);
  CreateDirectoryW(kLogsDir, sec.get());
}

void RotateIfLarge() {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(kLogFile, GetFileExInfoStandard, &data)) return;
  unsigned long long size =
      (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (size <= kRotateAbove) return;
  DeleteFileW(kOldLogFile);
  MoveFileW(kLogFile, kOldLogFile);
  g_log_acls_applied = false;
  ApplyAcls();
}

bool FolderReady() {
  if (!g_log_acls_applied || !g_folder_usable) ApplyAcls();
  return g_folder_usable;
}

}  // namespace

MutexGuard::MutexGuard() {
  handle_ = LogMutexHandle();
  if (handle_) {
    DWORD w = WaitForSingleObject(handle_, INFINITE);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) handle_ = nullptr;
  }
}

MutexGuard::~MutexGuard() {
  if (handle_) ReleaseMutex(handle_);
}

std::string FormatLine(std::time_t when, const std::string& line) {
  std::tm tm{};
  localtime_s(&tm, &when);
  char stamp[32] = {};
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = stamp;
  out.reserve(out.size() + line.size() + 4);
  out.push_back(' ');
  for (char c : line) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  out += "\r\n";
  return out;
}

bool AppendToFile(const std::wstring& path, const std::string& bytes) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end.
  // FILE_READ_DATA is there for the byte-range lock below.
  const DWORD access = FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE raw = CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (raw == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
    // Only a file made here carries the descriptor; OPEN_ALWAYS also takes
    // the file that another writer created in between.
    raw = CreateFileW(path.c_str(), access, kShareAll, LogFileSecurity(), OPEN_ALWAYS, flags,
                      nullptr);
  }
  if (raw == INVALID_HANDLE_VALUE) return false;
  morvane::UniqueHandle h(raw);
  // Checked on every line: the file may have been replaced since the last one.
  morvane::FileObjectFacts facts;
  if (!morvane::QueryFileObjectFacts(h.get(), &facts) || !morvane::IsPlainFileObject(facts, false))
    return false;
  // Writers in other Windows sessions hold another "Local\" mutex; a lock on
  // one byte far beyond any real size serialises every appender of the file,
  // also where an append-only write alone is not atomic.
  OVERLAPPED region{};
  region.Offset = 0xFFFFFFFEu;
  region.OffsetHigh = 0x7FFFFFFFu;
  bool locked = LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &region) != FALSE;
  DWORD written = 0;
  bool ok = WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size();
  if (locked) UnlockFileEx(h.get(), 0, 1, 0, &region);
  return ok;
}

void ApplyAcls() {
  // The descriptors must convert, or nothing is applied and the flag stays.
  SecurityFromSddl fileSec(kLogFileSddl);
  SecurityFromSddl dirSec(kLogsDirSddl);
  if (!fileSec.get() || !dirSec.get()) return;
  bool usable = morvane::EnsureMorvaneFolder();
  g_folder_usable = usable;
  if (usable) {
    CreateLogsFolder();
    morvane::ApplyDaclByHandle(kLogsDir, kLogsDirSddl, true, false);
    morvane::ApplyDaclByHandle(kLogFile, kLogFileSddl, false, false);
  }
  g_log_acls_applied = true;
}

void Write(const std::string& line) {
  try {
    MutexGuard lock;
    if (!FolderReady()) return;
    // The folders are made again only when the file does not open (below).
    RotateIfLarge();
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::string bytes = FormatLine(now, line);
    if (!AppendToFile(kLogFile, bytes)) {
      ApplyAcls();
      if (g_folder_usable) AppendToFile(kLogFile, bytes);
    }
  } catch (...) {
    // A line that cannot be written is lost; the caller never sees it.
  }
}

const std::string& SupportText() {
  static const std::string text =
      "Morvane Windows support logs\r\n"
      "============================\r\n"
      "\r\n"
      "If Morvane has a problem (connect fail, disconnect, DNS, update),\r\n"
      "send these files from the logs folder to support:\r\n"
      "\r\n"
      "  1) logs\\tunnel.log      (current session / recent events)\r\n"
      "  2) logs\\tunnel.log.old  (previous rotated log, if present)\r\n"
      "\r\n"
      "Folder:\r\n"
      "  C:\\ProgramData\\Morvane\\logs\r\n"
      "\r\n"
      "In the app: Settings \xE2\x86\x92 Logs (opens the logs folder).\r\n"
      "Do not send VPN account passwords or full server configs.\r\n"
      "Also disconnect other VPNs before testing Morvane.\r\n";
  return text;
}

void StartSession(const std::string& role) {
  try {
    {
      MutexGuard lock;
      if (FolderReady() && GetFileAttributesW(kSupportFile) == INVALID_FILE_ATTRIBUTES) {
        // CREATE_NEW: an entry that exists under the name (a planted link
        // among them) is never opened or overwritten.
        HANDLE raw = CreateFileW(kSupportFile, GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (raw != INVALID_HANDLE_VALUE) {
          morvane::UniqueHandle h(raw);
          const std::string& text = SupportText();
          DWORD written = 0;
          WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        }
      }
    }
    Write("=== session banner role=" + role + " os=" + GetWindowsVersionString() +
          " pid=" + std::to_string(GetCurrentProcessId()) + " ===");
    Write("Support: if something fails, send C:\\ProgramData\\Morvane\\logs\\tunnel.log to "
          "Morvane support (see C:\\ProgramData\\Morvane\\SUPPORT.txt)");
  } catch (...) {
  }
}

}  // namespace TunnelLog

std::string WindowsVersionFrom(RtlGetVersionFn rtlGetVersion) {
  if (!rtlGetVersion) return "Windows(unknown)";
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (rtlGetVersion(&info) != 0) return "Windows(unknown)";
  return "Windows " + std::to_string(info.dwMajorVersion) + "." +
         std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber);
}

std::string GetWindowsVersionString() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return "Windows(unknown)";
  auto fn = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  return WindowsVersionFrom(fn);
}
