// Who may talk to the service: a process whose executable lies in the very
// folder of the running service program. Decided per connection, from the
// pipe's client process id, and checked again once the command word is in.
#pragma once

#include <windows.h>

#include <string>

// The caller's process, opened with SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION.
inline constexpr DWORD kCallerProcessAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

// True with `*process` set to the open caller; false (logged) with it null.
bool VerifyPipeClient(HANDLE pipe, HANDLE* process);

// After the command word: the caller still runs and still lies in the folder.
bool RecheckPipeClient(HANDLE* process);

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
