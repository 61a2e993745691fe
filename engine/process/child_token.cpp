#include "engine/process/child_token.h"

#include <sddl.h>
#include <userenv.h>

#include <atomic>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/common/engine_host.h"
#include "engine/common/text.h"

namespace morvane {

const char kLowIntegritySid[] = "S-1-16-4096";

ChildRights XrayChildRights() {
  return EngineHostedByService() ? ChildRights::kLowRestricted : ChildRights::kEngine;
}

const TokenCalls& RealTokenCalls() {
  static const TokenCalls calls = {&OpenProcessToken,      &DuplicateTokenEx,
                                   &CreateRestrictedToken, &SetTokenInformation,
                                   &GetTokenInformation,   &CreateEnvironmentBlock,
                                   &DestroyEnvironmentBlock, &ProcessIdToSessionId};
  return calls;
}

namespace {

std::atomic<const TokenCalls*> g_token_calls{nullptr};

std::mutex g_session_mutex;
std::shared_ptr<const CallerRights> g_session_rights;
std::shared_ptr<const CallerRights> g_next_rights;

std::string StepFailed(const char* step, DWORD error) {
  return std::string("The service could not take the caller's rights for Xray: ") + step +
         " failed (err=" + std::to_string(error) + ")";
}

// The entries of a block, without the empty one that ends it.
std::vector<std::wstring> Entries(const std::wstring& block) {
  std::vector<std::wstring> entries;
  for (size_t pos = 0; pos < block.size();) {
    size_t end = block.find(L'\0', pos);
    if (end == std::wstring::npos) end = block.size();
    if (end == pos) break;
    entries.push_back(block.substr(pos, end - pos));
    pos = end + 1;
  }
  return entries;
}

std::wstring Block(const std::vector<std::wstring>& entries) {
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

bool StartsNoCase(const std::wstring& text, const wchar_t* prefix) {
  const size_t n = std::wcslen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::towlower(text[i]) != std::towlower(prefix[i])) return false;
  return true;
}

// The block CreateEnvironmentBlock gave, up to and including its final NUL.
std::wstring CopyBlock(const void* environment) {
  const wchar_t* start = static_cast<const wchar_t*>(environment);
  const wchar_t* p = start;
  while (*p) p += std::wcslen(p) + 1;
  return std::wstring(start, static_cast<size_t>(p - start) + 1);
}

}  // namespace

bool ChildTokenSessionMustBeSet(DWORD engineSession, DWORD tokenSession) {
  return engineSession != tokenSession;
}

bool IsXrayVariable(const std::wstring& entry) {
  return StartsNoCase(entry, L"XRAY_") || StartsNoCase(entry, L"xray.");
}

std::wstring WithoutXrayVariables(const std::wstring& block) {
  std::vector<std::wstring> kept;
  for (std::wstring& e : Entries(block))
    if (!IsXrayVariable(e)) kept.push_back(std::move(e));
  return Block(kept);
}

std::wstring AssetFolderIn(const std::wstring& block) {
  static const wchar_t kName[] = L"XRAY_LOCATION_ASSET=";
  for (const std::wstring& e : Entries(block))
    if (StartsNoCase(e, kName)) return e.substr(std::wcslen(kName));
  return {};
}

std::wstring CallerChildEnvironment(const std::wstring& callerBlock,
                                    const std::wstring& engineAssetFolder) {
  std::vector<std::wstring> entries = Entries(WithoutXrayVariables(callerBlock));
  if (!engineAssetFolder.empty()) entries.push_back(L"XRAY_LOCATION_ASSET=" + engineAssetFolder);
  return Block(entries);
}

std::shared_ptr<const CallerRights> MakeCallerRights(const TokenCalls& calls, HANDLE callerProcess,
                                                     std::string* error) {
  std::string local;
  if (!error) error = &local;
  error->clear();
  auto rights = std::make_shared<CallerRights>();

  // The caller's own token: LocalSystem may open any user's.
  HANDLE opened = nullptr;
  if (!callerProcess ||
      !calls.open_process_token(callerProcess, TOKEN_DUPLICATE | TOKEN_QUERY, &opened)) {
    *error = StepFailed("OpenProcessToken", callerProcess ? GetLastError()
                                                          : static_cast<DWORD>(ERROR_INVALID_HANDLE));
    return nullptr;
  }
  UniqueHandle callerToken(opened);
  rights->source_pid = GetProcessId(callerProcess);

  // A primary token of our own, with the access the steps below need.
  HANDLE duplicated = nullptr;
  if (!calls.duplicate_token_ex(callerToken.get(),
                                TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY |
                                    TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
                                nullptr, SecurityImpersonation, TokenPrimary, &duplicated)) {
    *error = StepFailed("DuplicateTokenEx", GetLastError());
    return nullptr;
  }
  UniqueHandle primary(duplicated);

  HANDLE made = nullptr;
  if (!calls.create_restricted_token(primary.get(), DISABLE_MAX_PRIVILEGE, 0, nullptr, 0, nullptr,
                                     0, nullptr, &made)) {
    *error = StepFailed("CreateRestrictedToken", GetLastError());
    return nullptr;
  }
  UniqueHandle token(made);

  // The child goes into a job of the engine's, and a job holds processes of
  // its own session only. Setting a token's session takes SeTcbPrivilege,
  // which LocalSystem holds and an administrator's console does not: it is
  // set only where the two differ.
  DWORD engineSession = 0;
  if (!calls.process_id_to_session_id(GetCurrentProcessId(), &engineSession)) {
    *error = StepFailed("ProcessIdToSessionId", GetLastError());
    return nullptr;
  }
  DWORD tokenSession = 0;
  DWORD returned = 0;
  if (!calls.get_token_information(token.get(), TokenSessionId, &tokenSession, sizeof(tokenSession),
                                   &returned)) {
    *error = StepFailed("GetTokenInformation(TokenSessionId)", GetLastError());
    return nullptr;
  }
  if (ChildTokenSessionMustBeSet(engineSession, tokenSession)) {
    DWORD session = engineSession;
    if (!calls.set_token_information(token.get(), TokenSessionId, &session, sizeof(session))) {
      *error = StepFailed("SetTokenInformation(TokenSessionId)", GetLastError());
      return nullptr;
    }
  }
  rights->session_id = engineSession;

  // The integrity SID is fixed: a literal that always converts.
  alignas(8) BYTE sidBytes[SECURITY_MAX_SID_SIZE] = {};
  DWORD sidSize = sizeof(sidBytes);
  if (!CreateWellKnownSid(WinLowLabelSid, nullptr, sidBytes, &sidSize)) {
    *error = StepFailed("CreateWellKnownSid", GetLastError());
    return nullptr;
  }
  TOKEN_MANDATORY_LABEL label{};
  label.Label.Sid = sidBytes;
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  if (!calls.set_token_information(token.get(), TokenIntegrityLevel, &label,
                                   static_cast<DWORD>(sizeof(label) + GetLengthSid(sidBytes)))) {
    *error = StepFailed("SetTokenInformation(TokenIntegrityLevel)", GetLastError());
    return nullptr;
  }

  // Whose the configuration file may be read by.
  alignas(8) BYTE userBytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
  DWORD userSize = 0;
  UniqueLocal<wchar_t*> sidText;
  if (!calls.get_token_information(callerToken.get(), TokenUser, userBytes, sizeof(userBytes),
                                   &userSize)) {
    *error = StepFailed("GetTokenInformation(TokenUser)", GetLastError());
    return nullptr;
  }
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(userBytes)->User.Sid, sidText.out())) {
    *error = StepFailed("ConvertSidToStringSid", GetLastError());
    return nullptr;
  }
  rights->user_sid = WideToUtf8(sidText.get());

  // The caller's own variables, none of the service's.
  void* environment = nullptr;
  if (!calls.create_environment_block(&environment, callerToken.get(), FALSE) || !environment) {
    *error = StepFailed("CreateEnvironmentBlock", GetLastError());
    return nullptr;
  }
  rights->environment = WithoutXrayVariables(CopyBlock(environment));
  calls.destroy_environment_block(environment);

  rights->token = std::move(token);
  return rights;
}

