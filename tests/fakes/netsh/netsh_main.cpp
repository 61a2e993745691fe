// netsh.exe double over the simulated machine. Understood forms:
//   advfirewall firewall add rule name=N dir=.. action=.. [protocol=..] [localport=..] [profile=..]
//                                 [remoteip=..] [program=..] [...]
//   advfirewall firewall delete rule name=N
//   interface set interface name=N admin=ENABLED|DISABLED
//   interface ip|ipv4 set address name=N source=static addr=A mask=M gateway=none|G
//   interface ipv4 set interface interface=N metric=M
//   interface ip|ipv4 add route <prefix>/<len> N <next hop> [metric=M]
//   interface ip|ipv4|ipv6 set dns name=N static A [primary|none] [validate=yes|no]
//   interface ip|ipv4|ipv6 set dns name=N dhcp
//   interface ip|ipv4|ipv6 add dns name=N A [index=I] [validate=yes|no]
//   interface ip|ipv4|ipv6 delete dns name=N all
// Keywords are matched without regard to case, as netsh does.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/netsim/command_double.h"
#include "tests/fakes/netsim/net_model.h"

using netsim::SameWord;
using Tokens = std::vector<std::string>;

namespace {

// Folds only ASCII A–Z, which is enough for the keyword and key names compared here.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Splits "key=value" tokens from position `from`; plain tokens go to `positional`.
bool KeyValues(const Tokens& t, size_t from, std::map<std::string, std::string>& kv,
               std::vector<std::string>& positional) {
  for (size_t i = from; i < t.size(); ++i) {
    size_t eq = t[i].find('=');
    if (eq == std::string::npos) {
      positional.push_back(t[i]);
      continue;
    }
    // Keys are lowercased but values keep their case. A repeated key, even in a different case
    // such as "name=a NAME=b", makes the whole parse fail.
    std::string key = Lower(t[i].substr(0, eq));
    if (kv.count(key)) return false;
    kv[key] = t[i].substr(eq + 1);
  }
  return true;
}

bool OnlyKeys(const std::map<std::string, std::string>& kv, const std::set<std::string>& allowed) {
  for (const auto& [k, v] : kv)
    if (!allowed.count(k)) return false;
  return true;
}

// Prints the text netsh gives for an unknown interface name and returns exit code 1.
int NoSuchInterface() {
  std::printf("The filename, directory name, or volume label syntax is incorrect.\r\n\r\n");
  return 1;
}

bool ValidPortList(const std::string& list) {
  if (list.empty()) return false;
  size_t pos = 0;
  // Checks each comma-separated part for 1–5 digits and a value of 1–65535. "80,443" passes, but
  // "80," fails on its empty last part and "0" fails on range.
  while (pos <= list.size()) {
    size_t c = list.find(',', pos);
    std::string part = list.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
    if (part.empty() || part.size() > 5) return false;
    for (char ch : part)
      if (ch < '0' || ch > '9') return false;
    long v = std::strtol(part.c_str(), nullptr, 10);
    if (v < 1 || v > 65535) return false;
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  return true;
}

int Firewall(const Tokens& t) {
  // advfirewall firewall add|delete rule ...
  if (t.size() < 5 || !SameWord(t[1], "firewall") || !SameWord(t[3], "rule")) return -1;
  std::map<std::string, std::string> kv;
  std::vector<std::string> pos;
  if (!KeyValues(t, 4, kv, pos) || !pos.empty() || !kv.count("name")) return -1;
  if (SameWord(t[2], "delete")) {
    // Delete accepts name= alone and removes every rule whose name matches without regard to case.
    // The count is printed, and no match prints an error and returns 1.
    if (kv.size() != 1) return -1;
    int removed = 0;
    netsim::UpdateMachine([&](netsim::Machine& m) {
      std::vector<netsim::FirewallRule> kept;
      for (const auto& r : m.firewall) {
        if (SameWord(r.Get("name"), kv["name"])) ++removed; else kept.push_back(r);
      }
      m.firewall = kept;
    });
    if (removed == 0) {
      std::printf("\r\nNo rules match the specified criteria.\r\n\r\n");
      return 1;
    }
    std::printf("\r\nDeleted %d rule(s).\r\nOk.\r\n\r\n", removed);
    return 0;
  }
  if (!SameWord(t[2], "add")) return -1;
  // Add requires dir and action, and only the listed keys are allowed. Other values are stored as
  // given without checks.
  if (!OnlyKeys(kv, {"name", "dir", "action", "protocol", "localport", "remoteport", "profile", "remoteip", "localip",
                     "program", "description", "enable"}))
    return -1;
  if (!kv.count("dir") || !kv.count("action")) return -1;
  if (kv.count("localport") && !ValidPortList(kv["localport"])) {
    std::printf("A specified port value is not valid.\r\n\r\n");
    return 1;
  }
  // The rule keeps the whole key map. Adding the same name twice leaves two rules, which a later
  // delete removes and counts together.
  netsim::UpdateMachine([&](netsim::Machine& m) { m.firewall.push_back(netsim::FirewallRule{kv}); });
  std::printf("Ok.\r\n\r\n");
  return 0;
}

// The adapter a netsh "name=" refers to (netsh matches names without regard to case).
netsim::Adapter* Named(netsim::Machine& m, const std::string& name) {
  // The returned pointer points into m.adapters, so it is only usable inside the UpdateMachine
  // callback that found it.
  for (auto& a : m.adapters)
    if (SameWord(a.name, name)) return &a;
  return nullptr;
}

int SetInterfaceAdmin(const Tokens& t) {
  // interface set interface name=N admin=ENABLED|DISABLED
  std::map<std::string, std::string> kv;
  std::vector<std::string> pos;
  // Keys start at token 3, after "interface set interface". Exactly name= and admin= must be
  // present.
  if (!KeyValues(t, 3, kv, pos) || !pos.empty() || kv.size() != 2 || !kv.count("name") || !kv.count("admin"))
    return -1;
  // Accepts "enabled" and "enable", or "disabled" and "disable", in any case. On success nothing
  // is printed.
  bool enable = SameWord(kv["admin"], "enabled") || SameWord(kv["admin"], "enable");
  if (!enable && !SameWord(kv["admin"], "disabled") && !SameWord(kv["admin"], "disable")) return -1;
  int rc = 0;
  netsim::UpdateMachine([&](netsim::Machine& m) {
    netsim::Adapter* a = Named(m, kv["name"]);
    if (!a) {
      rc = NoSuchInterface();
      return;
    }
    a->admin_enabled = enable;
  });
  return rc;
}

int SetAddress(const Tokens& t) {
  // interface ip set address name=N source=static addr=A mask=M gateway=none|G
  std::map<std::string, std::string> kv;
  std::vector<std::string> pos;
  if (!KeyValues(t, 4, kv, pos) || !pos.empty() || !OnlyKeys(kv, {"name", "source", "addr", "address", "mask", "gateway"}))
    return -1;
  // Without source=static the command is rejected; a missing source reads as an empty value and
  // fails the same check. The address may be given as addr= or address=.
  if (!kv.count("name") || !SameWord(kv["source"], "static")) return -1;
  std::string addrText = kv.count("addr") ? kv["addr"] : kv["address"];
  uint32_t addr = 0, mask = 0, gw = 0;
  if (!netsim::ParseIPv4(addrText, addr) || !netsim::ParseIPv4(kv["mask"], mask) || netsim::MaskToPrefix(mask) < 0) {
    std::printf("The parameter is incorrect.\r\n\r\n");
    return 1;
  }
  // A missing gateway or gateway=none means no default route is added.
  bool haveGw = kv.count("gateway") && !SameWord(kv["gateway"], "none");
  if (haveGw && !netsim::ParseIPv4(kv["gateway"], gw)) return -1;
  int rc = 0;
  netsim::UpdateMachine([&](netsim::Machine& m) {
    netsim::Adapter* a = Named(m, kv["name"]);
    if (!a) {
      rc = NoSuchInterface();
      return;
    }
    // Iterates a copy of the address list, so RemoveIPv4Address can change a->ipv4 during the
    // loop. Every old address is removed before the static one is added, and DHCP is turned off.
    std::vector<std::string> old = a->ipv4;
    for (const auto& c : old) {
      std::string x;
      int p = 0;
      if (netsim::SplitCidr(c, x, p)) netsim::RemoveIPv4Address(m, *a, x);
    }
    a->dhcp = false;
    netsim::AddIPv4Address(m, *a, netsim::FormatIPv4(addr), netsim::MaskToPrefix(mask));
    if (haveGw) m.routes.push_back(netsim::Route{4, "0.0.0.0", 0, netsim::FormatIPv4(gw), a->index, 0, "static"});
  });
  return rc;
}

int SetInterfaceMetric(const Tokens& t) {
  // interface ipv4 set interface interface=N metric=M
  std::map<std::string, std::string> kv;
  std::vector<std::string> pos;
  if (!KeyValues(t, 4, kv, pos) || !OnlyKeys(kv, {"interface", "name", "metric"}) || !kv.count("metric")) return -1;
  // The name comes from interface= first, then name=, then a single positional token. Any extra
  // positional token, or no name at all, rejects the command.
  std::string name = kv.count("interface") ? kv["interface"] : kv.count("name") ? kv["name"] : "";
  if (name.empty() && pos.size() == 1) name = pos[0];
  else if (!pos.empty()) return -1;
  if (name.empty()) return -1;
  const std::string& mt = kv["metric"];
  // The metric must be all digits. Setting it also turns off auto_metric.
  if (mt.empty() || mt.find_first_not_of("0123456789") != std::string::npos) return -1;
  int rc = 0;
  netsim::UpdateMachine([&](netsim::Machine& m) {
    netsim::Adapter* a = Named(m, name);
    if (!a) {
      rc = NoSuchInterface();
      return;
    }
    a->metric = static_cast<uint32_t>(std::strtoul(mt.c_str(), nullptr, 10));
    a->auto_metric = false;
  });
  if (rc == 0) std::printf("Ok.\r\n\r\n");
  return rc;
}

int AddRoute(const Tokens& t) {
  // interface ip add route <prefix>/<len> <interface> [<next hop>] [metric=M]
  std::map<std::string, std::string> kv;
  std::vector<std::string> pos;
  // The positional tokens are the destination "<prefix>/<len>", the interface name and an optional
  // next hop. store= is accepted and ignored.
  if (!KeyValues(t, 4, kv, pos) || !OnlyKeys(kv, {"metric", "store"}) || pos.size() < 2 || pos.size() > 3) return -1;
  std::string net;
  int prefix = 0;
  uint32_t dest = 0, hop = 0;
  if (!netsim::SplitCidr(pos[0], net, prefix) || !netsim::ParseIPv4(net, dest) || prefix < 0 || prefix > 32) return -1;
  if (pos.size() == 3 && !netsim::ParseIPv4(pos[2], hop)) return -1;
  // The metric defaults to 256. A non-numeric metric= value parses as 0.
  uint32_t metric = kv.count("metric") ? static_cast<uint32_t>(std::strtoul(kv["metric"].c_str(), nullptr, 10)) : 256;
  int rc = 0;
  netsim::UpdateMachine([&](netsim::Machine& m) {
    netsim::Adapter* a = Named(m, pos[1]);
    if (!a) {
      rc = NoSuchInterface();
      return;
    }
    std::string d = netsim::FormatIPv4(dest & netsim::PrefixToMask(prefix)), h = netsim::FormatIPv4(hop);
    for (const auto& r : m.routes) {
      // Only an IPv4 route matching destination, length, interface and next hop counts as a
      // duplicate. Such a route prints an error and returns 1 without adding.
      if (r.family == 4 && r.destination == d && r.prefix == prefix && r.if_index == a->index && r.next_hop == h) {
        std::printf("The object already exists.\r\n\r\n");
        rc = 1;
        return;
      }
    }
    m.routes.push_back(netsim::Route{4, d, prefix, h, a->index, metric, "static"});
  });
  if (rc == 0) std::printf("Ok.\r\n\r\n");
  return rc;
}

int Dns(const Tokens& t, bool v6) {
  // interface <ip|ipv4|ipv6> <set|add|delete> dns name=N ...
  const std::string& verb = t[2];
  std::map<std::string, std::string> kv;
  std::vector<std::string> pos;
  // The caller has already matched token 3 as "dns", and keys start at token 4. validate= must be
  // "yes" or "no" but has no other effect.
  if (!KeyValues(t, 4, kv, pos) || !kv.count("name") || !OnlyKeys(kv, {"name", "index", "validate", "source", "address", "register"}))
    return -1;
  if (kv.count("validate") && !SameWord(kv["validate"], "no") && !SameWord(kv["validate"], "yes")) return -1;
  enum class Op { kDeleteAll, kDhcp, kStatic, kAdd } op;
  std::string server;
  size_t index = 0;
  if (SameWord(verb, "delete")) {
    // "delete dns name=N all" needs exactly the positional "all" and no key but name=.
    if (pos.size() != 1 || !SameWord(pos[0], "all") || kv.size() != 1) return -1;
    op = Op::kDeleteAll;
  } else if (SameWord(verb, "set")) {
    // "set dns name=N dhcp" takes no other keys. "set ... static A" may be followed by "primary"
    // or "none", which are accepted and ignored.
    if (pos.size() == 1 && SameWord(pos[0], "dhcp") && kv.size() == 1) {
      op = Op::kDhcp;
    } else if (pos.size() >= 2 && SameWord(pos[0], "static") &&
               (pos.size() == 2 || (pos.size() == 3 && (SameWord(pos[2], "primary") || SameWord(pos[2], "none"))))) {
      op = Op::kStatic;
      server = pos[1];
    } else {
      return -1;
    }
  } else if (SameWord(verb, "add")) {
    if (pos.size() != 1) return -1;
    op = Op::kAdd;
    server = pos[0];
    // index= must be a positive whole number counting from 1. For example, index=1 inserts at the
    // front of [a,b], and index=5 appends.
    if (kv.count("index")) {
      const std::string& ix = kv["index"];
      if (ix.empty() || ix.find_first_not_of("0123456789") != std::string::npos) return -1;
      index = std::strtoul(ix.c_str(), nullptr, 10);
      if (index == 0) return -1;
    }
  } else {
    return -1;
  }
  uint32_t v = 0;
  in6_addr v6addr{};
  // An IPv6 server must parse with inet_pton and carry no "%" zone. The address check applies only
  // to static and add, because delete and dhcp have no server.
  const bool valid = v6 ? inet_pton(AF_INET6, server.c_str(), &v6addr) == 1 && server.find('%') == std::string::npos
                        : netsim::ParseIPv4(server, v);
  if ((op == Op::kStatic || op == Op::kAdd) && !valid) {
    std::printf("The specified DNS server is not a valid IP address.\r\n\r\n");
    return 1;
  }
  int rc = 0;
  netsim::UpdateMachine([&](netsim::Machine& m) {
    netsim::Adapter* a = Named(m, kv["name"]);
    if (!a) {
      rc = NoSuchInterface();
      return;
    }
    std::vector<std::string>& list = v6 ? a->dns6 : a->dns4;
    switch (op) {
      // Both delete-all and dhcp just empty the selected list.
      case Op::kDeleteAll:
        list.clear();
        break;
      case Op::kDhcp:
        list.clear();
        break;
      case Op::kStatic:
        list = {server};
        break;
      case Op::kAdd: {
        for (const auto& s : list) {
          // A server already in the list is reported and the list is left unchanged, with exit
          // code 1.
          if (s == server) {
            std::printf("The object is already in the list.\r\n\r\n");
            rc = 1;
            return;
          }
        }
        size_t at = index == 0 || index > list.size() ? list.size() : index - 1;
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), server);
        break;
      }
    }
  });
  return rc;
}

