// route.exe double: ADD and DELETE of IPv4 routes on the simulated machine.
//   route ADD <dest> MASK <mask> <gateway> [METRIC <n>] [IF <index>]
//   route DELETE <dest> [MASK <mask>] [<gateway>]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fakes/netsim/command_double.h"
#include "tests/fakes/netsim/net_model.h"

using netsim::SameWord;

namespace {

bool ReadNumber(const std::string& s, uint32_t& out) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10));
  return true;
}

int Add(const std::vector<std::string>& t) {
  // ADD dest MASK mask gateway [METRIC n] [IF i]
  if (t.size() < 5 || !SameWord(t[2], "MASK")) return -1;
  uint32_t dest = 0, mask = 0, gw = 0, metric = 1, ifIndex = 0;
  if (!netsim::ParseIPv4(t[1], dest) || !netsim::ParseIPv4(t[3], mask) || !netsim::ParseIPv4(t[4], gw)) {
    std::printf("The route addition failed: The parameter is incorrect.\n");
    return 1;
  }
  for (size_t i = 5; i < t.size(); i += 2) {
    if (i + 1 >= t.size()) return -1;
    if (SameWord(t[i], "METRIC")) {
      if (!ReadNumber(t[i + 1], metric) || metric == 0) return -1;
    } else if (SameWord(t[i], "IF")) {
      if (!ReadNumber(t[i + 1], ifIndex)) return -1;
    } else {
      return -1;
    }
  }
  int prefix = netsim::MaskToPrefix(mask);
  if (prefix < 0 || (dest & mask) != dest) {
    std::printf("The route addition failed: The specified mask parameter is invalid. (Destination & Mask) != Destination.\n");
    return 1;
  }
  int rc = 0;
  netsim::UpdateMachine([&](netsim::Machine& m) {
    netsim::Adapter* via = nullptr;
    if (ifIndex != 0) {
      via = m.FindByIndex(ifIndex);
    } else {
      for (auto& a : m.adapters) {
        for (const auto& cidr : a.ipv4) {
          std::string addr;
          int p = 0;
          uint32_t v = 0;
          if (netsim::SplitCidr(cidr, addr, p) && netsim::ParseIPv4(addr, v) && p > 0 &&
              (v & netsim::PrefixToMask(p)) == (gw & netsim::PrefixToMask(p)) && !via)
            via = &a;
        }
      }
    }
    if (!via) {
      std::printf("The route addition failed: The parameter is incorrect.\n");
      rc = 1;
      return;
    }
    std::string d = netsim::FormatIPv4(dest), g = netsim::FormatIPv4(gw);
    for (const auto& r : m.routes) {
      if (r.family == 4 && r.destination == d && r.prefix == prefix && r.next_hop == g && r.if_index == via->index) {
        std::printf("The route addition failed: The object already exists.\n");
        rc = 1;
        return;
      }
    }
    m.routes.push_back(netsim::Route{4, d, prefix, g, via->index, metric, "static"});
    std::printf(" OK!\n");
  });
  return rc;
}

int Delete(const std::vector<std::string>& t) {
  // DELETE dest [MASK mask] [gateway]
  if (t.size() < 2 || t.size() > 5) return -1;
  uint32_t dest = 0, mask = 0, gw = 0;
  bool haveMask = false, haveGw = false;
  if (!netsim::ParseIPv4(t[1], dest)) return -1;
  size_t i = 2;
  if (i < t.size() && SameWord(t[i], "MASK")) {
    if (i + 1 >= t.size() || !netsim::ParseIPv4(t[i + 1], mask)) return -1;
    haveMask = true;
    i += 2;
  }
  if (i < t.size()) {
    if (!netsim::ParseIPv4(t[i], gw)) return -1;
    haveGw = true;
    ++i;
  }
  if (i != t.size()) return -1;
  int removed = 0;
  netsim::UpdateMachine([&](netsim::Machine& m) {
    std::string d = netsim::FormatIPv4(dest), g = netsim::FormatIPv4(gw);
    std::vector<netsim::Route> kept;
    for (const auto& r : m.routes) {
      bool match = r.family == 4 && r.destination == d && (!haveMask || r.prefix == netsim::MaskToPrefix(mask)) &&
                   (!haveGw || r.next_hop == g);
      if (match) ++removed; else kept.push_back(r);
    }
    m.routes = kept;
  });
  if (removed == 0) {
    std::printf("The route deletion failed: Element not found.\n");
    return 1;
  }
  std::printf(" OK!\n");
  return 0;
}

int Handle(const std::vector<std::string>& t) {
  if (t.empty()) return -1;
  if (SameWord(t[0], "ADD")) return Add(t);
  if (SameWord(t[0], "DELETE")) return Delete(t);
  return -1;
}

}  // namespace

int main() { return netsim::RunCommandDouble("route", Handle); }
