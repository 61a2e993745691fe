// The rights a service session's Xray runs with: made from the caller's own
// token, step by step through the token-call table, and what each child
// started with them is given (token, session, desktop, environment, job).
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/common/secure_temp_file.h"
#include "engine/common/text.h"
#include "engine/process/child_launch.h"
#include "engine/process/child_token.h"
#include "tests/process/caller_rights_fixture.h"
#include "tests/process/copy_double.h"
#include "tests/process/wine_launch.h"
#include "tests/support/test_support.h"

using namespace morvane::test;
namespace fs = std::filesystem;

namespace {

// ---- a token-call table that records what it was asked ----

const char kCallerSid[] = "S-1-5-21-1000-2000-3000-1001";

struct Asked {
  std::string fail;  // the call that fails
  HANDLE openedFrom = nullptr;
  DWORD openAccess = 0;
  HANDLE callerToken = nullptr;  // what open gave
  HANDLE duplicatedFrom = nullptr;
  DWORD duplicateAccess = 0;
  TOKEN_TYPE duplicateType = TokenImpersonation;
  HANDLE primary = nullptr;  // what duplicate gave
  HANDLE restrictedFrom = nullptr;
  DWORD flags = 0;
  DWORD disableCount = 99, privilegeCount = 99, restrictCount = 99;
  HANDLE copy = nullptr;  // what restrict gave
  std::vector<std::pair<HANDLE, TOKEN_INFORMATION_CLASS>> sets;
  DWORD session = 99;        // what the session was set to
  DWORD engineSession = 0;   // the engine's own, as ProcessIdToSessionId answers
  DWORD tokenSession = 1;    // the caller's token's (a user's session)
  HANDLE sessionAskedOf = nullptr;
  std::string integritySid;
  HANDLE userAskedOf = nullptr;
  HANDLE environmentOf = nullptr;
  BOOL environmentInherit = TRUE;
  bool environmentDestroyed = false;
};
Asked g_asked;

HANDLE NewFakeHandle() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

BOOL Fails(const char* call, DWORD error) {
  if (g_asked.fail != call) return TRUE;
  SetLastError(error);
  return FALSE;
}

BOOL WINAPI FakeOpen(HANDLE process, DWORD access, PHANDLE token) {
  g_asked.openedFrom = process;
  g_asked.openAccess = access;
  if (!Fails("open", ERROR_ACCESS_DENIED)) return FALSE;
  *token = g_asked.callerToken = NewFakeHandle();
  return TRUE;
}

BOOL WINAPI FakeDuplicate(HANDLE existing, DWORD access, LPSECURITY_ATTRIBUTES,
                          SECURITY_IMPERSONATION_LEVEL, TOKEN_TYPE type, PHANDLE made) {
  g_asked.duplicatedFrom = existing;
  g_asked.duplicateAccess = access;
  g_asked.duplicateType = type;
  if (!Fails("duplicate", ERROR_BAD_TOKEN_TYPE)) return FALSE;
  *made = g_asked.primary = NewFakeHandle();
  return TRUE;
}

BOOL WINAPI FakeRestrict(HANDLE existing, DWORD flags, DWORD disableCount, PSID_AND_ATTRIBUTES,
                         DWORD privilegeCount, PLUID_AND_ATTRIBUTES, DWORD restrictCount,
                         PSID_AND_ATTRIBUTES, PHANDLE made) {
  g_asked.restrictedFrom = existing;
  g_asked.flags = flags;
  g_asked.disableCount = disableCount;
  g_asked.privilegeCount = privilegeCount;
  g_asked.restrictCount = restrictCount;
  if (!Fails("restrict", ERROR_NOT_ENOUGH_MEMORY)) return FALSE;
  *made = g_asked.copy = NewFakeHandle();
  return TRUE;
}

BOOL WINAPI FakeSet(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD) {
  g_asked.sets.emplace_back(token, cls);
  if (cls == TokenSessionId) {
    g_asked.session = *static_cast<DWORD*>(info);
    return Fails("session", ERROR_PRIVILEGE_NOT_HELD);
  }
  if (cls == TokenIntegrityLevel) {
    auto* label = static_cast<TOKEN_MANDATORY_LABEL*>(info);
    morvane::UniqueLocal<wchar_t*> text;
    if (ConvertSidToStringSidW(label->Label.Sid, text.out())) g_asked.integritySid = Narrow(text.get());
    return Fails("integrity", ERROR_INVALID_PARAMETER);
  }
  return TRUE;
}

BOOL WINAPI FakeGet(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD length,
                    PDWORD returned) {
  if (cls == TokenSessionId) {
    g_asked.sessionAskedOf = token;
    if (!Fails("token session", ERROR_INVALID_HANDLE)) return FALSE;
    *static_cast<DWORD*>(info) = g_asked.tokenSession;
    *returned = sizeof(DWORD);
    return TRUE;
  }
  g_asked.userAskedOf = token;
  if (cls != TokenUser || !Fails("user", ERROR_INVALID_HANDLE)) return FALSE;
  morvane::UniqueLocal<PSID> sid;
  ConvertStringSidToSidW(morvane::Utf8ToWide(kCallerSid).c_str(), sid.out());
  const DWORD sidLength = GetLengthSid(sid.get());
  const DWORD need = static_cast<DWORD>(sizeof(TOKEN_USER)) + sidLength;
  *returned = need;
  if (length < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* user = static_cast<TOKEN_USER*>(info);
  BYTE* sidAt = static_cast<BYTE*>(info) + sizeof(TOKEN_USER);
  CopySid(sidLength, sidAt, sid.get());
  user->User.Sid = sidAt;
  user->User.Attributes = 0;
  return TRUE;
}

// The caller's block: a variable of its own and Xray's in both spellings.
const std::wstring kCallerBlock(
    L"Path=C:\\caller\\bin\0XRAY_LOCATION_ASSET=C:\\caller\\geo\0xray.location.config=C:\\c\0"
    L"Xray_Buf_Readv=enable\0USERNAME=caller\0\0",
    118);

BOOL WINAPI FakeEnvironment(LPVOID* environment, HANDLE token, BOOL inherit) {
  g_asked.environmentOf = token;
  g_asked.environmentInherit = inherit;
  if (!Fails("environment", ERROR_FILE_NOT_FOUND)) return FALSE;
  auto* block = new wchar_t[kCallerBlock.size()];
  std::copy(kCallerBlock.begin(), kCallerBlock.end(), block);
  *environment = block;
  return TRUE;
}

BOOL WINAPI FakeDestroy(LPVOID environment) {
  g_asked.environmentDestroyed = true;
  delete[] static_cast<wchar_t*>(environment);
  return TRUE;
}

BOOL WINAPI FakeProcessSession(DWORD processId, DWORD* session) {
  if (processId != GetCurrentProcessId() || !Fails("engine session", ERROR_ACCESS_DENIED)) return FALSE;
  *session = g_asked.engineSession;
  return TRUE;
}

const morvane::TokenCalls kFakeCalls = {FakeOpen,        FakeDuplicate, FakeRestrict,      FakeSet,
                                        FakeGet,         FakeEnvironment, FakeDestroy,
                                        FakeProcessSession};

std::vector<ChildStartRecord> g_records;
void Record(const ChildStartRecord& r) { g_records.push_back(r); }

fs::path Double() {
  static fs::path p = [] {
    fs::path to = ExeDir() / L"bin_caller" / L"tun2socks.exe";
    PutDouble(FakesDir() / L"tun2socks.exe", to);
    return to;
  }();
  return p;
}

// The double's record once it holds a line beginning with "env XRAY_LOCATION_ASSET",
// the last of the script.
std::vector<std::string> WaitForRecord(const fs::path& record) {
  for (int i = 0; i < 400; ++i) {
    std::vector<std::string> got = SplitLines(ReadFileBytes(record));
    for (const std::string& line : got)
      if (line.rfind("env XRAY_LOCATION_ASSET", 0) == 0) return got;
    Sleep(25);
  }
  return SplitLines(ReadFileBytes(record));
}

DWORD EngineSession() {
  DWORD session = 99;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return session;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(CallerRights, MadeFromTheCallersOwnTokenStepByStep) {
  struct Case {
    const char* fail;
    const char* errorHas;
  } cases[] = {
      {"", ""},
      {"open", "OpenProcessToken failed (err=5)"},
      {"duplicate", "DuplicateTokenEx failed (err=1349)"},
      {"restrict", "CreateRestrictedToken failed (err=8)"},
      {"engine session", "ProcessIdToSessionId failed (err=5)"},
      {"token session", "GetTokenInformation(TokenSessionId) failed (err=6)"},
      {"session", "SetTokenInformation(TokenSessionId) failed (err=1314)"},
      {"integrity", "SetTokenInformation(TokenIntegrityLevel) failed (err=87)"},
      {"user", "GetTokenInformation(TokenUser) failed (err=6)"},
      {"environment", "CreateEnvironmentBlock failed (err=2)"},
  };
  // A real handle of a real process, as the pipe server holds it.
  morvane::UniqueHandle caller(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId()));
  ASSERT_TRUE(caller);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    g_asked = Asked{};
    g_asked.fail = c.fail;
    std::string error = "stale";
    std::shared_ptr<const morvane::CallerRights> rights =
        morvane::MakeCallerRights(kFakeCalls, caller.get(), &error);
    EXPECT_EQ(g_asked.openedFrom, caller.get()) << "the caller's process, never the service's own";
    EXPECT_EQ(g_asked.openAccess & (TOKEN_DUPLICATE | TOKEN_QUERY),
              static_cast<DWORD>(TOKEN_DUPLICATE | TOKEN_QUERY));
    if (*c.fail) {
      EXPECT_EQ(rights, nullptr);
      EXPECT_EQ(error, std::string("The service could not take the caller's rights for Xray: ") + c.errorHas);
      continue;
    }
    ASSERT_NE(rights, nullptr) << error;
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(g_asked.duplicatedFrom, g_asked.callerToken);
    EXPECT_EQ(g_asked.duplicateType, TokenPrimary);
    for (DWORD need : {TOKEN_ASSIGN_PRIMARY, TOKEN_DUPLICATE, TOKEN_QUERY, TOKEN_ADJUST_DEFAULT,
                       TOKEN_ADJUST_SESSIONID})
      EXPECT_TRUE(g_asked.duplicateAccess & need) << need;
    EXPECT_EQ(g_asked.restrictedFrom, g_asked.primary);
    EXPECT_EQ(g_asked.flags, static_cast<DWORD>(DISABLE_MAX_PRIVILEGE)) << "no WRITE_RESTRICTED";
    EXPECT_EQ(g_asked.disableCount, 0u);
    EXPECT_EQ(g_asked.privilegeCount, 0u);
    EXPECT_EQ(g_asked.restrictCount, 0u) << "no restricting SIDs";
    ASSERT_EQ(g_asked.sets.size(), 2u);
    for (const auto& set : g_asked.sets) EXPECT_EQ(set.first, g_asked.copy) << "set on the copy";
    EXPECT_EQ(g_asked.sessionAskedOf, g_asked.copy);
    EXPECT_EQ(g_asked.session, 0u) << "the engine's own session";
    EXPECT_EQ(g_asked.integritySid, "S-1-16-4096");
    EXPECT_EQ(rights->token.get(), g_asked.copy);
    EXPECT_EQ(rights->source_pid, GetCurrentProcessId());
    EXPECT_EQ(rights->session_id, 0u);
    EXPECT_EQ(rights->user_sid, kCallerSid);
    EXPECT_EQ(g_asked.environmentOf, g_asked.callerToken);
    EXPECT_FALSE(g_asked.environmentInherit) << "never the service's own variables";
    EXPECT_TRUE(g_asked.environmentDestroyed);
    EXPECT_EQ(rights->environment, std::wstring(L"Path=C:\\caller\\bin\0USERNAME=caller\0\0", 36));
  }
  g_asked = Asked{};
  std::string error;
  EXPECT_EQ(morvane::MakeCallerRights(kFakeCalls, nullptr, &error), nullptr) << "no caller, no rights";
  EXPECT_EQ(g_asked.openedFrom, nullptr);
  EXPECT_NE(error.find("OpenProcessToken failed"), std::string::npos) << error;
}

// The child token's session is the engine's own, set only where the caller's
// token is in another one: setting it takes SeTcbPrivilege, which the service
// holds and an administrator's console ("--console") does not.
TEST(CallerRights, TheTokensSessionIsSetOnlyWhereItDiffersFromTheEngines) {
  const struct Row {
    const char* name;
    DWORD engine, token;
    bool setDenied;  // no SeTcbPrivilege
    bool set;        // the session is set on the copy
    bool made;
  } rows[] = {
      {"service, caller in a user's session", 0, 1, false, true, true},
      {"service, caller in a later user's session", 0, 3, false, true, true},
      {"service, caller in session 0", 0, 0, false, false, true},
      {"console beside its caller, without the privilege", 1, 1, true, false, true},
      {"console in another session than its caller", 2, 1, true, true, false},
  };
  morvane::UniqueHandle caller(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId()));
  ASSERT_TRUE(caller);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(morvane::ChildTokenSessionMustBeSet(r.engine, r.token), r.set);
    g_asked = Asked{};
    g_asked.engineSession = r.engine;
    g_asked.tokenSession = r.token;
    g_asked.fail = r.setDenied ? "session" : "";
    std::string error;
    std::shared_ptr<const morvane::CallerRights> rights =
        morvane::MakeCallerRights(kFakeCalls, caller.get(), &error);
    const bool setAsked = std::any_of(g_asked.sets.begin(), g_asked.sets.end(),
                                      [](const auto& set) { return set.second == TokenSessionId; });
    EXPECT_EQ(setAsked, r.set);
    if (r.set) {
      EXPECT_EQ(g_asked.session, r.engine);
    }
    EXPECT_EQ(rights != nullptr, r.made) << error;
    if (rights) {
      EXPECT_EQ(rights->session_id, r.engine);
    }
  }
}

