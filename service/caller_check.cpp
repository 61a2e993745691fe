#include "service/caller_check.h"

#include <sddl.h>

#include <atomic>
#include <cwctype>
#include <vector>

#include "engine/common/text.h"
#include "engine/common/win_handle.h"
#include "engine/log/tunnel_log.h"

using morvane::UniqueHandle;

namespace {

constexpr DWORD kFirstPathBuffer = 1024;
constexpr DWORD kLongestPath = 32768;

std::atomic<const CallerIdentityCalls*> g_identity_calls{nullptr};

// The user SID of an open token, as text; empty with `*error` set on failure.
std::string TokenUserSid(HANDLE token, DWORD* error) {
  alignas(8) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenUser, user, sizeof(user), &size)) {
    *error = GetLastError();
    return {};
  }
  morvane::UniqueLocal<wchar_t*> text;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, text.out())) {
    *error = GetLastError();
    return {};
  }
  return morvane::WideToUtf8(text.get());
}

bool RealProcessAlive(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

std::string RealProcessUserSid(HANDLE process, DWORD* error) {
  HANDLE opened = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &opened)) {
    *error = GetLastError();
    return {};
  }
  UniqueHandle token(opened);
  return TokenUserSid(token.get(), error);
}

std::string RealPipeClientSid(HANDLE pipe, DWORD* error) {
  if (!ImpersonateNamedPipeClient(pipe)) {
    *error = GetLastError();
    return {};
  }
  // Opened as the service itself: an identification-level identity may be
  // queried, and the open is checked against the service's own rights.
  HANDLE opened = nullptr;
  const BOOL haveToken = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &opened);
  const DWORD openError = GetLastError();
  // Back to the service's own identity before anything else is done.
  if (!RevertToSelf()) {
    *error = GetLastError();
    if (haveToken) CloseHandle(opened);
    TunnelLog::Write("IPC: RevertToSelf failed err=" + std::to_string(*error));
    return {};
  }
  if (!haveToken) {
    *error = openError;
    return {};
  }
  UniqueHandle token(opened);
  return TokenUserSid(token.get(), error);
}

const CallerIdentityCalls& IdentityCalls() {
  const CallerIdentityCalls* calls = g_identity_calls.load();
  return calls ? *calls : RealCallerIdentityCalls();
}

}  // namespace

CallerVerdict JudgeCaller(bool processAlive, const std::string& processSid,
                          const std::string& clientSid) {
  if (!processAlive) return CallerVerdict::kGone;
  if (processSid.empty() || clientSid.empty()) return CallerVerdict::kUnreadable;
  // SIDs as ConvertSidToStringSid writes them: one spelling each.
  return processSid == clientSid ? CallerVerdict::kConfirmed : CallerVerdict::kMismatch;
}

std::string CallerRefusalLogLine(CallerVerdict verdict) {
  switch (verdict) {
    case CallerVerdict::kGone:
      return "IPC reject: caller process exited before its request was served";
    case CallerVerdict::kMismatch:
      return "IPC reject: caller identity mismatch (the pipe's client is not the verified process's user)";
    case CallerVerdict::kUnreadable:
      return "IPC reject: caller identity unavailable";
    case CallerVerdict::kConfirmed:
      break;
  }
  return {};
}

std::string CallerRefusalReply(CallerVerdict verdict) {
  switch (verdict) {
    case CallerVerdict::kGone:
      return "ERR:The calling process has ended; the request was not served.";
    case CallerVerdict::kMismatch:
      return "ERR:The pipe's client is not the calling process; the request was not served.";
    case CallerVerdict::kUnreadable:
      return "ERR:The caller's identity could not be read; the request was not served.";
    case CallerVerdict::kConfirmed:
      break;
  }
  return {};
}

const CallerIdentityCalls& RealCallerIdentityCalls() {
  static const CallerIdentityCalls calls = {RealProcessAlive, RealProcessUserSid, RealPipeClientSid};
  return calls;
}

void SetCallerIdentityCallsForTesting(const CallerIdentityCalls* calls) { g_identity_calls = calls; }

