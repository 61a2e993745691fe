#include "service/caller_check.h"

#include <cwctype>
#include <vector>

#include "engine/log/tunnel_log.h"

namespace {

constexpr DWORD kFirstPathBuffer = 1024;
constexpr DWORD kLongestPath = 32768;

}  // namespace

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