TEST(CallerRights, TheSystemsCallsMakeThem) {
  std::string error;
  std::shared_ptr<const morvane::CallerRights> rights = morvane::MakeCallerRights(GetCurrentProcess(), &error);
  ASSERT_NE(rights, nullptr) << error;
  EXPECT_EQ(rights->user_sid.rfind("S-1-5-", 0), 0u) << rights->user_sid;
  EXPECT_FALSE(rights->environment.empty());
}

TEST(CallerEnvironment, XrayVariablesGoTheEnginesAssetFolderComes) {
  struct Row {
    const wchar_t* entry;
    bool xray;
  } rows[] = {
      {L"XRAY_LOCATION_ASSET=C:\\x", true}, {L"xray_location_config=C:\\x", true},
      {L"xray.location.asset=C:\\x", true}, {L"XRAY.BUF.READV=enable", true},
      {L"XRAY=1", false},                   {L"MYXRAY_X=1", false},
      {L"Path=C:\\xray", false},            {L"=C:=C:\\xray", false},
  };
  for (const Row& r : rows) EXPECT_EQ(morvane::IsXrayVariable(r.entry), r.xray) << Narrow(r.entry);

  const std::wstring caller(L"A=1\0XRAY_LOCATION_ASSET=C:\\mine\0xray.location.tool=t\0B=2\0\0", 58);
  EXPECT_EQ(morvane::CallerChildEnvironment(caller, L"C:\\engine\\geo"),
            std::wstring(L"A=1\0B=2\0XRAY_LOCATION_ASSET=C:\\engine\\geo\0\0", 43));
  EXPECT_EQ(morvane::CallerChildEnvironment(caller, L""), std::wstring(L"A=1\0B=2\0\0", 9));
  EXPECT_EQ(morvane::CallerChildEnvironment(std::wstring(L"\0", 1), L""), std::wstring(L"\0\0", 2));
  EXPECT_EQ(morvane::AssetFolderIn(std::wstring(L"A=1\0xray_location_asset=C:\\g\0\0", 30)), L"C:\\g");
  EXPECT_EQ(morvane::AssetFolderIn(std::wstring(L"A=1\0\0", 5)), L"");
}

