// The shared file log of both processes: C:\ProgramData\Morvane\logs\tunnel.log.
//
// The pieces live beside this file: writing a line (tunnel_log.cpp), the log
// mutex (log_mutex.cpp), the range lock (range_lock.h), rotation
// (log_rotation.h), copy-and-cut (copy_and_cut.h), the folders, files and
// their DACLs (log_files.h), and a session's start with SUPPORT.txt
// (log_session.cpp).
#pragma once

#include <windows.h>

#include <ctime>
#include <string>

namespace TunnelLog {

// Appends one time-stamped line under the named mutex "Local\Morvane_TunnelLog".
// Never fails visibly: a line that cannot be written is dropped. The process
// keeps tunnel.log open between lines; the line has reached the file when
// Write returns. Above 5 MiB the file is rotated first: renamed to
// tunnel.log.old or, when a reader without delete sharing stops the rename,
// copied there and cut in place.
void Write(const std::string& line);

// Writes SUPPORT.txt once and the session banner with the given role.
void StartSession(const std::string& role);

// Applies the DACLs of the logs folder and tunnel.log.
void ApplyAcls();

// Longest wait for an object that another user may hold: the file's range
// lock (Users may read tunnel.log, which is all a lock needs), or a log mutex
// that another user created before us (the service's "Local\" namespace is
// the global one, open to every user). Our own writers hold either for one
// line (a rotation included, a few milliseconds). Each of the two waits has
// its own flag: after a wait for one of them ran out, lines only try to get
// that one (no wait) until they get it again: a held lock costs one wait,
// not one per line.
constexpr DWORD kLockWaitMs = 250;

// After a rotation failed (tunnel.log could be neither renamed nor copied
// and cut), lines go on to the long file and the next try comes this much
// later, not at every line.
constexpr DWORD kRotateRetryMs = 3000;

// The wait for a log mutex that one of our own accounts created: its DACL
// comes from the creator's token, so only that account, SYSTEM and the
// Administrators can hold it.
constexpr DWORD kOwnMutexWaitMs = 30000;

// The wait for the log mutex, from the owner of the mutex object, the account
// of this process and the owner this process gives the objects it makes.
DWORD LogMutexWaitFor(PSID mutexOwner, PSID processUser, PSID processDefaultOwner);

// A new handle of the log mutex, opened (or created, with the owner Windows
// gives it) as the writers open it. For tests and tools that hold the mutex;
// the caller closes it.
HANDLE OpenLogMutex();

// Holds the log mutex for one scope and releases it when leaving the scope.
// The process opens "Local\Morvane_TunnelLog" once and keeps that handle.
class MutexGuard {
 public:
  // Waits for the log mutex as LogMutexWaitFor says; holds nothing when the
  // wait runs out or the mutex cannot be created.
  MutexGuard();
  ~MutexGuard();
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  bool held() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};

// What the lines of this process met so far, for tests: bounded waits for
// the log mutex and the range lock (a mere try is not counted), how many of
// them ran out, and the rotations tried and done (renamed, or copied to
// tunnel.log.old and cut in place).
struct LockCounters {
  unsigned long mutexWaits = 0;
  unsigned long mutexTimeouts = 0;
  unsigned long rangeWaits = 0;
  unsigned long rangeTimeouts = 0;
  unsigned long rotationTries = 0;
  unsigned long rotationsDone = 0;
};
LockCounters LockCountersForTesting();

// Tests: ends the wait after a failed rotation now, as if the retry time had
// passed.
void EndRotationRetryWaitForTesting();

// Tests: the bound of the log mutex wait in place of the one its owner gives
// (0: that one again).
void SetMutexWaitForTesting(DWORD ms);

// The bytes one Write appends for `line` at time `when`: local time stamp,
// a blank, the line, CR LF; every LF inside the line becomes CR LF as well.
std::string FormatLine(std::time_t when, const std::string& line);

// Appends `bytes` to the file at `path` with a single write through a handle
// opened for appending only, as a writer does that does not hold the log
// mutex (a rival holds it, or the writer is in another Windows session): on
// Windows one append-only write lands whole by itself; where it does not
// (Wine), an exclusive byte-range lock of the file, waited for as long as the
// mutex at most, keeps the writers apart.
// A new file gets the tunnel.log DACL. Refuses a reparse point or a file with
// a second hard link. False when nothing was written.
bool AppendToFile(const std::wstring& path, const std::string& bytes);

// The text of SUPPORT.txt.
const std::string& SupportText();

}  // namespace TunnelLog

// "Windows <major>.<minor>.<build>" from RtlGetVersion, or "Windows(unknown)".
std::string GetWindowsVersionString();

// The same from a given RtlGetVersion (null: not found). Tests call it directly.
using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
std::string WindowsVersionFrom(RtlGetVersionFn rtlGetVersion);
