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
// the process its token was made from, the session set on the token, the
// desktop string in quotes ("(inherited)" when none was given), and whose
// environment it got: "caller" when it is the block the token calls made
// from the caller's token (which the simulation marks) with Xray's variables
// gone, "service" when it holds the service's own variables, else "other".
// Every caller's block gets the mark MORVANE_SIM_CALLER_BLOCK=1 and a
// variable XRAY_SIM_PLANTED=1 that must not reach Xray. The setting
// "token_fail" = "open" makes the caller's OpenProcessToken fail (err=5).
// Each OpenProcessToken of the token calls adds the id of the process it was
// asked for to the section "token_opens", one line each.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <string>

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
    line += " from=" + std::to_string(r.token_source_pid) + " session=" + std::to_string(r.token_session) +
            " desktop=" + (r.desktop_given ? "\"" + r.desktop + "\"" : std::string("(inherited)")) +
            " env=" + WhoseEnvironment(r.environment);
  }
  line += "\n";
  netsim::Update([&](netsim::Sections& sections) { sections["child_starts"] += line; });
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
