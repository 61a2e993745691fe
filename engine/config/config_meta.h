// The annotated configuration of a start request: an Xray JSON text that may
// carry the system's own top-level members "__morvane_blocked_apps" and
// "morvaneMeta". The text is never parsed as JSON; these functions search and
// cut it as bytes and keep no state between calls.
//
// Callers: VpnService::Start reads and erases the meta members with
// ParseConfigMeta; VpnService::InjectXrayConfig and the connect sequence take
// the server address with ExtractServerAddress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morvane {

// The meta members of one configuration. Duplicates stay in the lists.
struct ConfigMeta {
  std::string panelHost;                   // empty when absent or refused
  std::vector<std::string> bypassSubnets;  // taken as written
  std::vector<std::string> blockedApps;    // names that pass the application check
  std::vector<std::string> directDomains;  // names that pass the host check
  std::vector<int32_t> shareProxyPorts;    // ports in 1..65535
};

// Reads "__morvane_blocked_apps" and "morvaneMeta" out of `config` and erases
// both members from it, leaving a valid object behind.
ConfigMeta ParseConfigMeta(std::string& config);

// Erases the member whose key's opening quote stands at `keyPos`, together
// with the comma that separates it from its neighbour. The value must be an
// array or object opening right after the colon; otherwise, or when its
// brackets never balance, the text stays as it is.
void EraseJsonMember(std::string& text, size_t keyPos);

// 1 to 253 bytes, each of A-Z a-z 0-9 * - . : _
bool IsSafeHostName(const std::string& s);

// The host part of an address value: scheme, path, brackets and a numeric
// port removed ("https://Server1:443/path" gives "Server1").
std::string ExtractHost(std::string value);

// The address of the user's server, found by five searches in a fixed order;
// loopback and placeholder candidates are skipped. Empty when none is found.
// Writes its findings to the standard error stream.
std::string ExtractServerAddress(const std::string& config);

}  // namespace morvane
