// The per-connection proxy settings of the account that runs the engine
// (WinINet, default LAN connection), as proxy mode points them at Xray's
// local SOCKS inbound and, when the session ends, puts back what the user had.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <optional>
#include <string>

namespace morvane {

// The fixed bypass list handed over with the proxy server.
extern const char kSystemProxyBypassList[];

// "socks=<host>:<port>".
std::string SystemProxyServerText(const std::string& host, uint16_t port);

// The options a proxy session changes: the connection type (PROXY_TYPE_*
// flags: direct, manual proxy, PAC address, automatic detection), the proxy
// server text and the bypass list. The PAC address itself is never written.
struct ProxyConnectionOptions {
  DWORD flags = PROXY_TYPE_DIRECT;
  std::wstring server;
  std::wstring bypass;
};

bool operator==(const ProxyConnectionOptions& a, const ProxyConnectionOptions& b);

// Where the options live. The shipped programs use the default connection's
// WinINet options; a test may put a store of its own in place (WinINet under
// Wine keeps neither the bypass list nor the PAC and detection flags).
struct ProxyOptionsStore {
  // Reads the current options; false when they cannot be read.
  bool (*query)(ProxyConnectionOptions* out);
  // Writes all three options and tells the system they changed; false when
  // they were refused (nothing is then told).
  bool (*apply)(const ProxyConnectionOptions& options);
};

const ProxyOptionsStore& ProxyOptionsStoreInUse();
// The WinINet store.
const ProxyOptionsStore& RealProxyOptionsStore();
// Replaces the store for the whole process; nullptr restores the real one.
// Meant for test set-up, before a session runs.
void SetProxyOptionsStoreForTesting(const ProxyOptionsStore* store);

// One proxy session's hold on the settings. Point() captures the user's
// options before it first changes them; Restore() writes exactly those back
// and forgets them. A session that never changed the options restores
// nothing, so ending an engine that never ran proxy mode touches nothing.
// No lock of its own: its owner serialises the calls.
class SystemProxyHold {
 public:
  // Sets the flags direct-and-proxy with `server` and `bypass`. False when
  // the options were refused (nothing changed then, nothing to restore).
  bool Point(const std::wstring& server, const std::wstring& bypass);
  // Writes back the captured options; true when there was nothing to do or
  // the write was accepted. A refused write keeps them for the next call.
  bool Restore();
  // Whether the settings are ours to put back.
  bool holding() const { return saved_.has_value(); }
  // What Restore() will write.
  const std::optional<ProxyConnectionOptions>& saved() const { return saved_; }

 private:
  std::optional<ProxyConnectionOptions> saved_;
};

}  // namespace morvane
