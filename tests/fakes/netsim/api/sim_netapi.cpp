#include "tests/fakes/netsim/api/sim_netapi.h"

#include <filesystem>
#include <string>

#include "engine/common/morvane_folder.h"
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

namespace {

// Wine keeps no file owners (every object reads as the current user's). The
// simulated machine shows what Windows shows for the folders an elevated
// engine or the service makes: the Administrators own them. A program started
// by a test (the service's test build) gets them with the network table.
bool AdministratorsOwn(HANDLE, morvane::OwnerSid* owner) {
  DWORD size = sizeof(owner->bytes);
  return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, owner->get(), &size) != FALSE;
}
bool OwnerTaken(HANDLE, PSID) { return true; }
const morvane::FileOwnerApi kSimOwners = {AdministratorsOwn, OwnerTaken};

}  // namespace

void InstallSimFileOwners() { morvane::SetFileOwnerApiForTesting(&kSimOwners); }

void InstallSimNetApi() {
  SetNetApiForTesting(&SimNetApi());
  InstallSimFileOwners();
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

// The owner table stays: the test world's owners outlive one simulated session.
void RestoreRealNetApi() {
  SetNetApiForTesting(nullptr);
  SetSystemFolderForTesting(L"");
  SetHiddenCommandTimeoutFloorForTesting(0);
}

}  // namespace netsim
