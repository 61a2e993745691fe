#include "engine/proxy/system_proxy.h"

#include <wininet.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "engine/common/text.h"

namespace morvane {

const char kSystemProxyBypassList[] =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*";

std::string SystemProxyServerText(const std::string& host, uint16_t port) {
  return "socks=" + host + ":" + std::to_string(port);
}

bool operator==(const ProxyConnectionOptions& a, const ProxyConnectionOptions& b) {
  return a.flags == b.flags && a.server == b.server && a.bypass == b.bypass;
}

namespace {

// Takes a string option that WinINet allocated.
std::wstring TakeString(LPWSTR value) {
  if (!value) return {};
  std::wstring s(value);
  GlobalFree(value);
  return s;
}

bool QueryWith(DWORD flagsOption, ProxyConnectionOptions* out) {
  INTERNET_PER_CONN_OPTIONW options[3] = {};
  options[0].dwOption = flagsOption;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof(list);
  list.pszConnection = nullptr;
  list.dwOptionCount = 3;
  list.pOptions = options;
  DWORD size = sizeof(list);
  if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size))
    return false;
  out->flags = options[0].Value.dwValue;
  out->server = TakeString(options[1].Value.pszValue);
  out->bypass = TakeString(options[2].Value.pszValue);
  return true;
}

bool RealQuery(ProxyConnectionOptions* out) {
  // The UI flags carry automatic detection as the user set it; systems
  // before Internet Explorer 8 know only the plain flags.
  return QueryWith(INTERNET_PER_CONN_FLAGS_UI, out) || QueryWith(INTERNET_PER_CONN_FLAGS, out);
}

bool RealApply(const ProxyConnectionOptions& o) {
  // The texts must stay alive for the call; an empty one is cleared.
  std::wstring server = o.server;
  std::wstring bypass = o.bypass;
  INTERNET_PER_CONN_OPTIONW options[3] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[0].Value.dwValue = o.flags;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[1].Value.pszValue = server.empty() ? nullptr : &server[0];
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[2].Value.pszValue = bypass.empty() ? nullptr : &bypass[0];
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof(list);
  list.pszConnection = nullptr;
  list.dwOptionCount = 3;
  list.dwOptionError = 0;
  list.pOptions = options;
  if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list)))
    return false;
  InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  return true;
}

// The record lives beside the user's own settings: in their registry hive,
// which only they (and administrators) may change.
constexpr wchar_t kRecordKey[] = L"Software\\Morvane";
constexpr wchar_t kRecordValue[] = L"proxy_restore.v1";
constexpr DWORD kRecordMaxBytes = 64 * 1024;

bool RealReadRecord(std::string* text) {
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, kRecordKey, kRecordValue, RRF_RT_REG_BINARY, &type,
                            nullptr, &size);
  if (rc != ERROR_SUCCESS) return false;
  // One that cannot be a record is read as an empty text, which no parse takes.
  if (size > kRecordMaxBytes) {
    text->clear();
    return true;
  }
  std::vector<char> buffer(size + 1);
  rc = RegGetValueW(HKEY_CURRENT_USER, kRecordKey, kRecordValue, RRF_RT_REG_BINARY, &type,
                    buffer.data(), &size);
  if (rc != ERROR_SUCCESS) return false;
  text->assign(buffer.data(), size);
  return true;
}

bool RealWriteRecord(const std::string& text) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kRecordKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  LSTATUS rc = RegSetValueExW(key, kRecordValue, 0, REG_BINARY,
                              reinterpret_cast<const BYTE*>(text.data()),
                              static_cast<DWORD>(text.size()));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

void RealEraseRecord() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRecordKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, kRecordValue);
  RegCloseKey(key);
}

const ProxyOptionsStore kRealStore = {RealQuery, RealApply, RealReadRecord, RealWriteRecord,
                                      RealEraseRecord};
std::atomic<const ProxyOptionsStore*> g_store{&kRealStore};

}  // namespace

const ProxyOptionsStore& RealProxyOptionsStore() { return kRealStore; }

const ProxyOptionsStore& ProxyOptionsStoreInUse() { return *g_store.load(); }

void SetProxyOptionsStoreForTesting(const ProxyOptionsStore* store) {
  g_store.store(store ? store : &kRealStore);
}

namespace {

constexpr char kRecordHeader[] = "morvane proxy restore 1";

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

bool Unescape(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      *out += s[i];
      continue;
    }
    if (++i == s.size()) return false;
    switch (s[i]) {
      case '\\': *out += '\\'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      default: return false;
    }
  }
  return true;
}

