// The simulated machine's network: adapters, IPv4 and IPv6 routes, firewall
// rules, network profiles, resolver entries and a few behaviour switches.
//
// Stored in the shared state file (sim_state.h) in the sections "adapters",
// "routes", "firewall", "profiles", "resolver" and "sim", one record a line.
// Every process of a test (the test, the engine's call layer, the route,
// netsh and ipconfig doubles, the wintun.dll double) reads and writes it
// through LoadMachine / UpdateMachine; other sections of the file are kept.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace netsim {

struct Adapter {
  std::string name;         // friendly (connection) name, UTF-8
  std::string description;  // adapter description
  std::string guid;         // "{XXXXXXXX-...}", the adapter name IP Helper reports
  std::string device_name;  // device friendly name seen by device setup; empty: same as name
  std::string instance_id;  // device instance id, e.g. "PCI\\VEN_8086..." or "SWD\\Wintun\\{...}"
  uint32_t index = 0;       // interface index
  uint64_t luid = 0;        // interface LUID value
  uint32_t type = 6;        // IANA interface type (6 Ethernet, 71 Wi-Fi, 53 virtual, 24 loopback)
  bool up = true;           // operational status
  bool admin_enabled = true;
  bool dhcp = false;                  // IPv4 address from DHCP
  std::vector<std::string> ipv4;      // "a.b.c.d/len"
  std::vector<std::string> ipv6;      // "addr/len"
  std::vector<std::string> dns4;      // servers set by hand, in order
  std::vector<std::string> dhcp_dns4; // servers DHCP hands out (used while dns4 is empty)
  std::vector<std::string> dns6;
  std::vector<std::string> dhcp_dns6;
  uint32_t metric = 25;     // IPv4 interface metric in use
  bool auto_metric = true;  // metric chosen automatically
  uint32_t metric6 = 25;
  bool auto_metric6 = true;

  // The IPv4 servers in effect: hand-set ones, else DHCP's when on DHCP.
  std::vector<std::string> EffectiveDns4() const;
  std::vector<std::string> EffectiveDns6() const;
  const std::string& DeviceName() const { return device_name.empty() ? name : device_name; }
};

struct Route {
  int family = 4;            // 4 or 6
  std::string destination;   // network address
  int prefix = 0;            // prefix length
  std::string next_hop;      // "0.0.0.0" / "::" for on-link
  uint32_t if_index = 0;
  uint32_t metric = 0;       // route metric (the interface metric is added on reads of the old table)
  std::string origin;        // "static" (added by a command or API), "connected" (from an address), "dhcp", "ra"
};

struct FirewallRule {
  // Every key=value of the rule as given ("name", "dir", "action", "protocol",
  // "localport", "profile", "remoteip", "program", ...).
  std::map<std::string, std::string> fields;
  std::string Get(const std::string& key) const;
};

struct Profile {
  std::string id;       // "{GUID}" of the network
  std::string name;     // profile name shown to users
  std::string adapter;  // friendly name of the adapter it belongs to
};

struct Machine {
  std::vector<Adapter> adapters;
  std::vector<Route> routes;
  std::vector<FirewallRule> firewall;
  std::vector<Profile> profiles;
  std::map<std::string, std::vector<std::string>> resolver;  // host name -> IPv4 answers, in order
  std::map<std::string, std::string> settings;              // behaviour switches (see README)

  Adapter* FindByName(const std::string& name);
  Adapter* FindByIndex(uint32_t index);
  Adapter* FindByLuid(uint64_t luid);
  Adapter* FindByGuid(const std::string& guid);
  const Adapter* FindByName(const std::string& name) const;
  // A fresh interface index and LUID, above all in use.
  uint32_t NextIndex() const;
  uint64_t NextLuid(uint32_t type) const;
  std::string Setting(const std::string& key) const;
};

// Reads the machine from the state file (empty when there is none).
Machine LoadMachine();
// Replaces the network sections of the state file, keeping every other section.
bool SaveMachine(const Machine& m);
// Loads, changes and stores the machine under the state file's lock.
bool UpdateMachine(const std::function<void(Machine&)>& fn);

// Text form of the sections (used by the storage and by tests that compare states).
void MachineToSections(const Machine& m, std::map<std::string, std::string>& sections);
Machine MachineFromSections(const std::map<std::string, std::string>& sections);
// One canonical text of the whole machine, for before/after comparisons.
std::string Describe(const Machine& m);

// Address helpers shared by the doubles.
bool ParseIPv4(const std::string& text, uint32_t& hostOrder);
std::string FormatIPv4(uint32_t hostOrder);
uint32_t PrefixToMask(int prefix);
int MaskToPrefix(uint32_t mask);  // -1 when the mask is not contiguous
bool SplitCidr(const std::string& cidr, std::string& address, int& prefix);

// Adds an address to an adapter and the on-link routes Windows adds with it
// (the subnet and the host route); removing does the reverse.
void AddIPv4Address(Machine& m, Adapter& a, const std::string& address, int prefix);
bool RemoveIPv4Address(Machine& m, Adapter& a, const std::string& address);

}  // namespace netsim
