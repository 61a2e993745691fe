// Entry of tunnel_service_sim.exe: the tunnel service program as shipped,
// pointed at the simulated Windows network before anything runs. The
// service manager starts it without the test's environment, so everything
// comes from the simulation's registry value and state file:
//   HKLM\Software\MorvaneSim\StatePath   the state file (its folder holds cmds\)
//   setting "probe_url"                  where the connect probes go
//   setting "service_temp"               the program's temporary folder
//   HKLM\Software\MorvaneSim\ApiPorts     the installing test's default API ports
//                                        (else a pair of the program's own)
// Each child it starts is recorded in the section "child_starts", one line
// "<program> <first argument> <restricted|engine> <job|nojob>": under Wine a
// child's token reads back unrestricted, so the launch tells how it was made.
// A restricted start adds " from=<pid> session=<n> desktop=<text> env=<whose>":
// the process its token was made from, the token's session ("own" when it is
// the service's own, as ProcessIdToSessionId answers for it), the
// desktop string in quotes ("(inherited)" when none was given), and whose
// environment it got: "caller" when it is the block the token calls made
// from the caller's token (which the simulation marks) with Xray's variables
// gone, "service" when it holds the service's own variables, else "other".
// Every caller's block gets the mark MORVANE_SIM_CALLER_BLOCK=1 and a
// variable XRAY_SIM_PLANTED=1 that must not reach Xray. The setting
// "token_fail" = "open" makes the caller's OpenProcessToken fail (err=5).
// Each OpenProcessToken of the token calls adds the id of the process it was
// asked for to the section "token_opens", one line each. A caller's token
// reads as the user kSimCallerSid (sim_service.h): under Wine the service
// and its callers are one account, and a caller's entry must be told apart.
// Each temporary file the engine writes adds a line to the section
// "temp_files": its file name, "protected" or "inherits", and one
// "<type>/<flags>/<mask>/<SID>" for each entry of the DACL it was created
// with (type A allowed, D denied, else the number; flags and mask in hex),
// since Wine keeps no DACL of a file to read back.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <string>

#include "engine/common/secure_temp_file.h"
#include "engine/common/text.h"
#include "engine/leak/wfp_api.h"
#include "engine/process/child_launch.h"
#include "engine/process/child_process.h"
#include "engine/process/child_token.h"
#include "engine/vpn/probes.h"
#include "engine/vpn/vpn_service.h"
#include "service/service_lifecycle.h"
#include "tests/support/api_ports_of_own.h"
#include "tests/fakes/netsim/api/sim_dns_settings.h"
#include "tests/fakes/netsim/api/sim_netapi.h"
#include "tests/fakes/netsim/net_model.h"
#include "tests/fakes/netsim/sim_state.h"
#include "tests/fakes/netsim/wfp_sim.h"
#include "tests/service_support/sim_service.h"

namespace {

std::wstring Env(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, &v[0], n));
  return v;
}

bool BlockHas(const std::wstring& block, const std::wstring& entryStart) {
  for (size_t pos = 0; pos < block.size();) {
    const size_t end = block.find(L'\0', pos);
    if (end == pos || end == std::wstring::npos) break;
    if (_wcsnicmp(block.c_str() + pos, entryStart.c_str(), entryStart.size()) == 0) return true;
    pos = end + 1;
  }
  return false;
}

std::string WhoseEnvironment(const std::wstring& block) {
  if (BlockHas(block, L"MORVANE_SIM_STATE=")) return "service";
  if (BlockHas(block, L"MORVANE_SIM_CALLER_BLOCK=1") && !BlockHas(block, L"XRAY_SIM_PLANTED="))
    return "caller";
  return "other";
}

void RecordChildStart(const ChildStartRecord& r) {
  std::string line = r.program + " " + (r.first_argument.empty() ? "-" : r.first_argument) +
                     (r.rights == morvane::ChildRights::kLowRestricted ? " restricted" : " engine") +
                     (r.suspended_into_job ? " job" : " nojob");
  if (r.rights == morvane::ChildRights::kLowRestricted) {
    DWORD own = 0;
    const bool isOwn = ProcessIdToSessionId(GetCurrentProcessId(), &own) && own == r.token_session;
    line += " from=" + std::to_string(r.token_source_pid) +
            " session=" + (isOwn ? std::string("own") : std::to_string(r.token_session)) +
            " desktop=" + (r.desktop_given ? "\"" + r.desktop + "\"" : std::string("(inherited)")) +
            " env=" + WhoseEnvironment(r.environment);
  }
  line += "\n";
  netsim::Update([&](netsim::Sections& sections) { sections["child_starts"] += line; });
}

std::string Hex(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%lx", static_cast<unsigned long>(v));
  return buf;
}

