// Entry of tunnel_service_sim.exe: the tunnel service program as shipped,
// pointed at the simulated Windows network before anything runs. The
// service manager starts it without the test's environment, so everything
// comes from the simulation's registry value and state file:
//   HKLM\Software\MorvaneSim\StatePath   the state file (its folder holds cmds\)
//   setting "probe_url"                  where the connect probes go
//   setting "service_temp"               the program's temporary folder
// Each child it starts is recorded in the section "child_starts", one line
// "<program> <first argument> <restricted|engine> <job|nojob>": under Wine a
// child's token reads back unrestricted, so the launch tells how it was made.
#include <windows.h>

#include <filesystem>
#include <string>

#include "engine/common/text.h"
#include "engine/leak/wfp_api.h"
#include "engine/process/child_launch.h"
#include "engine/process/child_process.h"
#include "engine/vpn/vpn_service.h"
#include "service/service_lifecycle.h"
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

void RecordChildStart(const ChildStartRecord& r) {
  const std::string line = r.program + " " + (r.first_argument.empty() ? "-" : r.first_argument) +
                           (r.rights == morvane::ChildRights::kLowRestricted ? " restricted" : " engine") +
                           (r.suspended_into_job ? " job" : " nojob") + "\n";
  netsim::Update([&](netsim::Sections& sections) { sections["child_starts"] += line; });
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
  PointAtSimulation();
  return RunServiceProgram(argc, argv);
}
