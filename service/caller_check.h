// Who may talk to the service: a process whose executable lies in the very
// folder of the running service program. Decided per connection, from the
// pipe's client process id, and checked again once the command word is in.
// Before a request is served, the process held is confirmed as the pipe's own
// client: it still runs, and its user is the user the pipe's client connected
// as. A process id names a process only while it runs: the client that
// connected may have ended and handed its pipe handle to another program, or
// its id may belong to another process by the time it was opened.
#pragma once

#include <windows.h>

#include <string>

// The caller's process, opened with SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION.
inline constexpr DWORD kCallerProcessAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

// True with `*process` set to the open caller; false (logged) with it null.
bool VerifyPipeClient(HANDLE pipe, HANDLE* process);

// After the command word: the caller still runs and still lies in the folder.
bool RecheckPipeClient(HANDLE* process);

// The verdict on a held caller before its request is served.
enum class CallerVerdict {
  kConfirmed,  // alive, and its user is the pipe client's
  kGone,       // the process has ended
  kMismatch,   // its user is not the pipe client's
  kUnreadable  // one of the two identities could not be read
};

// The rule itself, on what was read: `processSid` is the user SID of the held
// process's token, `clientSid` that of the pipe client's own identity, both
// as text ("S-1-5-21-..."); empty when it could not be read.
CallerVerdict JudgeCaller(bool processAlive, const std::string& processSid,
                          const std::string& clientSid);

// The log line and the reply text of a verdict other than kConfirmed.
std::string CallerRefusalLogLine(CallerVerdict verdict);
std::string CallerRefusalReply(CallerVerdict verdict);

// The Win32 reads behind the rule, one table so that a test can feed any
// identity. The real table is used unless a test replaced it.
struct CallerIdentityCalls {
  // WaitForSingleObject(process, 0) == WAIT_TIMEOUT.
  bool (*process_alive)(HANDLE process);
  // The user SID of the process's token (OpenProcessToken, TokenUser); empty
  // and `*error` set on failure.
  std::string (*process_user_sid)(HANDLE process, DWORD* error);
  // The user SID of the pipe client's identity, read while the pipe thread
  // impersonates it (ImpersonateNamedPipeClient, OpenThreadToken as self,
  // TokenUser; RevertToSelf on every path). Data must have been read from the
  // pipe first. Empty and `*error` set on failure.
  std::string (*pipe_client_sid)(HANDLE pipe, DWORD* error);
};
const CallerIdentityCalls& RealCallerIdentityCalls();
// Test set-up only: nullptr restores the system's calls.
void SetCallerIdentityCallsForTesting(const CallerIdentityCalls* calls);

// After the whole request is in, before anything is done for it: the verdict
// on `process` as the client of `pipe`, each refusal logged.
CallerVerdict ConfirmPipeCaller(HANDLE pipe, HANDLE process);

// The Win32 form of the process's image path.
bool QueryProcessImagePath(HANDLE process, std::wstring* out);

// The folder of the running executable, without a trailing separator; empty on failure.
std::wstring GetServiceDirectory();

// Whether the image lies directly in the service's folder (letter case aside).
bool IsPathInServiceDirectory(const std::wstring& imagePath);

// The folder rule itself: the image's folder (up to its last "\" or "/") and
// `folder` are the same text ignoring case; no normalisation.
bool IsPathInFolder(const std::wstring& imagePath, const std::wstring& folder);

// Every character through towlower.
std::wstring ToLowerWide(std::wstring text);

// The text before the last "\" or "/"; empty when there is none.
std::wstring FolderOfPath(const std::wstring& path);
