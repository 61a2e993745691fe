#include "tests/fakes/netsim/api/sim_netapi.h"

#include <filesystem>
#include <string>

#include "engine/process/child_process.h"
#include "tests/fakes/netsim/api/sim_internal.h"
#include "tests/fakes/netsim/sim_state.h"

namespace netsim {

const NetApi& SimNetApi() {
  static const NetApi api = [] {
    NetApi a = RealNetApi();
    detail::FillIpHelper(a);
    detail::FillResolver(a);
    detail::FillNetworkList(a);
    detail::FillDeviceSetup(a);
    return a;
  }();
  return api;
}

void InstallSimNetApi() {
  SetNetApiForTesting(&SimNetApi());
  // Hidden commands start in the engine's system folder, where cmd.exe finds
  // route, netsh and ipconfig first: the folder of command doubles beside the
  // state file (SimSession puts them there) stands in for it, in every
  // process of the test that installs the simulation.
  std::wstring state = StatePath();
  if (!state.empty()) {
    std::error_code ec;
    std::filesystem::path cmds = std::filesystem::path(state).parent_path() / L"cmds";
    if (std::filesystem::is_directory(cmds, ec)) {
      SetSystemFolderForTesting(cmds.wstring());
      // The doubles run far slower under Wine than the system's programs; a
      // time-out ends the whole tree and would cut them off mid-change.
      SetHiddenCommandTimeoutFloorForTesting(15000);
    }
  }
}

void RestoreRealNetApi() {
  SetNetApiForTesting(nullptr);
  SetSystemFolderForTesting(L"");
  SetHiddenCommandTimeoutFloorForTesting(0);
}

}  // namespace netsim
