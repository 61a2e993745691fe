#include "tests/fakes/netsim/api/sim_netapi.h"

#include "engine/common/morvane_folder.h"
#include "tests/fakes/netsim/api/sim_internal.h"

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
}

// The owner table stays: the test world's owners outlive one simulated session.
void RestoreRealNetApi() { SetNetApiForTesting(nullptr); }

}  // namespace netsim
