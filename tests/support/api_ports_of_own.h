// API ports of a test's own, in place of the shipped 10086 (VPN mode) and
// 10085 (proxy mode): a test's sessions then never meet another test's, nor
// another suite's or a running client's, on one fixed loopback port.
//
// Every test program picks its pair at start (tests/support/test_main.cpp)
// and hands it to the programs it starts through MORVANE_TEST_API_PORTS
// ("<vpn>,<proxy>"): the test build of the plugin library reads it there.
// The test build of the service, which the service manager starts without
// the test's environment, reads the pair of the test that installed it from
// the simulation's registry key (tests/service_support/sim_service.h), or
// picks one of its own. Header only, so that programs without the test main
// use it too.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/config/api_ports.h"
#include "engine/config/ports.h"

namespace morvane::test {

inline constexpr wchar_t kApiPortsVariable[] = L"MORVANE_TEST_API_PORTS";

// "<vpn>,<proxy>" as ApiPortsText writes it; false when malformed.
inline bool ParseApiPorts(const wchar_t* text, ApiPorts* out) {
  wchar_t* end = nullptr;
  const unsigned long vpn = std::wcstoul(text, &end, 10);
  if (!end || *end != L',') return false;
  const wchar_t* rest = end + 1;
  const unsigned long proxy = std::wcstoul(rest, &end, 10);
  if (!end || *end != L'\0' || end == rest) return false;
  if (vpn == 0 || vpn > 65535 || proxy == 0 || proxy > 65535 || vpn == proxy) return false;
  out->vpn = static_cast<uint16_t>(vpn);
  out->proxy = static_cast<uint16_t>(proxy);
  return true;
}

inline std::wstring ApiPortsText(const ApiPorts& ports) {
  return std::to_wstring(ports.vpn) + L"," + std::to_wstring(ports.proxy);
}

// The pair in MORVANE_TEST_API_PORTS; false when it is missing or malformed.
inline bool ApiPortsFromEnvironment(ApiPorts* out) {
  wchar_t buf[32] = {};
  const DWORD n = GetEnvironmentVariableW(kApiPortsVariable, buf, 32);
  if (n == 0 || n >= 32) return false;
  return ParseApiPorts(buf, out);
}

// Installs `ports` and passes them on to every program started from here.
inline void UseApiPorts(const ApiPorts& ports) {
  SetDefaultApiPortsForTesting(ports);
  SetEnvironmentVariableW(kApiPortsVariable, ApiPortsText(ports).c_str());
}

// Two distinct free loopback ports of the system's choosing, installed
// and passed on. False, with the shipped ports
// kept, when none could be found.
inline bool UseApiPortsOfOwn() {
  ApiPorts ports;
  ports.vpn = FindFreeLoopbackPort();
  for (int i = 0; i < 8; ++i) {
    ports.proxy = FindFreeLoopbackPort();
    if (ports.proxy != ports.vpn) break;
  }
  if (ports.vpn == 0 || ports.proxy == 0 || ports.vpn == ports.proxy) return false;
  UseApiPorts(ports);
  return true;
}

}  // namespace morvane::test