// Every child with the caller's rights is given the session's token, the
// empty desktop string and the caller's block (with only the engine's asset
// folder added), and goes suspended into its job; the engine's own children
// keep the engine's environment and desktop.
TEST(CallerRights, ChildGetsTheCallersTokenSessionDesktopAndEnvironment) {
  ScopedTempDir dir("caller");
  const fs::path script = dir.path() / L"script.txt";
  const fs::path record = dir.path() / L"record.txt";
  const fs::path plainRecord = dir.path() / L"plain.txt";
  WriteFileBytes(script,
                 "env MORVANE_CALLER_MARK\nenv MORVANE_SERVICE_ONLY\nenv XRAY_PLANTED\n"
                 "env XRAY_LOCATION_ASSET\n");
  const std::vector<std::pair<std::string, std::string>> doubleFinds = {
      {"MORVANE_TUN2SOCKS_SCRIPT", Narrow(script.wstring())},
      {"MORVANE_TUN2SOCKS_RECORD", Narrow(record.wstring())}};
  // The caller's block holds a variable of its own and one of Xray's.
  std::vector<std::pair<std::string, std::string>> callerVariables = doubleFinds;
  callerVariables.push_back({"MORVANE_CALLER_MARK", "1"});
  callerVariables.push_back({"XRAY_PLANTED", "C:\\planted"});
  const SessionRightsForTest session(callerVariables);
  ASSERT_TRUE(session.made()) << session.error;
  SetEnvironmentVariableW(L"MORVANE_SERVICE_ONLY", L"1");

  g_records.clear();
  SetChildStartObserverForTesting(Record);
  {
    ChildLaunchOptions o;
    o.executable = Double();
    o.arguments = "-config x";
    o.rights = morvane::ChildRights::kLowRestricted;
    o.environment = {{"XRAY_LOCATION_ASSET", "C:\\engine\\geo"}};
    ChildProcess child;
    ChildLaunchResult r = LaunchChild(o, child);
    ASSERT_TRUE(r.started) << r.error << " " << r.failure;
    const std::vector<std::string> lines = WaitForRecord(record);
    EXPECT_TRUE(Has(lines, "env MORVANE_CALLER_MARK=1")) << ReadFileBytes(record);
    EXPECT_TRUE(Has(lines, "env MORVANE_SERVICE_ONLY unset")) << "the service's environment leaked";
    EXPECT_TRUE(Has(lines, "env XRAY_PLANTED unset")) << "an Xray variable of the caller reached Xray";
    EXPECT_TRUE(Has(lines, "env XRAY_LOCATION_ASSET=C:\\engine\\geo")) << "the engine's asset folder";
    child.Terminate();
  }
  {
    // The configuration test's form: no block passed, the asset folder in
    // the engine's own environment (as a proxy-mode start sets it).
    WriteFileBytes(record, "");
    SetEnvironmentVariableW(L"XRAY_LOCATION_ASSET", L"C:\\own\\geo");
    std::wstring commandLine = L"\"" + Double().wstring() + L"\" run -test";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    ChildCreation c = CreateChild(morvane::ChildRights::kLowRestricted, Double(), commandLine, FALSE,
                                  CREATE_NO_WINDOW, nullptr, L"", &si);
    SetEnvironmentVariableW(L"XRAY_LOCATION_ASSET", nullptr);
    ASSERT_TRUE(c.ok) << c.error << " " << c.failure;
    EXPECT_EQ(si.lpDesktop, nullptr) << "the caller's STARTUPINFO is left as it was";
    const std::vector<std::string> lines = WaitForRecord(record);
    EXPECT_TRUE(Has(lines, "env MORVANE_CALLER_MARK=1")) << ReadFileBytes(record);
    EXPECT_TRUE(Has(lines, "env MORVANE_SERVICE_ONLY unset"));
    EXPECT_TRUE(Has(lines, "env XRAY_LOCATION_ASSET=C:\\own\\geo"));
    TerminateProcess(c.process.get(), 0);
  }
  {
    // The engine's own rights: its environment, no desktop given.
    ChildLaunchOptions o;
    o.executable = Double();
    o.environment = {{"MORVANE_TUN2SOCKS_SCRIPT", Narrow(script.wstring())},
                     {"MORVANE_TUN2SOCKS_RECORD", Narrow(plainRecord.wstring())}};
    ChildProcess child;
    ASSERT_TRUE(LaunchChild(o, child).started);
    EXPECT_TRUE(Has(WaitForRecord(plainRecord), "env MORVANE_SERVICE_ONLY=1"));
    child.Terminate();
  }
  SetChildStartObserverForTesting(nullptr);
  SetEnvironmentVariableW(L"MORVANE_SERVICE_ONLY", nullptr);

  ASSERT_EQ(g_records.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const ChildStartRecord& r = g_records[i];
    EXPECT_EQ(r.rights, morvane::ChildRights::kLowRestricted);
    EXPECT_EQ(r.token_source_pid, session.rights().source_pid);
    EXPECT_EQ(r.token_source_pid, GetCurrentProcessId());
    EXPECT_EQ(r.token_session, EngineSession()) << "the engine's own session";
    EXPECT_TRUE(r.desktop_given);
    EXPECT_EQ(r.desktop, "");
    EXPECT_TRUE(r.suspended_into_job);
    EXPECT_EQ(r.environment.find(L"MORVANE_SERVICE_ONLY"), std::wstring::npos);
  }
  EXPECT_EQ(g_records[2].rights, morvane::ChildRights::kEngine);
  EXPECT_FALSE(g_records[2].desktop_given);
  EXPECT_TRUE(g_records[2].environment.empty());
}

