#include "tests/fakes/netsim/net_model.h"

#include <algorithm>
#include <cstring>
#include <string.h>
#include <cstdio>
#include <sstream>

#include "tests/fakes/netsim/sim_state.h"

namespace netsim {

namespace {

using Record = std::vector<std::pair<std::string, std::string>>;

std::string Escape(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += v[i];
    }
  }
  return out;
}

std::string FormatRecord(const Record& r) {
  std::string line;
  for (const auto& [k, v] : r) {
    if (!line.empty()) line += '\t';
    line += k + "=" + Escape(v);
  }
  return line + "\n";
}

std::vector<std::map<std::string, std::string>> ParseRecords(const std::string& body) {
  std::vector<std::map<std::string, std::string>> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::map<std::string, std::string> rec;
    size_t pos = 0;
    while (pos <= line.size()) {
      size_t tab = line.find('\t', pos);
      std::string field = line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
      size_t eq = field.find('=');
      if (eq != std::string::npos) rec[field.substr(0, eq)] = Unescape(field.substr(eq + 1));
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t c = s.find(',', pos);
    if (c == std::string::npos) c = s.size();
    if (c > pos) out.push_back(s.substr(pos, c - pos));
    pos = c + 1;
  }
  return out;
}

std::string Get(const std::map<std::string, std::string>& r, const char* k) {
  auto it = r.find(k);
  return it == r.end() ? std::string() : it->second;
}

uint64_t GetNum(const std::map<std::string, std::string>& r, const char* k, uint64_t def) {
  auto it = r.find(k);
  if (it == r.end() || it->second.empty()) return def;
  return std::strtoull(it->second.c_str(), nullptr, 10);
}

bool GetBool(const std::map<std::string, std::string>& r, const char* k, bool def) {
  auto it = r.find(k);
  if (it == r.end()) return def;
  return it->second == "1";
}

const char* kSections[] = {"adapters", "routes", "firewall", "profiles", "resolver", "sim"};

}  // namespace

std::vector<std::string> Adapter::EffectiveDns4() const {
  if (!dns4.empty()) return dns4;
  return dhcp ? dhcp_dns4 : std::vector<std::string>{};
}

std::vector<std::string> Adapter::EffectiveDns6() const { return dns6.empty() ? dhcp_dns6 : dns6; }

