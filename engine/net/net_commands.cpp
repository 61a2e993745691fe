#include "engine/net/net_commands.h"

#include "engine/common/ip_address.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <regex>

namespace {

// Only ever matched against one short entry.
const std::regex& DottedPattern() {
  static const std::regex pattern("^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$");
  return pattern;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

bool ParseIPv4Strict(const std::string& text, uint32_t* hostOrder) {
  uint8_t b[4];
  if (!morvane::ParseIpv4Address(text, b)) return false;
  if (hostOrder) {
    *hostOrder = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  }
  return true;
}

std::string FormatIPv4(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
  return morvane::FormatIpv4Address(b);
}

bool IsDottedIPv4(const std::string& text) { return ParseIPv4Strict(text, nullptr); }

bool ParseIPv6(const std::string& text, uint8_t (*bytes)[16]) {
  uint8_t parsed[16];
  if (!morvane::ParseIpv6Address(text, parsed)) return false;
  if (bytes) std::copy(std::begin(parsed), std::end(parsed), std::begin(*bytes));
  return true;
}

std::string FormatIPv6(const uint8_t (&bytes)[16]) { return morvane::FormatIpv6Address(bytes); }

std::string CanonicalIPv6(const std::string& text) {
  uint8_t bytes[16];
  if (!ParseIPv6(text, &bytes)) return "";
  return FormatIPv6(bytes);
}

bool IsCanonicalIPv6(const std::string& text) { return !text.empty() && CanonicalIPv6(text) == text; }

bool LooksLikeIPv4Literal(const std::string& text) {
  for (char c : text)
    if (c == '+' || c == ' ' || c == '\t') return true;
  // A name may end in the root's dot ("example.com."); its label before that counts.
  const std::string name = !text.empty() && text.back() == '.' ? text.substr(0, text.size() - 1) : text;
  size_t dot = name.rfind('.');
  std::string last = dot == std::string::npos ? name : name.substr(dot + 1);
  return last.empty() || (last[0] >= '0' && last[0] <= '9');
}

bool IsRoutableIPv4(const std::string& text) {
  uint32_t value = 0;
  return ParseIPv4Strict(text, &value) && value != 0;
}

bool IsCommandSafeAdapterName(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case '"': case '%': case '!': case '^': case '&': case '|': case '<': case '>': case '\\':
        return false;
      default:
        break;
    }
  }
  return true;
}

bool IsCommandSafeProgramPath(const std::string& path) {
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == '"' || c == '%') return false;
  return true;
}

std::string BypassEntryHost(const std::string& entry) {
  for (const char* prefix : {"domain:", "full:"}) {
    std::string p = prefix;
    if (p.size() < entry.size() && entry.compare(0, p.size(), p) == 0) return entry.substr(p.size());
  }
  if (entry.find(':') != std::string::npos) return "";
  return entry;
}

std::string PrefixMask(int prefix) {
  if (prefix < 0) prefix = 0;
  if (prefix > 32) prefix = 32;
  return FormatIPv4(prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix));
}

BypassSubnet ParseBypassSubnet(const std::string& entry) {
  BypassSubnet out;
  size_t slash = entry.find('/');
  out.network = entry.substr(0, slash);
  int prefix = 32;
  if (slash != std::string::npos) {
    // Standard string-to-int: leading blanks and a sign allowed, trailing text ignored.
    std::string rest = entry.substr(slash + 1);
    const char* begin = rest.c_str();
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return out;  // malformed
    prefix = static_cast<int>(v);
    if (prefix < 0) prefix = 0;
    if (prefix > 32) prefix = 32;
  }
  if (!std::regex_match(out.network, DottedPattern())) {
    out.verdict = BypassSubnet::Verdict::kNonIPv4;
    return out;
  }
  // Shaped like an address but not in its one strict form (leading zeros, a
  // part above 255): route would read it one way and the clean-up another.
  if (!IsDottedIPv4(out.network)) return out;  // malformed
  // A 0.0.0.0 network would turn into "route DELETE 0.0.0.0" (every default
  // route) and, below /1, a default route past the tunnel.
  if (!IsRoutableIPv4(out.network)) return out;  // malformed
  out.mask = PrefixMask(prefix);
  out.verdict = BypassSubnet::Verdict::kOk;
  return out;
}

std::string JoinSharedPorts(const std::vector<int32_t>& ports, std::vector<int32_t>* refused) {
  std::string list;
  for (int32_t p : ports) {
    if (p < 1 || p > 65535) {
      if (refused) refused->push_back(p);
      continue;
    }
    if (!list.empty()) list += ',';
    list += std::to_string(p);
  }
  return list;
}

std::string HostRouteDeleteCommand(const std::string& address) { return "route DELETE " + address; }

std::string HostRouteAddCommand(const std::string& address, const std::string& gateway) {
  return "route ADD " + address + " MASK 255.255.255.255 " + gateway + " METRIC 1";
}

std::string SubnetRouteAddCommand(const std::string& network, const std::string& mask, const std::string& gateway,
                                  uint32_t onLinkIfIndex) {
  std::string command = "route ADD " + network + " MASK " + mask + " " + gateway + " METRIC 1";
  if (onLinkIfIndex != 0) command += " IF " + std::to_string(onLinkIfIndex);
  return command;
}

std::string TunnelDefaultRouteDeleteCommand() { return std::string("route DELETE 0.0.0.0 MASK 0.0.0.0 ") + kTunnelNextHop; }

std::string FirewallRuleDeleteCommand() {
  return "netsh advfirewall firewall delete rule name=" + Quoted(kProxySharingRuleName);
}

std::string FirewallRuleAddCommand(const std::string& portList, const std::string& programPath) {
  return "netsh advfirewall firewall add rule name=" + Quoted(kProxySharingRuleName) +
         " dir=in action=allow protocol=TCP localport=" + portList +
         " profile=private,domain remoteip=LocalSubnet program=" + Quoted(programPath);
}

std::string InterfaceEnableCommand(const std::string& adapterName) {
  return "netsh interface set interface name=" + Quoted(adapterName) + " admin=ENABLED";
}

std::string SetTunnelAddressCommand(const std::string& adapterName) {
  return "netsh interface ip set address name=" + Quoted(adapterName) + " source=static addr=" + kTunnelAddress +
         " mask=" + kTunnelMask + " gateway=none";
}

std::string TunnelMetricCommand(const std::string& adapterName) {
  return "netsh interface ipv4 set interface interface=" + Quoted(adapterName) + " metric=1";
}

std::string TunnelDefaultRouteAddCommand(const std::string& adapterName) {
  return "netsh interface ip add route 0.0.0.0/0 " + Quoted(adapterName) + " " + kTunnelNextHop + " metric=1";
}