void RecordTempFile(const std::filesystem::path& path, void* securityDescriptor) {
  std::string line = morvane::WideToUtf8(path.filename().wstring());
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!securityDescriptor || !GetSecurityDescriptorControl(securityDescriptor, &control, &revision) ||
      !GetSecurityDescriptorDacl(securityDescriptor, &present, &dacl, &defaulted) || !present || !dacl) {
    line += " no-dacl";
  } else {
    line += (control & SE_DACL_PROTECTED) ? " protected" : " inherits";
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* raw = nullptr;
      if (!GetAce(dacl, i, &raw)) {
        line += " ?";
        continue;
      }
      const auto* header = static_cast<const ACE_HEADER*>(raw);
      std::string type = header->AceType == ACCESS_ALLOWED_ACE_TYPE  ? "A"
                         : header->AceType == ACCESS_DENIED_ACE_TYPE ? "D"
                                                                     : std::to_string(header->AceType);
      std::string sid = "?";
      DWORD mask = 0;
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
        // Allowed and denied entries share one layout: mask, then the SID.
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        mask = ace->Mask;
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(const_cast<DWORD*>(&ace->SidStart), &text)) {
          sid = morvane::WideToUtf8(text);
          LocalFree(text);
        }
      }
      line += " " + type + "/" + Hex(header->AceFlags) + "/" + Hex(mask) + "/" + sid;
    }
  }
  line += "\n";
  netsim::Update([&](netsim::Sections& sections) { sections["temp_files"] += line; });
}

// The caller's token calls of the system, with the simulation's marks.
BOOL WINAPI SimOpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  const std::string line = std::to_string(GetProcessId(process)) + "\n";
  netsim::Update([&](netsim::Sections& sections) { sections["token_opens"] += line; });
  if (netsim::LoadMachine().Setting("token_fail") == "open") {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return OpenProcessToken(process, access, token);
}

BOOL WINAPI SimGetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD length,
                                   PDWORD returned) {
  if (cls != TokenUser) return GetTokenInformation(token, cls, info, length, returned);
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(morvane::Utf8ToWide(morvane::test::kSimCallerSid).c_str(), &sid)) return FALSE;
  const DWORD sidLength = GetLengthSid(sid);
  const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER)) + sidLength;
  if (returned) *returned = needed;
  if (length < needed || !info) {
    LocalFree(sid);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* user = static_cast<TOKEN_USER*>(info);
  user->User.Attributes = 0;
  user->User.Sid = reinterpret_cast<BYTE*>(info) + sizeof(TOKEN_USER);
  const BOOL copied = CopySid(sidLength, user->User.Sid, sid);
  LocalFree(sid);
  return copied;
}

BOOL WINAPI SimCreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit) {
  void* real = nullptr;
  if (!morvane::RealTokenCalls().create_environment_block(&real, token, inherit)) return FALSE;
  const wchar_t* p = static_cast<const wchar_t*>(real);
  while (*p) p += wcslen(p) + 1;
  std::wstring block(static_cast<const wchar_t*>(real), p);
  morvane::RealTokenCalls().destroy_environment_block(real);
  for (const wchar_t* entry : {L"MORVANE_SIM_CALLER_BLOCK=1", L"XRAY_SIM_PLANTED=1"}) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  auto* copy = new wchar_t[block.size()];
  std::copy(block.begin(), block.end(), copy);
  *environment = copy;
  return TRUE;
}

BOOL WINAPI SimDestroyEnvironmentBlock(LPVOID environment) {
  delete[] static_cast<wchar_t*>(environment);
  return TRUE;
}

const morvane::TokenCalls& SimTokenCalls() {
  static const morvane::TokenCalls calls = [] {
    morvane::TokenCalls c = morvane::RealTokenCalls();
    c.open_process_token = SimOpenProcessToken;
    c.get_token_information = SimGetTokenInformation;
    c.create_environment_block = SimCreateEnvironmentBlock;
    c.destroy_environment_block = SimDestroyEnvironmentBlock;
    return c;
  }();
  return calls;
}

// The default API ports of the test that installed the service: its
// sessions then never bind a fixed port that another suite may hold.
void UseInstallersApiPorts() {
  wchar_t text[32] = {};
  DWORD size = sizeof(text);
  morvane::ApiPorts ports;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\MorvaneSim", L"ApiPorts", RRF_RT_REG_SZ, nullptr, text, &size) ==
          ERROR_SUCCESS &&
      morvane::test::ParseApiPorts(text, &ports)) {
    morvane::test::UseApiPorts(ports);
  } else {
    morvane::test::UseApiPortsOfOwn();
  }
}

void PointAtSimulation() {
  const std::wstring state = netsim::StatePath();
  if (state.empty()) return;
  // Children (the doubles, cmd.exe and what it runs) find the same state.
  netsim::SetStatePathForProcess(state);
  const std::filesystem::path cmds = std::filesystem::path(state).parent_path() / L"cmds";
  SetEnvironmentVariableW(L"PATH", (cmds.wstring() + L";" + Env(L"PATH")).c_str());
  // cmd.exe runs in the engine's system folder and finds netsh there first.
  SetSystemFolderForTesting(cmds.wstring());
  netsim::InstallSimNetApi();
  netsim::InstallSimDnsSettingsApi();
  SetWfpApiForTesting(netsim::WfpSimApi());
  SetChildStartObserverForTesting(RecordChildStart);
  morvane::SetTempFileCreationObserverForTesting(RecordTempFile);
  morvane::SetTokenCallsForTesting(&SimTokenCalls());
  const netsim::Machine m = netsim::LoadMachine();
  const std::string probe = m.Setting("probe_url");
  if (!probe.empty()) SetProbeUrlsForTesting(probe, probe);
  const std::string temp = m.Setting("service_temp");
  if (!temp.empty()) {
    const std::wstring wide = morvane::Utf8ToWide(temp);
    SetEnvironmentVariableW(L"TMP", wide.c_str());
    SetEnvironmentVariableW(L"TEMP", wide.c_str());
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  UseInstallersApiPorts();
  PointAtSimulation();
  return RunServiceProgram(argc, argv);
}
