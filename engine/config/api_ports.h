// The ports of the statistics API that the system adds when a configuration
// brings no API of its own: VPN mode's API inbound and proxy mode's API
// object. Every reader asks DefaultApiPorts(); a shipped program always
// answers 10086 and 10085. A test build of a program gives each test ports
// of its own through SetDefaultApiPortsForTesting, so that two tests on one
// machine never bind the same fixed port.
#pragma once

#include <cstdint>

namespace morvane {

constexpr uint16_t kVpnApiPort = 10086;
constexpr uint16_t kProxyApiPort = 10085;

struct ApiPorts {
  uint16_t vpn = kVpnApiPort;
  uint16_t proxy = kProxyApiPort;
};

ApiPorts DefaultApiPorts();

// Test builds only, before any session starts; ApiPorts{} puts the shipped
// ports back. A port of 0 keeps that mode's shipped port.
void SetDefaultApiPortsForTesting(const ApiPorts& ports);

}  // namespace morvane
