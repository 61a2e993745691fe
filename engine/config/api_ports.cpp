#include "engine/config/api_ports.h"

#include <atomic>

namespace morvane {
namespace {

std::atomic<uint16_t> g_vpn_api_port{kVpnApiPort};
std::atomic<uint16_t> g_proxy_api_port{kProxyApiPort};

}  // namespace

ApiPorts DefaultApiPorts() {
  ApiPorts ports;
  ports.vpn = g_vpn_api_port.load();
  ports.proxy = g_proxy_api_port.load();
  return ports;
}

void SetDefaultApiPortsForTesting(const ApiPorts& ports) {
  g_vpn_api_port = ports.vpn != 0 ? ports.vpn : kVpnApiPort;
  g_proxy_api_port = ports.proxy != 0 ? ports.proxy : kProxyApiPort;
}

}  // namespace morvane