// Without the session's caller rights there is no child: nothing falls back
// to the engine's own token.
TEST(CallerRights, NoCallerRightsNoChild) {
  ScopedTempDir dir("norights");
  const fs::path record = dir.path() / L"record.txt";
  morvane::SetSessionCallerRights(nullptr);
  g_records.clear();
  SetChildStartObserverForTesting(Record);
  ChildLaunchOptions o;
  o.executable = Double();
  o.rights = morvane::ChildRights::kLowRestricted;
  o.environment = {{"MORVANE_TUN2SOCKS_RECORD", Narrow(record.wstring())}};
  ChildProcess child;
  ChildLaunchResult r = LaunchChild(o, child);
  SetChildStartObserverForTesting(nullptr);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.failure,
            "The service could not take the caller's rights for Xray: no caller holds the session");
  EXPECT_EQ(child.process_, nullptr);
  EXPECT_TRUE(g_records.empty());
  Sleep(200);
  EXPECT_FALSE(fs::exists(record)) << "the program never ran";
}

// The session's rights follow the engine's sessions: a start takes up those
// the service handed over once the previous session is over; a stop drops them.
TEST(CallerRights, ASessionsStartTakesThemUpAndItsStopDropsThem) {
  auto first = std::make_shared<morvane::CallerRights>();
  first->user_sid = "S-1-5-21-1-1-1-1001";
  auto second = std::make_shared<morvane::CallerRights>();
  second->user_sid = "S-1-5-21-2-2-2-1002";
  morvane::SetSessionCallerRights(first);
  morvane::SetNextSessionCallerRights(second);
  EXPECT_EQ(morvane::SessionCallerSid(), first->user_sid) << "the running session keeps its own";
  morvane::BeginSessionCallerRights();
  EXPECT_EQ(morvane::SessionCallerSid(), second->user_sid);
  morvane::BeginSessionCallerRights();
  EXPECT_EQ(morvane::SessionCallerSid(), "") << "a start nobody handed rights to has none";
  morvane::SetSessionCallerRights(first);
  morvane::EndSessionCallerRights();
  EXPECT_EQ(morvane::SessionCallerRights(), nullptr);
}