std::string FirewallRule::Get(const std::string& key) const {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

Adapter* Machine::FindByName(const std::string& n) {
  for (auto& a : adapters)
    if (a.name == n) return &a;
  return nullptr;
}
const Adapter* Machine::FindByName(const std::string& n) const {
  for (const auto& a : adapters)
    if (a.name == n) return &a;
  return nullptr;
}
Adapter* Machine::FindByIndex(uint32_t index) {
  for (auto& a : adapters)
    if (a.index == index) return &a;
  return nullptr;
}
Adapter* Machine::FindByLuid(uint64_t luid) {
  for (auto& a : adapters)
    if (a.luid == luid) return &a;
  return nullptr;
}
Adapter* Machine::FindByGuid(const std::string& guid) {
  for (auto& a : adapters)
    if (_stricmp(a.guid.c_str(), guid.c_str()) == 0) return &a;
  return nullptr;
}
uint32_t Machine::NextIndex() const {
  uint32_t n = 1;
  for (const auto& a : adapters) n = std::max(n, a.index + 1);
  return n;
}
uint64_t Machine::NextLuid(uint32_t type) const {
  // LUID layout: interface type in bits 48..63, a net-luid index in bits 24..47.
  uint64_t idx = 1;
  for (const auto& a : adapters)
    if ((a.luid >> 48) == type) idx = std::max<uint64_t>(idx, ((a.luid >> 24) & 0xFFFFFF) + 1);
  return (static_cast<uint64_t>(type) << 48) | (idx << 24);
}
std::string Machine::Setting(const std::string& key) const {
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

void MachineToSections(const Machine& m, std::map<std::string, std::string>& s) {
  for (const char* name : kSections) s.erase(name);
  std::string& ad = s["adapters"];
  for (const auto& a : m.adapters) {
    ad += FormatRecord({{"name", a.name},
                        {"description", a.description},
                        {"guid", a.guid},
                        {"device_name", a.device_name},
                        {"instance_id", a.instance_id},
                        {"index", std::to_string(a.index)},
                        {"luid", std::to_string(a.luid)},
                        {"type", std::to_string(a.type)},
                        {"up", a.up ? "1" : "0"},
                        {"admin_enabled", a.admin_enabled ? "1" : "0"},
                        {"dhcp", a.dhcp ? "1" : "0"},
                        {"ipv4", Join(a.ipv4)},
                        {"ipv6", Join(a.ipv6)},
                        {"dns4", Join(a.dns4)},
                        {"dhcp_dns4", Join(a.dhcp_dns4)},
                        {"dns6", Join(a.dns6)},
                        {"dhcp_dns6", Join(a.dhcp_dns6)},
                        {"metric", std::to_string(a.metric)},
                        {"auto_metric", a.auto_metric ? "1" : "0"},
                        {"metric6", std::to_string(a.metric6)},
                        {"auto_metric6", a.auto_metric6 ? "1" : "0"}});
  }
  std::string& rt = s["routes"];
  for (const auto& r : m.routes) {
    rt += FormatRecord({{"family", std::to_string(r.family)},
                        {"destination", r.destination},
                        {"prefix", std::to_string(r.prefix)},
                        {"next_hop", r.next_hop},
                        {"if_index", std::to_string(r.if_index)},
                        {"metric", std::to_string(r.metric)},
                        {"origin", r.origin}});
  }
  std::string& fw = s["firewall"];
  for (const auto& f : m.firewall) {
    Record rec(f.fields.begin(), f.fields.end());
    fw += FormatRecord(rec);
  }
  std::string& pr = s["profiles"];
  for (const auto& p : m.profiles)
    pr += FormatRecord({{"id", p.id}, {"name", p.name}, {"adapter", p.adapter}});
  std::string& rs = s["resolver"];
  for (const auto& [host, addrs] : m.resolver) rs += FormatRecord({{"host", host}, {"addresses", Join(addrs)}});
  std::string& st = s["sim"];
  for (const auto& [k, v] : m.settings) st += FormatRecord({{"key", k}, {"value", v}});
}

Machine MachineFromSections(const std::map<std::string, std::string>& s) {
  Machine m;
  auto body = [&](const char* n) {
    auto it = s.find(n);
    return it == s.end() ? std::string() : it->second;
  };
  for (const auto& r : ParseRecords(body("adapters"))) {
    Adapter a;
    a.name = Get(r, "name");
    a.description = Get(r, "description");
    a.guid = Get(r, "guid");
    a.device_name = Get(r, "device_name");
    a.instance_id = Get(r, "instance_id");
    a.index = static_cast<uint32_t>(GetNum(r, "index", 0));
    a.luid = GetNum(r, "luid", 0);
    a.type = static_cast<uint32_t>(GetNum(r, "type", 6));
    a.up = GetBool(r, "up", true);
    a.admin_enabled = GetBool(r, "admin_enabled", true);
    a.dhcp = GetBool(r, "dhcp", false);
    a.ipv4 = SplitList(Get(r, "ipv4"));
    a.ipv6 = SplitList(Get(r, "ipv6"));
    a.dns4 = SplitList(Get(r, "dns4"));
    a.dhcp_dns4 = SplitList(Get(r, "dhcp_dns4"));
    a.dns6 = SplitList(Get(r, "dns6"));
    a.dhcp_dns6 = SplitList(Get(r, "dhcp_dns6"));
    a.metric = static_cast<uint32_t>(GetNum(r, "metric", 25));
    a.auto_metric = GetBool(r, "auto_metric", true);
    a.metric6 = static_cast<uint32_t>(GetNum(r, "metric6", 25));
    a.auto_metric6 = GetBool(r, "auto_metric6", true);
    m.adapters.push_back(std::move(a));
  }
  for (const auto& r : ParseRecords(body("routes"))) {
    Route rt;
    rt.family = static_cast<int>(GetNum(r, "family", 4));
    rt.destination = Get(r, "destination");
    rt.prefix = static_cast<int>(GetNum(r, "prefix", 0));
    rt.next_hop = Get(r, "next_hop");
    rt.if_index = static_cast<uint32_t>(GetNum(r, "if_index", 0));
    rt.metric = static_cast<uint32_t>(GetNum(r, "metric", 0));
    rt.origin = Get(r, "origin");
    m.routes.push_back(std::move(rt));
  }
  for (const auto& r : ParseRecords(body("firewall"))) m.firewall.push_back(FirewallRule{r});
  for (const auto& r : ParseRecords(body("profiles")))
    m.profiles.push_back(Profile{Get(r, "id"), Get(r, "name"), Get(r, "adapter")});
  for (const auto& r : ParseRecords(body("resolver"))) m.resolver[Get(r, "host")] = SplitList(Get(r, "addresses"));
  for (const auto& r : ParseRecords(body("sim"))) m.settings[Get(r, "key")] = Get(r, "value");
  return m;
}

Machine LoadMachine() { return MachineFromSections(Read()); }

bool SaveMachine(const Machine& m) {
  return Update([&](Sections& s) { MachineToSections(m, s); });
}

bool UpdateMachine(const std::function<void(Machine&)>& fn) {
  return Update([&](Sections& s) {
    Machine m = MachineFromSections(s);
    fn(m);
    MachineToSections(m, s);
  });
}

std::string Describe(const Machine& m) {
  std::map<std::string, std::string> s;
  MachineToSections(m, s);
  std::string out;
  for (const char* n : kSections) {
    if (std::string(n) == "sim") continue;
    out += std::string("[") + n + "]\n" + s[n];
  }
  return out;
}

bool ParseIPv4(const std::string& text, uint32_t& out) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  out = (a << 24) | (b << 16) | (c << 8) | d;
  return true;
}

std::string FormatIPv4(uint32_t v) {
  char buf[20];
  std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
  return buf;
}

uint32_t PrefixToMask(int prefix) {
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return 0xFFFFFFFFu << (32 - prefix);
}

int MaskToPrefix(uint32_t mask) {
  int p = 0;
  while (p < 32 && (mask & (0x80000000u >> p))) ++p;
  return PrefixToMask(p) == mask ? p : -1;
}

bool SplitCidr(const std::string& cidr, std::string& address, int& prefix) {
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  address = cidr.substr(0, slash);
  prefix = std::atoi(cidr.c_str() + slash + 1);
  return true;
}

void AddIPv4Address(Machine& m, Adapter& a, const std::string& address, int prefix) {
  a.ipv4.push_back(address + "/" + std::to_string(prefix));
  uint32_t v = 0;
  if (!ParseIPv4(address, v)) return;
  uint32_t net = v & PrefixToMask(prefix);
  if (prefix < 32)
    m.routes.push_back(Route{4, FormatIPv4(net), prefix, "0.0.0.0", a.index, 256, "connected"});
  m.routes.push_back(Route{4, address, 32, "0.0.0.0", a.index, 256, "connected"});
}

bool RemoveIPv4Address(Machine& m, Adapter& a, const std::string& address) {
  auto it = std::find_if(a.ipv4.begin(), a.ipv4.end(), [&](const std::string& c) {
    std::string addr;
    int p = 0;
    return SplitCidr(c, addr, p) && addr == address;
  });
  if (it == a.ipv4.end()) return false;
  std::string addr;
  int prefix = 0;
  SplitCidr(*it, addr, prefix);
  a.ipv4.erase(it);
  uint32_t v = 0;
  ParseIPv4(address, v);
  std::string net = FormatIPv4(v & PrefixToMask(prefix));
  uint32_t idx = a.index;
  m.routes.erase(std::remove_if(m.routes.begin(), m.routes.end(),
                                [&](const Route& r) {
                                  return r.family == 4 && r.if_index == idx && r.origin == "connected" &&
                                         ((r.destination == address && r.prefix == 32) ||
                                          (r.destination == net && r.prefix == prefix));
                                }),
                 m.routes.end());
  return true;
}

}  // namespace netsim
