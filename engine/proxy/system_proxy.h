// The per-connection proxy settings of the account that runs the engine
// (WinINet, default LAN connection), as proxy mode points them at Xray's
// local SOCKS inbound and sets them back to direct connections.
#pragma once

#include <cstdint>
#include <string>

namespace morvane {

// The fixed bypass list handed over with the proxy server.
extern const char kSystemProxyBypassList[];

// "socks=<host>:<port>".
std::string SystemProxyServerText(const std::string& host, uint16_t port);

// Sets the flags direct-and-proxy with the given server and bypass texts
// (NUL-terminated wide strings that must outlive the call), then tells the
// system the settings changed. False when the options were refused.
bool ApplyProxyConnectionOptions(const wchar_t* server, const wchar_t* bypass);

// Sets the flags to direct only (server and bypass texts stay stored), then
// tells the system. False when the option was refused.
bool ApplyDirectConnectionOption();

}  // namespace morvane
