#include "engine/log/tunnel_log.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/common/kept_handle.h"
#include "engine/common/morvane_folder.h"
#include "engine/common/win_handle.h"

namespace TunnelLog {

namespace {

const wchar_t kMutexName[] = L"Local\\Morvane_TunnelLog";
const wchar_t kMorvaneDir[] = L"C:\\ProgramData\\Morvane";
const wchar_t kLogsDir[] = L"C:\\ProgramData\\Morvane\\logs";
const wchar_t kLogFile[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log";
const wchar_t kOldLogFile[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log.old";
const wchar_t kSupportFile[] = L"C:\\ProgramData\\Morvane\\SUPPORT.txt";
const wchar_t kLogsDirSddl[] = L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a3;;;BU)";
const wchar_t kLogFileSddl[] = L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x120185;;;BU)";
constexpr unsigned long long kRotateAbove = 0x500000;

// Set once the DACLs were applied in this process; cleared by a rotation.
std::atomic<bool> g_log_acls_applied{false};
// Whether the Morvane folder and the logs folder were found usable the last time.
std::atomic<bool> g_folder_usable{false};
// Set when a wait for the log mutex ran out: somebody holds it far longer
// than one line. Cleared when the mutex is got again.
std::atomic<bool> g_mutex_contested{false};
// The same for the range lock, on its own.
std::atomic<bool> g_range_contested{false};
// Before this tick count no rotation is tried again (after a failed one).
std::atomic<ULONGLONG> g_rotate_retry_at{0};
// A test's bound of the mutex wait (0: none).
std::atomic<DWORD> g_mutex_wait_override{0};

struct AtomicCounters {
  std::atomic<unsigned long> mutexWaits{0}, mutexTimeouts{0}, rangeWaits{0}, rangeTimeouts{0},
      rotationTries{0}, rotationsDone{0};
};
AtomicCounters g_counters;

bool RotationDue() { return GetTickCount64() >= g_rotate_retry_at.load(); }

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
SECURITY_ATTRIBUTES* LogFileSecurity() {
  static SecurityFromSddl sec(kLogFileSddl);
  return sec.get();
}

// The wait for the log mutex of this process, set when the handle is opened.
std::atomic<DWORD> g_mutex_wait_ms{kLockWaitMs};

// The account of this process and the owner it gives new objects.
struct ProcessSids {
  ProcessSids() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return;
    morvane::UniqueHandle token(raw);
    DWORD size = 0;
    if (GetTokenInformation(token.get(), TokenUser, userBuf, sizeof(userBuf), &size))
      user = reinterpret_cast<TOKEN_USER*>(userBuf)->User.Sid;
    if (GetTokenInformation(token.get(), TokenOwner, ownerBuf, sizeof(ownerBuf), &size))
      owner = reinterpret_cast<TOKEN_OWNER*>(ownerBuf)->Owner;
  }
  PSID user = nullptr;
  PSID owner = nullptr;
  alignas(TOKEN_USER) BYTE userBuf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
  alignas(TOKEN_OWNER) BYTE ownerBuf[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE] = {};
};

}  // namespace

// A mutex made here names its owner explicitly: the token's default owner, as
// Windows would give it anyway (Wine records none otherwise); the DACL is the
// token's default. Also decides this process's wait for it from its owner.
HANDLE OpenLogMutex() {
  ProcessSids sids;
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
  if (sids.owner && InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
      SetSecurityDescriptorOwner(&sd, sids.owner, FALSE))
    sa.lpSecurityDescriptor = &sd;
  HANDLE m = CreateMutexW(sa.lpSecurityDescriptor ? &sa : nullptr, FALSE, kMutexName);
  if (!m && sa.lpSecurityDescriptor) m = CreateMutexW(nullptr, FALSE, kMutexName);
  if (!m) return nullptr;
  PSID owner = nullptr;
  morvane::UniqueLocal<PSECURITY_DESCRIPTOR> found;
  if (GetSecurityInfo(m, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, found.out()) != ERROR_SUCCESS)
    owner = nullptr;
  g_mutex_wait_ms = LogMutexWaitFor(owner, sids.user, sids.owner);
  return m;
}

