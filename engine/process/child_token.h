// The rights a child program runs with.
//
// On the service path the engine runs as LocalSystem, and Xray runs a
// configuration that any local user may hand in. So every xray.exe the
// service starts (the session's Xray, its configuration test, the statistics
// and API queries) runs with a copy of the service's own token that holds no
// privilege and carries the low integrity level: Windows then refuses it every
// write to a file, folder or registry key without an explicit low label,
// whatever the DACL grants, while sockets and reads (its own folder, its data
// files, the temporary configuration) still work. The token is not made
// write-restricted. Such a child is created suspended, put in a job of its
// own (its processes end with the job) and only then resumed. When the token
// cannot be made, the start fails; nothing falls back to the full token.
#pragma once

#include <windows.h>

#include <string>

#include "engine/common/win_handle.h"

namespace morvane {

enum class ChildRights {
  kEngine,        // the engine's own token (the in-process path, tun2socks)
  kLowRestricted  // a privilege-free, low-integrity copy of it
};

// The rights of every xray.exe the engine starts: restricted when the tunnel
// service hosts the engine, the engine's own otherwise.
ChildRights XrayChildRights();

// The low integrity level's SID, "S-1-16-4096".
extern const char kLowIntegritySid[];

// The Win32 calls that make the token, one table so that a test can see
// exactly what is asked for and make any step fail. The real table holds the
// system's functions; shipped builds never change it.
struct TokenCalls {
  BOOL(WINAPI* open_process_token)(HANDLE process, DWORD access, PHANDLE token);
  BOOL(WINAPI* create_restricted_token)(HANDLE existing, DWORD flags, DWORD disableSidCount,
                                        PSID_AND_ATTRIBUTES sidsToDisable,
                                        DWORD deletePrivilegeCount,
                                        PLUID_AND_ATTRIBUTES privilegesToDelete,
                                        DWORD restrictedSidCount,
                                        PSID_AND_ATTRIBUTES sidsToRestrict, PHANDLE newToken);
  BOOL(WINAPI* set_token_information)(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info,
                                      DWORD length);
};
const TokenCalls& RealTokenCalls();

// Makes the child token from this process's own token through `calls`:
// CreateRestrictedToken with DISABLE_MAX_PRIVILEGE (no SID disabled, no
// restricting SID), then the low integrity level set on the copy. On failure
// the handle is empty and `error` names the step and its Win32 error.
UniqueHandle MakeLowRestrictedToken(const TokenCalls& calls, std::string* error);

// The same with the process's table (the system's calls unless a test
// replaced them).
UniqueHandle MakeLowRestrictedToken(std::string* error);
// Test set-up only: nullptr restores the system's calls.
void SetTokenCallsForTesting(const TokenCalls* calls);

}  // namespace morvane
