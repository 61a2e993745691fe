// Writing a line: the process's kept tunnel.log, opened afresh from its name
// (rotating it when due) whenever it is no longer the current file.
#include "engine/log/tunnel_log.h"

#include <chrono>
#include <mutex>

#include "engine/common/win_handle.h"
#include "engine/log/copy_and_cut.h"
#include "engine/log/kept_log.h"
#include "engine/log/log_counters.h"
#include "engine/log/log_files.h"
#include "engine/log/log_rotation.h"
#include "engine/log/range_lock.h"

namespace TunnelLog {

KeptLog& Kept() {
  static KeptLog* kept = new KeptLog();
  return *kept;
}

namespace {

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

}  // namespace TunnelLog