void Warn(const char* line) {
  std::fputs(line, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

std::string FormatProxyRestoreRecord(const ProxyRestoreRecord& r) {
  std::string s = kRecordHeader;
  s += "\nowner_pid=" + std::to_string(r.owner_pid);
  s += "\nowner_started=" + std::to_string(r.owner_started);
  s += "\nours=" + Escape(WideToUtf8(r.ours));
  s += "\nflags=" + std::to_string(r.saved.flags);
  s += "\nserver=" + Escape(WideToUtf8(r.saved.server));
  s += "\nbypass=" + Escape(WideToUtf8(r.saved.bypass));
  s += "\n";
  return s;
}

bool ParseProxyRestoreRecord(const std::string& text, ProxyRestoreRecord* out) {
  ProxyRestoreRecord r;
  enum : unsigned { kPid = 1, kStarted = 2, kOurs = 4, kFlags = 8, kServer = 16, kBypass = 32 };
  unsigned seen = 0;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // Every line ends with a line feed: a cut-off text is no record.
    if (end == std::string::npos) return false;
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      if (line != kRecordHeader) return false;
      first = false;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    std::string key = line.substr(0, eq);
    std::string value;
    if (!Unescape(line.substr(eq + 1), &value)) return false;
    uint64_t n = 0;
    unsigned bit = 0;
    if (key == "owner_pid") {
      if (!ParseRecordNumber(value, 0xFFFFFFFFull, &n)) return false;
      r.owner_pid = static_cast<DWORD>(n);
      bit = kPid;
    } else if (key == "owner_started") {
      if (!ParseRecordNumber(value, ~0ull, &n)) return false;
      r.owner_started = n;
      bit = kStarted;
    } else if (key == "ours") {
      r.ours = Utf8ToWide(value);
      bit = kOurs;
    } else if (key == "flags") {
      if (!ParseRecordNumber(value, 0xFFFFFFFFull, &n)) return false;
      r.saved.flags = static_cast<DWORD>(n);
      bit = kFlags;
    } else if (key == "server") {
      r.saved.server = Utf8ToWide(value);
      bit = kServer;
    } else if (key == "bypass") {
      r.saved.bypass = Utf8ToWide(value);
      bit = kBypass;
    } else {
      continue;  // a later version's field
    }
    if (seen & bit) return false;
    seen |= bit;
  }
  if (first || seen != (kPid | kStarted | kOurs | kFlags | kServer | kBypass)) return false;
  // A record of our own proxy names a server: an empty one never came from a session.
  if (r.ours.empty()) return false;
  *out = r;
  return true;
}

ProxyRecoveryAction DecideProxyRecovery(const ProxyRestoreRecord* record, bool readable,
                                        const ProxyConnectionOptions* current, bool ownerAlive) {
  if (!record) return ProxyRecoveryAction::kNothing;
  if (!readable) return ProxyRecoveryAction::kDiscard;
  if (ownerAlive || !current) return ProxyRecoveryAction::kKeep;
  const bool stillOurs = (current->flags & PROXY_TYPE_PROXY) != 0 && current->server == record->ours;
  return stillOurs ? ProxyRecoveryAction::kRestore : ProxyRecoveryAction::kDiscard;
}

ProxyRecoveryAction RecoverProxySettingsLeftBehind() {
  const ProxyOptionsStore& store = ProxyOptionsStoreInUse();
  std::string text;
  if (!store.read_record(&text)) return ProxyRecoveryAction::kNothing;
  ProxyRestoreRecord record;
  const bool readable = ParseProxyRestoreRecord(text, &record);
  ProxyConnectionOptions current;
  const bool currentKnown = readable && store.query(&current);
  const bool alive = readable && ProcessAlive(record.owner_pid, record.owner_started);
  ProxyRecoveryAction action =
      DecideProxyRecovery(&record, readable, currentKnown ? &current : nullptr, alive);
  switch (action) {
    case ProxyRecoveryAction::kRestore:
      if (!store.apply(record.saved)) {
        Warn("Warning: could not put back the proxy settings of an earlier session");
        return ProxyRecoveryAction::kKeep;
      }
      store.erase_record();
      Warn("Proxy settings of an earlier session put back");
      break;
    case ProxyRecoveryAction::kDiscard:
      store.erase_record();
      break;
    case ProxyRecoveryAction::kNothing:
    case ProxyRecoveryAction::kKeep:
      break;
  }
  return action;
}

bool SystemProxyHold::Point(const std::wstring& server, const std::wstring& bypass) {
  const ProxyOptionsStore& store = ProxyOptionsStoreInUse();
  std::optional<ProxyConnectionOptions> before = saved_;
  if (!before) {
    ProxyConnectionOptions current;
    if (store.query(&current)) {
      before = current;
    } else {
      // What the user had is unknown: the end of the session leaves direct
      // connections, as a session always did before it kept the options.
      Warn("Warning: could not read the proxy settings; direct connections after the session");
      before = ProxyConnectionOptions{};
    }
  }
  // The record goes first: a process that ends between the change and its
  // teardown leaves what the next engine start needs to undo it.
  ProxyRestoreRecord record;
  record.owner_pid = GetCurrentProcessId();
  record.owner_started = CurrentProcessStartTime();
  record.ours = server;
  record.saved = *before;
  if (!store.write_record(FormatProxyRestoreRecord(record)))
    Warn("Warning: could not record the proxy settings; a crash would leave the proxy set");
  ProxyConnectionOptions ours;
  ours.flags = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
  ours.server = server;
  ours.bypass = bypass;
  if (!store.apply(ours)) {
    // Nothing changed: the record goes back to what the settings hold.
    if (saved_) {
      record.ours = ours_;
      store.write_record(FormatProxyRestoreRecord(record));
    } else {
      store.erase_record();
    }
    return false;
  }
  saved_ = before;
  ours_ = server;
  return true;
}

bool SystemProxyHold::Restore() {
  if (!saved_) return true;
  const ProxyOptionsStore& store = ProxyOptionsStoreInUse();
  if (!store.apply(*saved_)) return false;
  store.erase_record();
  saved_.reset();
  ours_.clear();
  return true;
}

}  // namespace morvane
