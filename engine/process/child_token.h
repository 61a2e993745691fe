// The rights a child program runs with.
//
// On the service path the engine runs as LocalSystem, and Xray runs a
// configuration that any local user may hand in. So every xray.exe of a
// service session (the session's Xray, its configuration test, the
// statistics and API queries, proxy mode) runs with the rights of the user
// who asked for the session, and with less: the token is made once, at the
// session's start, from the token of the caller's own process (the one the
// pipe server verified), as a primary token that holds no privilege and
// carries the low integrity level. Windows then decides what that Xray may
// read and write as it would for the user, and refuses it every write to a
// file, folder or registry key without an explicit low label. The token is
// not made write-restricted. Its session is the engine's own (the service's
// is 0), see child_launch.cpp: it is set only where the caller's token is in
// another one, since setting it takes SeTcbPrivilege, which LocalSystem holds
// and an administrator's console ("--console") does not; the console and its
// caller share one session. The child's environment is the caller's own block (not
// the service's), with Xray's own variables removed.
//
// When the caller's token cannot be opened or made, the session does not
// start; nothing ever falls back to the service's own token.
//
// tun2socks.exe and the network commands keep the engine's rights: they
// take no user text.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "engine/common/win_handle.h"

namespace morvane {

enum class ChildRights {
  kEngine,        // the engine's own token (the in-process path, tun2socks)
  kLowRestricted  // the session caller's token, privilege-free and low (CallerRights)
};

// The rights of every xray.exe the engine starts: the caller's restricted
// rights when the tunnel service hosts the engine, the engine's own otherwise.
ChildRights XrayChildRights();

// The low integrity level's SID, "S-1-16-4096".
extern const char kLowIntegritySid[];

// The session rule: a child token is moved to the engine's own session only
// where it is in another one.
bool ChildTokenSessionMustBeSet(DWORD engineSession, DWORD tokenSession);

// The Win32 calls that make the caller's rights, one table so that a test can
// see exactly what is asked for and make any step fail. The real table holds
// the system's functions; shipped builds never change it.
struct TokenCalls {
  BOOL(WINAPI* open_process_token)(HANDLE process, DWORD access, PHANDLE token);
  BOOL(WINAPI* duplicate_token_ex)(HANDLE existing, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                                   SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type,
                                   PHANDLE newToken);
  BOOL(WINAPI* create_restricted_token)(HANDLE existing, DWORD flags, DWORD disableSidCount,
                                        PSID_AND_ATTRIBUTES sidsToDisable,
                                        DWORD deletePrivilegeCount,
                                        PLUID_AND_ATTRIBUTES privilegesToDelete,
                                        DWORD restrictedSidCount,
                                        PSID_AND_ATTRIBUTES sidsToRestrict, PHANDLE newToken);
  BOOL(WINAPI* set_token_information)(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info,
                                      DWORD length);
  BOOL(WINAPI* get_token_information)(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info,
                                      DWORD length, PDWORD returned);
  BOOL(WINAPI* create_environment_block)(LPVOID* environment, HANDLE token, BOOL inherit);
  BOOL(WINAPI* destroy_environment_block)(LPVOID environment);
  BOOL(WINAPI* process_id_to_session_id)(DWORD processId, DWORD* sessionId);
};
const TokenCalls& RealTokenCalls();
// Test set-up only: nullptr restores the system's calls.
void SetTokenCallsForTesting(const TokenCalls* calls);

// What every xray.exe of one service session runs with.
struct CallerRights {
  UniqueHandle token;        // primary, DISABLE_MAX_PRIVILEGE, low integrity, the engine's session
  std::wstring environment;  // the caller's own block without Xray's variables
  std::string user_sid;      // the caller's user SID as text ("S-1-5-21-...")
  DWORD source_pid = 0;      // the process whose token it was made from
  DWORD session_id = 0;      // the token's session: the engine's own
};

// Makes the rights from `callerProcess` (opened with at least
// PROCESS_QUERY_LIMITED_INFORMATION) through `calls`: OpenProcessToken,
// DuplicateTokenEx as a primary token, CreateRestrictedToken with
// DISABLE_MAX_PRIVILEGE (no SID disabled, no restricting SID), the copy's
// session set to the engine's own (ProcessIdToSessionId of this process)
// where it differs, the low integrity level on the copy, the caller's user SID,
// and CreateEnvironmentBlock from the caller's token without the engine's
// own environment. On failure: nullptr, and `error` says that the caller's
// rights could not be taken, with the step and its Win32 error.
std::shared_ptr<const CallerRights> MakeCallerRights(const TokenCalls& calls, HANDLE callerProcess,
                                                     std::string* error);
// The same with the process's table (the system's calls unless a test
// replaced them).
std::shared_ptr<const CallerRights> MakeCallerRights(HANDLE callerProcess, std::string* error);

// The rights of the session the service runs now; nullptr when there is none
// (then no restricted child can start). A child that is starting keeps its
// own reference.
std::shared_ptr<const CallerRights> SessionCallerRights();
void SetSessionCallerRights(std::shared_ptr<const CallerRights> rights);
// The service hands the rights of the start it is about to make here; the
// engine's start takes them up once the previous session has stopped, so
// that no Xray of the old session runs with the new caller's rights. The
// session's end drops them: its stop, a start that fails, and a session
// that ends by itself (VpnController::RelayStateChange).
void SetNextSessionCallerRights(std::shared_ptr<const CallerRights> rights);
void BeginSessionCallerRights();
void EndSessionCallerRights();

// The session caller's user SID, for the configuration file's read entry;
// empty when the engine runs in the user's own process.
std::string SessionCallerSid();

// Whether an environment entry ("NAME=value") sets one of Xray's own
// variables: a name beginning with "XRAY_" or "xray." in any letter case
// (the core reads both spellings).
bool IsXrayVariable(const std::wstring& entry);

// `block` (NUL-terminated entries ending in an empty one) without Xray's
// variables, in the same form.
std::wstring WithoutXrayVariables(const std::wstring& block);

// The value of XRAY_LOCATION_ASSET in `block`; empty when it has none.
std::wstring AssetFolderIn(const std::wstring& block);

// The block a child with the caller's rights gets: `callerBlock` without
// Xray's variables, with the engine's XRAY_LOCATION_ASSET added when it is
// not empty.
std::wstring CallerChildEnvironment(const std::wstring& callerBlock,
                                    const std::wstring& engineAssetFolder);

}  // namespace morvane