// The configuration file the service writes for Xray: its protection, and
// one more entry that lets the caller read it, nothing else.
TEST(ConfigFileDescriptor, TheCallerMayReadAndNothingMore) {
  EXPECT_EQ(morvane::TempFileSddl("S-1-5-18", ""), morvane::ProtectedFolderSddl("S-1-5-18"));
  const std::string sddl = morvane::TempFileSddl("S-1-5-18", kCallerSid);
  EXPECT_EQ(sddl.rfind(morvane::ProtectedFolderSddl("S-1-5-18"), 0), 0u) << "the rest stays";
  morvane::UniqueLocal<PSECURITY_DESCRIPTOR> sd;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(morvane::Utf8ToWide(sddl).c_str(),
                                                                    SDDL_REVISION_1, sd.out(), nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd.get(), &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from the folder above";
  int callerEntries = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    morvane::UniqueLocal<wchar_t*> text;
    ASSERT_TRUE(ConvertSidToStringSidW(&allowed->SidStart, text.out()));
    const std::string who = Narrow(text.get());
    if (who == kCallerSid) {
      ++callerEntries;
      EXPECT_EQ(allowed->Mask, static_cast<DWORD>(FILE_GENERIC_READ)) << "read, and nothing else";
    } else {
      EXPECT_TRUE(who == "S-1-5-18" || who == "S-1-5-32-544") << who << ": no broader entry";
    }
  }
  EXPECT_EQ(callerEntries, 1);
}
