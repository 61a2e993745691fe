#include "engine/process/child_token.h"

#include <sddl.h>

#include <atomic>

#include "engine/common/engine_host.h"

namespace morvane {

const char kLowIntegritySid[] = "S-1-16-4096";

ChildRights XrayChildRights() {
  return EngineHostedByService() ? ChildRights::kLowRestricted : ChildRights::kEngine;
}

const TokenCalls& RealTokenCalls() {
  static const TokenCalls calls = {&OpenProcessToken, &CreateRestrictedToken,
                                   &SetTokenInformation};
  return calls;
}

namespace {

std::atomic<const TokenCalls*> g_token_calls{nullptr};

std::string StepFailed(const char* step, DWORD error) {
  return std::string("Could not prepare the restricted rights for Xray: ") + step +
         " failed (err=" + std::to_string(error) + ")";
}

}  // namespace

UniqueHandle MakeLowRestrictedToken(const TokenCalls& calls, std::string* error) {
  std::string local;
  if (!error) error = &local;
  error->clear();

  HANDLE own = nullptr;
  if (!calls.open_process_token(GetCurrentProcess(),
                                TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY |
                                    TOKEN_ADJUST_DEFAULT,
                                &own)) {
    *error = StepFailed("OpenProcessToken", GetLastError());
    return UniqueHandle();
  }
  UniqueHandle ownToken(own);

  HANDLE made = nullptr;
  if (!calls.create_restricted_token(ownToken.get(), DISABLE_MAX_PRIVILEGE, 0, nullptr, 0,
                                     nullptr, 0, nullptr, &made)) {
    *error = StepFailed("CreateRestrictedToken", GetLastError());
    return UniqueHandle();
  }
  UniqueHandle token(made);

  // The integrity SID is fixed: a literal that always converts.
  alignas(8) BYTE sidBytes[SECURITY_MAX_SID_SIZE] = {};
  DWORD sidSize = sizeof(sidBytes);
  if (!CreateWellKnownSid(WinLowLabelSid, nullptr, sidBytes, &sidSize)) {
    *error = StepFailed("CreateWellKnownSid", GetLastError());
    return UniqueHandle();
  }
  TOKEN_MANDATORY_LABEL label{};
  label.Label.Sid = sidBytes;
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  if (!calls.set_token_information(token.get(), TokenIntegrityLevel, &label,
                                   static_cast<DWORD>(sizeof(label) + GetLengthSid(sidBytes)))) {
    *error = StepFailed("SetTokenInformation(TokenIntegrityLevel)", GetLastError());
    return UniqueHandle();
  }
  return token;
}

UniqueHandle MakeLowRestrictedToken(std::string* error) {
  const TokenCalls* calls = g_token_calls.load();
  return MakeLowRestrictedToken(calls ? *calls : RealTokenCalls(), error);
}

void SetTokenCallsForTesting(const TokenCalls* calls) { g_token_calls = calls; }

}  // namespace morvane
