#include "tests/fakes/netsim/default_machine.h"

#include <windows.h>

#include <cstdio>

#include "tests/fakes/netsim/sim_state.h"

namespace netsim {

const char kMorvaneAdapterGuid[] = "{5E2B8D14-7C3A-4E01-9A11-6F4D2C8B1A93}";

namespace {

Adapter MakeAdapter(Machine& m, const std::string& name, uint32_t index, uint32_t type) {
  Adapter a;
  a.name = name;
  a.index = index;
  a.type = type;
  a.luid = m.NextLuid(type);
  a.guid = NewGuidText(m);
  return a;
}

}  // namespace

std::string NewGuidText(const Machine& m) {
  // Unique within the machine: derived from the count of adapters and profiles.
  static unsigned counter = 0;
  unsigned n = static_cast<unsigned>(m.adapters.size() * 131 + m.profiles.size() * 7) + (++counter) * 1009 +
               GetCurrentProcessId() * 65537u;
  char buf[48];
  std::snprintf(buf, sizeof(buf), "{%08X-1D2E-4F30-8A41-%012X}", 0x6A000000u + n, n * 2654435761u);
  return buf;
}

Machine DefaultMachine() {
  Machine m;
  Adapter lo = MakeAdapter(m, "Loopback Pseudo-Interface 1", 1, 24);
  lo.description = "Software Loopback Interface 1";
  lo.instance_id = "";
  lo.metric = 75;
  lo.ipv6 = {"::1/128"};
  m.adapters.push_back(lo);

  Adapter eth = MakeAdapter(m, "Ethernet", 12, 6);
  eth.description = "Intel(R) Ethernet Connection (7) I219-V";
  eth.instance_id = "PCI\\VEN_8086&DEV_15BC&SUBSYS_08771028&REV_10\\3&11583659&0&FE";
  eth.dhcp = true;
  eth.dhcp_dns4 = {"192.168.1.1"};
  eth.dhcp_dns6 = {"2001:db8:1::1"};
  eth.ipv6 = {"2001:db8:1::50/64", "fe80::1c2b:3d4e:5f60:7182/64"};
  eth.metric = 25;
  eth.auto_metric = true;
  m.adapters.push_back(eth);

  Adapter wifi = MakeAdapter(m, "Wi-Fi", 17, 71);
  wifi.description = "Intel(R) Wi-Fi 6 AX201 160MHz";
  wifi.instance_id = "PCI\\VEN_8086&DEV_A0F0&SUBSYS_00748086&REV_20\\3&11583659&0&A3";
  wifi.dhcp = true;
  wifi.dhcp_dns4 = {"192.168.50.1"};
  wifi.dns4 = {"208.67.222.222", "208.67.220.220"};
  wifi.dns6 = {"2620:119:35::35", "2620:119:53::53"};
  wifi.ipv6 = {"fe80::a4b1:22ff:fe33:4455/64"};
  wifi.metric = 40;
  wifi.auto_metric = false;
  m.adapters.push_back(wifi);

  AddIPv4Address(m, m.adapters[0], "127.0.0.1", 8);
  AddIPv4Address(m, m.adapters[1], "192.168.1.50", 24);
  AddIPv4Address(m, m.adapters[2], "192.168.50.23", 24);
  m.routes.push_back(Route{4, "0.0.0.0", 0, "192.168.1.1", 12, 0, "dhcp"});
  m.routes.push_back(Route{6, "::", 0, "fe80::1", 12, 256, "ra"});
  m.routes.push_back(Route{6, "2001:db8:1::", 64, "::", 12, 256, "ra"});
  m.routes.push_back(Route{6, "::1", 128, "::", 1, 256, "connected"});

  m.profiles.push_back(Profile{"{3F1B0C52-8E44-4A7C-9B1D-2E6F7A8B9C01}", "Network", "Ethernet"});
  m.profiles.push_back(Profile{"{3F1B0C52-8E44-4A7C-9B1D-2E6F7A8B9C02}", "HomeWiFi", "Wi-Fi"});

  FirewallRule rdp;
  rdp.fields = {{"name", "Remote Desktop - User Mode (TCP-In)"}, {"dir", "in"},      {"action", "allow"},
                {"protocol", "TCP"},                          {"localport", "3389"}, {"profile", "domain"}};
  m.firewall.push_back(rdp);

  m.resolver["panel.example.test"] = {"203.0.113.10"};
  m.resolver["direct.example.test"] = {"198.51.100.7", "198.51.100.8"};
  m.resolver["twice.example.test"] = {"203.0.113.20", "203.0.113.20"};
  return m;
}

bool ResetToDefaultMachine() {
  Sections s;
  MachineToSections(DefaultMachine(), s);
  return WriteAll(s);
}

uint32_t AddWintunAdapter(Machine& m, const std::string& name, const std::string& tunnelType,
                          const std::string& guid) {
  std::string actual = name;
  for (int n = 2; m.FindByName(actual); ++n) actual = name + " " + std::to_string(n);
  Adapter a = MakeAdapter(m, actual, m.NextIndex(), 53);
  a.guid = guid;
  a.description = tunnelType;
  a.instance_id = "SWD\\Wintun\\" + guid;
  a.up = false;
  a.metric = 25;
  uint32_t index = a.index;
  m.adapters.push_back(a);
  m.profiles.push_back(Profile{NewGuidText(m), actual, actual});
  return index;
}

uint32_t AddOrphanAdapter(Machine& m, const std::string& name, const std::string& instanceId) {
  std::string guid = NewGuidText(m);
  uint32_t index = AddWintunAdapter(m, name, "Morvane WinTUN", guid);
  Adapter* a = m.FindByIndex(index);
  a->name = name;  // an orphan keeps the name it was given, even when another has it
  if (!instanceId.empty()) a->instance_id = instanceId;
  m.profiles.back().name = name;
  m.profiles.back().adapter = name;
  return index;
}

void AddDefaultRoute(Machine& m, const std::string& gateway, uint32_t ifIndex, uint32_t metric) {
  m.routes.push_back(Route{4, "0.0.0.0", 0, gateway, ifIndex, metric, "static"});
}

void ConfigureTunnel(Machine& m, const std::string& adapterName) {
  Adapter* a = m.FindByName(adapterName);
  if (!a) return;
  a->up = true;
  AddIPv4Address(m, *a, "10.0.85.2", 24);
  a->metric = 1;
  a->auto_metric = false;
  m.routes.push_back(Route{4, "0.0.0.0", 0, "10.0.85.1", a->index, 1, "static"});
}

}  // namespace netsim
