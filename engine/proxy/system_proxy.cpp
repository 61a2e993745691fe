#include "engine/proxy/system_proxy.h"

#include <wininet.h>

#include <atomic>
#include <cstdio>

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

const ProxyOptionsStore kRealStore = {RealQuery, RealApply};
std::atomic<const ProxyOptionsStore*> g_store{&kRealStore};

}  // namespace

const ProxyOptionsStore& RealProxyOptionsStore() { return kRealStore; }

const ProxyOptionsStore& ProxyOptionsStoreInUse() { return *g_store.load(); }

void SetProxyOptionsStoreForTesting(const ProxyOptionsStore* store) {
  g_store.store(store ? store : &kRealStore);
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
      std::fputs("Warning: could not read the proxy settings; direct connections after the session\n",
                 stderr);
      before = ProxyConnectionOptions{};
    }
  }
  ProxyConnectionOptions ours;
  ours.flags = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
  ours.server = server;
  ours.bypass = bypass;
  if (!store.apply(ours)) return false;
  saved_ = before;
  return true;
}

bool SystemProxyHold::Restore() {
  if (!saved_) return true;
  if (!ProxyOptionsStoreInUse().apply(*saved_)) return false;
  saved_.reset();
  return true;
}

}  // namespace morvane
