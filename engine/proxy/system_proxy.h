// The per-connection proxy settings of the account that runs the engine
// (WinINet, default LAN connection), as proxy mode points them at Xray's
// local SOCKS inbound and, when the session ends, puts back what the user had.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/records/process_identity.h"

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

// What a session records in the user's own profile before it first points
// the options at its proxy, so that an engine started after a crash or an
// exit without teardown can put the user's settings back. The owner is the
// process that set the proxy, named by its id and its creation time (ids are
// reused).
struct ProxyRestoreRecord {
  DWORD owner_pid = 0;
  uint64_t owner_started = 0;  // creation time, FILETIME units
  std::wstring ours;           // the proxy-server text the session set
  ProxyConnectionOptions saved;
};

// The record's text: a first line naming the format, then one key=value
// line each (texts in UTF-8, backslash, line feed and carriage return
// escaped). Readers skip keys they do not know.
std::string FormatProxyRestoreRecord(const ProxyRestoreRecord& record);
// False for a text that is not a whole record of this format.
bool ParseProxyRestoreRecord(const std::string& text, ProxyRestoreRecord* out);

// What an engine start does with a record it finds.
enum class ProxyRecoveryAction {
  kNothing,  // no record
  kKeep,     // its owner still runs, or the settings cannot be read now
  kRestore,  // the settings still point at the dead owner's proxy: put the saved ones back
  kDiscard,  // unreadable, or the settings changed since: the user's choice stays
};
// `record` is null when there is none; `readable` false when there is one
// that does not parse; `current` is null when the settings cannot be read.
// Only the proxy flag and the server text decide whether the settings still
// point at the owner's proxy: the other flags and the bypass list are not
// read back everywhere (WinINet under Wine drops the direct flag and the
// bypass list).
ProxyRecoveryAction DecideProxyRecovery(const ProxyRestoreRecord* record, bool readable,
                                        const ProxyConnectionOptions* current, bool ownerAlive);

// Where the options and the record live. The shipped programs use the
// default connection's WinINet options and a value under the user's own
// registry key; a test may put a store of its own in place (WinINet under
// Wine keeps neither the bypass list nor the PAC and detection flags).
struct ProxyOptionsStore {
  // Reads the current options; false when they cannot be read.
  bool (*query)(ProxyConnectionOptions* out);
  // Writes all three options and tells the system they changed; false when
  // they were refused (nothing is then told).
  bool (*apply)(const ProxyConnectionOptions& options);
  // The record's text; false when there is none.
  bool (*read_record)(std::string* text);
  // Replaces the record; false when it could not be stored.
  bool (*write_record)(const std::string& text);
  void (*erase_record)();
};

const ProxyOptionsStore& ProxyOptionsStoreInUse();
// The WinINet store.
const ProxyOptionsStore& RealProxyOptionsStore();
// Replaces the store for the whole process; nullptr restores the real one.
// Meant for test set-up, before a session runs.
void SetProxyOptionsStoreForTesting(const ProxyOptionsStore* store);

// One proxy session's hold on the settings. Point() captures the user's
// options before it first changes them and records them in the store;
// Restore() writes exactly those back, forgets them and removes the record.
// A session that never changed the options restores nothing, so ending an
// engine that never ran proxy mode touches nothing.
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
  // The server text the options point at while saved_ is set.
  std::wstring ours_;
};

// At an engine start in the user's own process: a record left by a process
// that ended without its teardown is acted on as DecideProxyRecovery says.
// Returns the action taken (kKeep also when a restore was refused).
ProxyRecoveryAction RecoverProxySettingsLeftBehind();

}  // namespace morvane
