#include "engine/net/net_api.h"

#include <atomic>

namespace {

const NetApi kRealNetApi = {
    ::GetAdaptersAddresses,
    ::GetIpForwardTable,
    ::GetIpForwardTable2,
    ::FreeMibTable,
    ::DeleteIpForwardEntry,
    ::GetBestRoute,
    ::GetBestInterface,
    ::InitializeIpInterfaceEntry,
    ::GetIpInterfaceEntry,
    ::SetIpInterfaceEntry,
    ::InitializeUnicastIpAddressEntry,
    ::DeleteUnicastIpAddressEntry,
    ::getaddrinfo,
    ::freeaddrinfo,
    ::CoCreateInstance,
    ::SetupDiGetClassDevsW,
    ::SetupDiEnumDeviceInfo,
    ::SetupDiGetDeviceRegistryPropertyW,
    ::SetupDiGetDeviceInstanceIdW,
    ::SetupDiDestroyDeviceInfoList,
    ::SetupDiCreateDeviceInfoList,
    ::SetupDiOpenDeviceInfoW,
    ::SetupDiSetClassInstallParamsW,
    ::SetupDiCallClassInstaller,
};

std::atomic<const NetApi*> g_net_api{&kRealNetApi};

}  // namespace

const NetApi& NetApiTable() { return *g_net_api.load(std::memory_order_acquire); }

const NetApi& RealNetApi() { return kRealNetApi; }

void SetNetApiForTesting(const NetApi* api) {
  g_net_api.store(api ? api : &kRealNetApi, std::memory_order_release);
}