namespace {

// The process's handle of the log mutex, opened on first use and kept open:
// each line still waits for the mutex, only the name lookup is not repeated.
// Null while the mutex cannot be created; the next line tries again.
HANDLE LogMutexHandle() {
  static std::atomic<HANDLE> cached{nullptr};
  return morvane::KeepFirstHandle(cached, OpenLogMutex, CloseHandle);
}

// The process's open tunnel.log, kept between lines. `mutex` orders the
// threads of this process and is taken before the log mutex, which orders
// the processes. Never destroyed: exit-time destructors elsewhere still log.
struct KeptLog {
  // Timed: a thread that ended in the middle of a line (every other thread is
  // ended abruptly when the process exits) never lets go of it.
  std::timed_mutex mutex;
  morvane::UniqueHandle file;
};

KeptLog& Kept() {
  static KeptLog* kept = new KeptLog();
  return *kept;
}

void CreateLogsFolder() {
  SecurityFromSddl sec(kLogsDirSddl);
  CreateDirectoryW(kLogsDir, sec.get());
}

bool FolderReady() {
  if (!g_log_acls_applied || !g_folder_usable) ApplyAcls();
  return g_folder_usable;
}

bool IsPlain(HANDLE h, bool expectDirectory) {
  morvane::FileObjectFacts facts;
  return morvane::QueryFileObjectFacts(h, &facts) &&
         morvane::IsPlainFileObject(facts, expectDirectory);
}

// A folder of the log's path, opened as itself (never followed) and without
// delete sharing: while it is held nobody can rename it or put a link in its
// place, so the path below it stays what was checked. Empty when it is not a
// plain folder.
morvane::UniqueHandle PinFolder(const wchar_t* path) {
  morvane::UniqueHandle h(CreateFileW(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
  if (!h || !IsPlain(h.get(), true)) return morvane::UniqueHandle();
  return h;
}

// Opens a file for appending, never through a link; a missing file is created
// with the tunnel.log DACL. Empty unless it is a plain file with one name.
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

// Opens an existing file itself (never followed) for renaming or deleting it.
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

// An exclusive lock of one byte far beyond any real size of tunnel.log,
// held for one scope. Every writer takes it for its write: it keeps apart
// the writers that do not share one log mutex (another Windows session, or
// a rival holds the mutex) where one append alone is not atomic, and it
// keeps every writer out while a rotation copies and cuts the file. The wait
// is bounded like the mutex's; not held when it ran out or the file takes no
// locks.
class RangeLock {
 public:
  explicit RangeLock(HANDLE h) : h_(h) {
    region_.Offset = 0xFFFFFFFEu;
    region_.OffsetHigh = 0x7FFFFFFFu;
    const DWORD wait = g_range_contested ? 0 : kLockWaitMs;
    if (wait) ++g_counters.rangeWaits;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
      if (LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &region_)) {
        held_ = true;
        g_range_contested = false;
        return;
      }
      if (GetLastError() != ERROR_LOCK_VIOLATION) return;  // no lock to be had
      if (GetTickCount64() - start >= wait) {
        if (wait) ++g_counters.rangeTimeouts;
        g_range_contested = true;
        return;
      }
      Sleep(1);
    }
  }
  ~RangeLock() {
    if (held_) UnlockFileEx(h_, 0, 1, 0, &region_);
  }
  RangeLock(const RangeLock&) = delete;
  RangeLock& operator=(const RangeLock&) = delete;
  bool held() const { return held_; }

 private:
  HANDLE h_;
  OVERLAPPED region_{};
  bool held_ = false;
};

// Writes `bytes` with one append-only write under the range lock (written
// anyway when the lock cannot be had).
bool WriteWhole(HANDLE h, const std::string& bytes) {
  RangeLock lock(h);
  DWORD written = 0;
  return WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

// Moves tunnel.log to tunnel.log.old, both opened as themselves, when the
// file at the name is above the size (a writer of another Windows session may
// have rotated it a moment ago). The previous tunnel.log.old is first renamed
// to a name of its own and deleted there: a process that still holds it open
// (a writer that has not logged since the last rotation) keeps it until its
// next line, and the name is free at once. Only names go: a link in either
// place is renamed or removed as the link. Runs with both folders pinned.
void RemoveOldLog() {
  morvane::UniqueHandle old = OpenForRename(kOldLogFile);
  if (!old) return;
  std::wstring doomed = std::wstring(kOldLogFile) + L"." + std::to_wstring(GetCurrentProcessId()) +
                        L"-" + std::to_wstring(GetTickCount64()) + L".deleted";
  RenameByHandle(old.get(), doomed);
  FILE_DISPOSITION_INFO remove{TRUE};
  SetFileInformationByHandle(old.get(), FileDispositionInfo, &remove, sizeof(remove));
}

bool Rotate() {
  morvane::UniqueHandle current = OpenForRename(kLogFile);
  if (!current || !IsPlain(current.get(), false) || FileSize(current.get()) <= kRotateAbove)
    return false;
  RemoveOldLog();
  return RenameByHandle(current.get(), kOldLogFile);
}

// A fresh, empty tunnel.log.old to copy into: made new with the tunnel.log
// DACL, or, when the old one cannot be removed (a reader holds it without
// delete sharing), that same file cut to nothing, if it is a plain file
// with one name. Empty when neither can be had.
morvane::UniqueHandle EmptyOldLog() {
  RemoveOldLog();
  const DWORD access = FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  morvane::UniqueHandle h(
      CreateFileW(kOldLogFile, access, kShareAll, LogFileSecurity(), CREATE_NEW, flags, nullptr));
  if (h) return h;
  h.reset(CreateFileW(kOldLogFile, access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h || !IsPlain(h.get(), false)) return morvane::UniqueHandle();
  FILE_END_OF_FILE_INFO none{};
  if (!SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &none, sizeof(none)))
    return morvane::UniqueHandle();
  return h;
}

// The most a copy-and-cut rotation copies: a file that grew past it while
// rotations failed loses its oldest lines, whole, as the size bound means.
constexpr unsigned long long kCopyAtMost = 2 * kRotateAbove;

// The rotation for a tunnel.log that cannot be renamed (a reader holds it
// without delete sharing: a C runtime fopen, std::ifstream, many log
// viewers), which such readers still allow: with the log mutex held (the
// caller's) and the range lock (every writer takes it), copy the file to
// tunnel.log.old and cut it to nothing in place. Every writer's handle stays
// good: they append at the new end. Runs with both folders pinned. False,
// with nothing cut, when any step fails (an account that may only append to
// tunnel.log cannot cut it).
bool CopyAndCut() {
  morvane::UniqueHandle cur(CreateFileW(kLogFile, FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                        kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!cur || !IsPlain(cur.get(), false)) return false;
  RangeLock lock(cur.get());
  if (!lock.held()) return false;
  const unsigned long long size = FileSize(cur.get());
  if (size <= kRotateAbove) return true;  // another session's writer has just done it
  morvane::UniqueHandle old = EmptyOldLog();
  if (!old) return false;
  std::vector<char> buf(1 << 16);
  unsigned long long at = size > kCopyAtMost ? size - kCopyAtMost : 0;
  bool skipToLineStart = at > 0;
  while (at < size) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<unsigned long long>(buf.size(), size - at));
    DWORD got = 0;
    if (!ReadFile(cur.get(), buf.data(), want, &got, &where) || got == 0) return false;
    at += got;
    const char* from = buf.data();
    DWORD count = got;
    if (skipToLineStart) {
      const char* lf = static_cast<const char*>(std::memchr(from, '\n', count));
      if (!lf) continue;
      skipToLineStart = false;
      count -= static_cast<DWORD>(lf + 1 - from);
      from = lf + 1;
    }
    DWORD written = 0;
    if (count && (!WriteFile(old.get(), from, count, &written, nullptr) || written != count))
      return false;
  }
  FILE_END_OF_FILE_INFO none{};
  return SetFileInformationByHandle(cur.get(), FileEndOfFileInfo, &none, sizeof(none)) != FALSE;
}

// Whether the kept handle is still the tunnel.log to append to: not deleted,
// not above the rotation size (another process may have rotated it away, or
// this one is the first to see it), and still the file found at the name.
bool KeptIsCurrent(HANDLE h) {
  FILE_STANDARD_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof(info))) return false;
  if (info.DeletePending || info.NumberOfLinks == 0) return false;
  unsigned long long size = static_cast<unsigned long long>(info.EndOfFile.QuadPart);
  // Above the size the file is rotated, unless a rotation failed a moment ago.
  if (size > kRotateAbove && RotationDue()) return false;
  WIN32_FILE_ATTRIBUTE_DATA named{};
  if (!GetFileAttributesExW(kLogFile, GetFileExInfoStandard, &named)) return false;
  if (named.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
    return false;
  unsigned long long namedSize =
      (static_cast<unsigned long long>(named.nFileSizeHigh) << 32) | named.nFileSizeLow;
  return namedSize == size;
}

