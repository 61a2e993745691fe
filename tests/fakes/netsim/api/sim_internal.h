// Pieces of the simulated call table, one file per Windows library.
#pragma once

#include "engine/net/net_api.h"

namespace netsim::detail {

void FillIpHelper(NetApi& api);
void FillResolver(NetApi& api);
void FillNetworkList(NetApi& api);
void FillDeviceSetup(NetApi& api);

}  // namespace netsim::detail
