#include "tests/fakes/netsim/api/sim_netapi.h"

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

void InstallSimNetApi() { SetNetApiForTesting(&SimNetApi()); }

void RestoreRealNetApi() { SetNetApiForTesting(nullptr); }

}  // namespace netsim