int Interface(const Tokens& t) {
  if (t.size() < 3) return -1;
  // "interface set interface" is the admin switch. Every other form needs ip, ipv4 or ipv6 in
  // token 1 and at least four tokens.
  if (SameWord(t[1], "set") && SameWord(t[2], "interface")) return SetInterfaceAdmin(t);
  bool ip = SameWord(t[1], "ip") || SameWord(t[1], "ipv4");
  bool v6 = SameWord(t[1], "ipv6");
  if ((!ip && !v6) || t.size() < 4) return -1;
  if (SameWord(t[3], "dns")) return Dns(t, v6);
  // DNS commands work for either family, while address, metric and route commands are IPv4 only.
  if (v6) return -1;
  if (SameWord(t[2], "set") && SameWord(t[3], "address")) return SetAddress(t);
  if (SameWord(t[2], "set") && SameWord(t[3], "interface")) return SetInterfaceMetric(t);
  if (SameWord(t[2], "add") && SameWord(t[3], "route")) return AddRoute(t);
  return -1;
}

int Handle(const Tokens& t) {
  if (t.empty()) return -1;
  if (SameWord(t[0], "advfirewall")) return Firewall(t);
  if (SameWord(t[0], "interface")) return Interface(t);
  return -1;
}

}  // namespace

int main() { return netsim::RunCommandDouble("netsh", Handle); }