// Opens tunnel.log afresh into `kept`, rotating it first when it is above the
// size (and no failed rotation asks to wait). Every folder of the path is
// checked and held while the file is opened. `haveMutex`: the caller holds
// the log mutex, which a copy-and-cut rotation needs.
bool OpenCurrent(KeptLog& kept, bool haveMutex) {
  kept.file.reset();
  morvane::UniqueHandle base = PinFolder(kMorvaneDir);
  morvane::UniqueHandle logs = base ? PinFolder(kLogsDir) : morvane::UniqueHandle();
  if (!logs) return false;
  morvane::UniqueHandle file = OpenForAppend(kLogFile);
  if (!file) return false;
  if (FileSize(file.get()) > kRotateAbove && RotationDue()) {
    ++g_counters.rotationTries;
    file.reset();
    bool renamed = Rotate();
    file = OpenForAppend(kLogFile);
    if (!file) return false;
    bool rotated = renamed || (haveMutex && CopyAndCut());
    if (rotated) {
      ++g_counters.rotationsDone;
      g_rotate_retry_at = 0;
    } else {
      // The line goes to the long file; lines until the retry time do not
      // try again.
      g_rotate_retry_at = GetTickCount64() + kRotateRetryMs;
    }
    if (renamed) {
      logs.reset();
      base.reset();
      g_log_acls_applied = false;
      ApplyAcls();
      if (!g_folder_usable) return false;
    }
  }
  kept.file = std::move(file);
  return true;
}

}  // namespace