CallerVerdict ConfirmPipeCaller(HANDLE pipe, HANDLE process) {
  const CallerIdentityCalls& calls = IdentityCalls();
  const bool alive = process && calls.process_alive(process);
  std::string processSid;
  std::string clientSid;
  DWORD processError = 0;
  DWORD clientError = 0;
  if (alive) {
    processSid = calls.process_user_sid(process, &processError);
    clientSid = calls.pipe_client_sid(pipe, &clientError);
  }
  const CallerVerdict verdict = JudgeCaller(alive, processSid, clientSid);
  if (verdict == CallerVerdict::kUnreadable) {
    TunnelLog::Write(CallerRefusalLogLine(verdict) + " (" +
                     (processSid.empty() ? "process token err=" + std::to_string(processError)
                                         : "pipe client err=" + std::to_string(clientError)) +
                     ")");
  } else if (verdict != CallerVerdict::kConfirmed) {
    TunnelLog::Write(CallerRefusalLogLine(verdict));
  }
  return verdict;
}

std::wstring ToLowerWide(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

std::wstring FolderOfPath(const std::wstring& path) {
  const std::size_t cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return std::wstring();
  return path.substr(0, cut);
}

bool IsPathInFolder(const std::wstring& imagePath, const std::wstring& folder) {
  if (folder.empty()) return false;
  if (imagePath.find_last_of(L"\\/") == std::wstring::npos) return false;
  return ToLowerWide(FolderOfPath(imagePath)) == ToLowerWide(folder);
}

std::wstring GetServiceDirectory() {
  for (DWORD size = kFirstPathBuffer; size <= kLongestPath; size *= 2) {
    std::vector<wchar_t> buffer(size, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (n == 0) return std::wstring();
    if (n < size - 1) return FolderOfPath(std::wstring(buffer.data(), n));
  }
  return std::wstring();
}

bool IsPathInServiceDirectory(const std::wstring& imagePath) {
  return IsPathInFolder(imagePath, GetServiceDirectory());
}

bool QueryProcessImagePath(HANDLE process, std::wstring* out) {
  if (!process || !out) return false;
  for (DWORD size = kFirstPathBuffer; size <= kLongestPath; size *= 2) {
    std::vector<wchar_t> buffer(size, L'\0');
    DWORD length = size;
    if (QueryFullProcessImageNameW(process, 0, buffer.data(), &length)) {
      out->assign(buffer.data(), length);
      return true;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  }
  return false;
}

bool VerifyPipeClient(HANDLE pipe, HANDLE* process) {
  if (!process) return false;
  *process = nullptr;
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid) || pid == 0) {
    TunnelLog::Write("IPC reject: caller pid unavailable");
    return false;
  }
  HANDLE caller = OpenProcess(kCallerProcessAccess, FALSE, pid);
  if (!caller) {
    TunnelLog::Write("IPC reject: OpenProcess failed for pid " + std::to_string(pid));
    return false;
  }
  std::wstring image;
  if (!QueryProcessImagePath(caller, &image)) {
    CloseHandle(caller);
    TunnelLog::Write("IPC reject: caller image path unavailable");
    return false;
  }
  if (!IsPathInServiceDirectory(image)) {
    CloseHandle(caller);
    TunnelLog::Write("IPC reject: caller outside install directory");
    return false;
  }
  *process = caller;
  return true;
}

bool RecheckPipeClient(HANDLE* process) {
  if (!process || !*process) return false;
  const DWORD wait = WaitForSingleObject(*process, 0);
  if (wait == WAIT_OBJECT_0) {
    TunnelLog::Write("IPC reject: caller process exited before command handled");
    return false;
  }
  if (wait != WAIT_TIMEOUT) {
    TunnelLog::Write("IPC reject: caller process wait failed err=" + std::to_string(GetLastError()));
    return false;
  }
  std::wstring image;
  if (!QueryProcessImagePath(*process, &image)) {
    TunnelLog::Write("IPC reject: caller image re-query failed");
    return false;
  }
  if (!IsPathInServiceDirectory(image)) {
    TunnelLog::Write("IPC reject: caller path changed outside install directory");
    return false;
  }
  return true;
}
