// ipconfig.exe double: the plain listing (English labels, gateways taken from
// the adapters' default routes) and /flushdns.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/fakes/netsim/command_double.h"
#include "tests/fakes/netsim/net_model.h"

namespace {

void Field(const char* label, const std::string& value) {
  // "   Label. . . . : value": dots on the odd columns up to column 35, as ipconfig prints.
  std::string line = std::string("   ") + label;
  // Pads the indented label to 36 characters, with dots on odd columns and spaces on even ones. "
  // Subnet Mask" (14 characters) gets a space at column 14, a dot at 15, and so on up to 35.
  for (size_t i = line.size(); i < 36; ++i) line += i % 2 == 1 ? '.' : ' ';
  std::printf("%s : %s\r\n", line.c_str(), value.c_str());
}

void Listing() {
  netsim::Machine m = netsim::LoadMachine();
  std::printf("\r\nWindows IP Configuration\r\n\r\n");
  for (const auto& a : m.adapters) {
    // Adapters of type 24 and administratively disabled adapters are not listed. Types 71 and 6
    // select the wireless and Ethernet headings.
    if (a.type == 24 || !a.admin_enabled) continue;
    const char* kind = a.type == 71 ? "Wireless LAN adapter" : a.type == 6 ? "Ethernet adapter" : "Unknown adapter";
    std::printf("\r\n%s %s:\r\n\r\n", kind, a.name.c_str());
    if (!a.up) {
      Field("Media State", "Media disconnected");
      Field("Connection-specific DNS Suffix", "");
      continue;
    }
    Field("Connection-specific DNS Suffix", "");
    for (const auto& c : a.ipv6) {
      std::string addr;
      int p = 0;
      if (!netsim::SplitCidr(c, addr, p)) continue;
      // Link-local addresses get the adapter index as a zone suffix, as in "fe80::1%12".
      bool linkLocal = addr.rfind("fe80:", 0) == 0;
      Field(linkLocal ? "Link-local IPv6 Address" : "IPv6 Address",
            linkLocal ? addr + "%" + std::to_string(a.index) : addr);
    }
    for (const auto& c : a.ipv4) {
      std::string addr;
      int p = 0;
      if (!netsim::SplitCidr(c, addr, p)) continue;
      Field("IPv4 Address", addr);
      Field("Subnet Mask", netsim::FormatIPv4(netsim::PrefixToMask(p)));
    }
    std::vector<std::string> gws;
    for (const auto& r : m.routes) {
      // Gateways come from this adapter's routes with prefix length 0 and a non-zero next hop.
      // IPv6 ones are inserted at the front, so they print before IPv4 ones.
      if (r.if_index != a.index || r.prefix != 0 || r.next_hop == "0.0.0.0" || r.next_hop == "::") continue;
      if (r.family == 6) gws.insert(gws.begin(), r.next_hop + "%" + std::to_string(a.index));
      else gws.push_back(r.next_hop);
    }
    if (gws.empty()) {
      Field("Default Gateway", "");
    } else {
      Field("Default Gateway", gws[0]);
      // Further gateways go on their own lines, indented 39 spaces (36 label columns plus " : ")
      // so they line up under the first value.
      for (size_t i = 1; i < gws.size(); ++i) std::printf("%39s%s\r\n", "", gws[i].c_str());
    }
  }
}

int Handle(const std::vector<std::string>& t) {
  if (t.empty()) {
    Listing();
    return 0;
  }
  // Any other argument list returns -1, and RunCommandDouble decides what to print.
  if (t.size() == 1 && netsim::SameWord(t[0], "/flushdns")) {
    std::printf("\r\nWindows IP Configuration\r\n\r\nSuccessfully flushed the DNS Resolver Cache.\r\n");
    return 0;
  }
  return -1;
}

}  // namespace

int main() { return netsim::RunCommandDouble("ipconfig", Handle); }