DWORD LogMutexWaitFor(PSID mutexOwner, PSID processUser, PSID processDefaultOwner) {
  auto same = [mutexOwner](PSID sid) {
    return mutexOwner && sid && IsValidSid(mutexOwner) && IsValidSid(sid) &&
           EqualSid(mutexOwner, sid);
  };
  bool ours = morvane::IsTrustedOwnerSid(mutexOwner) || same(processUser) || same(processDefaultOwner);
  return ours ? kOwnMutexWaitMs : kLockWaitMs;
}

MutexGuard::MutexGuard() {
  handle_ = LogMutexHandle();
  if (handle_) {
    const DWORD override = g_mutex_wait_override;
    const DWORD wait = g_mutex_contested ? 0 : (override ? override : g_mutex_wait_ms.load());
    if (wait) ++g_counters.mutexWaits;
    DWORD w = WaitForSingleObject(handle_, wait);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
      g_mutex_contested = false;
    } else {
      if (w == WAIT_TIMEOUT) {
        if (wait) ++g_counters.mutexTimeouts;
        g_mutex_contested = true;
      }
      handle_ = nullptr;
    }
  }
}

LockCounters LockCountersForTesting() {
  LockCounters c;
  c.mutexWaits = g_counters.mutexWaits;
  c.mutexTimeouts = g_counters.mutexTimeouts;
  c.rangeWaits = g_counters.rangeWaits;
  c.rangeTimeouts = g_counters.rangeTimeouts;
  c.rotationTries = g_counters.rotationTries;
  c.rotationsDone = g_counters.rotationsDone;
  return c;
}

void SetMutexWaitForTesting(DWORD ms) { g_mutex_wait_override = ms; }

void EndRotationRetryWaitForTesting() { g_rotate_retry_at = 0; }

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
  morvane::UniqueHandle h = OpenForAppend(path.c_str());
  return h && WriteWhole(h.get(), bytes);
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

namespace {

// Opens tunnel.log into `kept` from its name (every check, a rotation when
// due) and appends `bytes`. When that fails the folders are made again once.
void WriteFromName(KeptLog& kept, const std::string& bytes, bool haveMutex) {
  if (!FolderReady()) return;
  if (!OpenCurrent(kept, haveMutex)) {
    ApplyAcls();
    if (!g_folder_usable || !OpenCurrent(kept, haveMutex)) return;
  }
  if (!WriteWhole(kept.file.get(), bytes)) kept.file.reset();
}

}  // namespace

void Write(const std::string& line) {
  try {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::string bytes = FormatLine(now, line);
    KeptLog& kept = Kept();
    std::unique_lock<std::timed_mutex> threads(kept.mutex, std::defer_lock);
    if (!threads.try_lock_for(std::chrono::milliseconds(kLockWaitMs))) {
      // Another thread of this process holds the kept file and does not let
      // go: write this line through a handle of its own.
      KeptLog once;
      MutexGuard lock;
      WriteFromName(once, bytes, lock.held());
      return;
    }
    MutexGuard lock;
    if (kept.file && KeptIsCurrent(kept.file.get()) && WriteWhole(kept.file.get(), bytes))
      return;
    // First line of the process, or the file changed since the last line:
    // start again from the name.
    WriteFromName(kept, bytes, lock.held());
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
      std::unique_lock<std::timed_mutex> threads(Kept().mutex, std::defer_lock);
      (void)threads.try_lock_for(std::chrono::milliseconds(kLockWaitMs));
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
