// A realistic starting machine and the knobs tests use to change it.
#pragma once

#include <string>

#include "tests/fakes/netsim/net_model.h"

namespace netsim {

// The machine every test starts from:
// - "Loopback Pseudo-Interface 1" (index 1);
// - "Ethernet" (index 12): address 192.168.1.50/24 and gateway 192.168.1.1 from DHCP,
//   DNS 192.168.1.1 from DHCP, automatic metric 25, IPv6 2001:db8:1::50/64 with the
//   IPv6 default route via fe80::1;
// - "Wi-Fi" (index 17): address 192.168.50.23/24 from DHCP, DNS set by hand
//   (208.67.222.222, 208.67.220.220) and IPv6 DNS set by hand (2620:119:35::35,
//   2620:119:53::53), manual metric 40, no gateway;
// - the IPv4 default route via 192.168.1.1 on Ethernet;
// - the network profiles "Network" (Ethernet) and "HomeWiFi" (Wi-Fi);
// - one foreign inbound firewall rule;
// - resolver entries: panel.example.test -> 203.0.113.10; direct.example.test ->
//   198.51.100.7, 198.51.100.8; twice.example.test -> 203.0.113.20 twice.
Machine DefaultMachine();

// Writes DefaultMachine() to the state file, dropping every other section.
bool ResetToDefaultMachine();

// The GUID the engine gives its own adapter, in the registry form "{...}".
extern const char kMorvaneAdapterGuid[];

// Adds a Wintun adapter as wintun.dll would: the name (or, when taken, the name
// with the smallest free " N" suffix), tunnel type as description, instance id
// "SWD\Wintun\<guid>", a profile named after it. Returns the adapter's index.
uint32_t AddWintunAdapter(Machine& m, const std::string& name, const std::string& tunnelType,
                          const std::string& guid);

// An orphan left by an earlier run: "Morvane 2" and the like, a Wintun device
// with a fresh GUID. `instanceId` empty: "SWD\Wintun\{fresh guid}".
uint32_t AddOrphanAdapter(Machine& m, const std::string& name, const std::string& instanceId = "");

// A further IPv4 default route (route metric `metric`).
void AddDefaultRoute(Machine& m, const std::string& gateway, uint32_t ifIndex, uint32_t metric);

// Brings the tunnel up as the session would: 10.0.85.2/24 on the adapter, the
// default route via 10.0.85.1 metric 1, interface metric 1.
void ConfigureTunnel(Machine& m, const std::string& adapterName);

// A fresh GUID text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", deterministic per call count.
std::string NewGuidText(const Machine& m);

}  // namespace netsim