std::shared_ptr<const CallerRights> MakeCallerRights(HANDLE callerProcess, std::string* error) {
  const TokenCalls* calls = g_token_calls.load();
  return MakeCallerRights(calls ? *calls : RealTokenCalls(), callerProcess, error);
}

void SetTokenCallsForTesting(const TokenCalls* calls) { g_token_calls = calls; }

void SetSessionCallerRights(std::shared_ptr<const CallerRights> rights) {
  std::shared_ptr<const CallerRights> previous;
  {
    std::lock_guard<std::mutex> lock(g_session_mutex);
    previous = std::exchange(g_session_rights, std::move(rights));
  }
  // The old token closes here, outside the lock (or with its last child start).
}

void SetNextSessionCallerRights(std::shared_ptr<const CallerRights> rights) {
  std::shared_ptr<const CallerRights> previous;
  {
    std::lock_guard<std::mutex> lock(g_session_mutex);
    previous = std::exchange(g_next_rights, std::move(rights));
  }
}

void BeginSessionCallerRights() {
  std::shared_ptr<const CallerRights> previous;
  {
    std::lock_guard<std::mutex> lock(g_session_mutex);
    previous = std::exchange(g_session_rights, std::move(g_next_rights));
    g_next_rights.reset();
  }
}

void EndSessionCallerRights() { SetSessionCallerRights(nullptr); }

std::shared_ptr<const CallerRights> SessionCallerRights() {
  std::lock_guard<std::mutex> lock(g_session_mutex);
  return g_session_rights;
}

std::string SessionCallerSid() {
  std::shared_ptr<const CallerRights> rights = SessionCallerRights();
  return rights ? rights->user_sid : std::string();
}

}  // namespace morvane
