// An options store that keeps every per-connection option a proxy session
// touches, in memory (WinINet under Wine drops the bypass list and the PAC
// and detection flags), and counts the writes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/proxy/system_proxy.h"

namespace proxytest {

class FakeProxyStore {
 public:
  // Installs itself as the engine's store with `initial` as the user's options.
  explicit FakeProxyStore(const morvane::ProxyConnectionOptions& initial) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.value = initial;
    s.applies = 0;
    s.fail_query = false;
    s.fail_apply = false;
    morvane::SetProxyOptionsStoreForTesting(&Store());
  }
  ~FakeProxyStore() { morvane::SetProxyOptionsStoreForTesting(nullptr); }
  FakeProxyStore(const FakeProxyStore&) = delete;
  FakeProxyStore& operator=(const FakeProxyStore&) = delete;

  morvane::ProxyConnectionOptions value() const {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().value;
  }
  int applies() const { return state().applies.load(); }
  void FailQuery(bool on) { state().fail_query = on; }
  void FailApply(bool on) { state().fail_apply = on; }

 private:
  struct State {
    std::mutex mutex;
    morvane::ProxyConnectionOptions value;
    std::atomic<int> applies{0};
    std::atomic<bool> fail_query{false};
    std::atomic<bool> fail_apply{false};
  };
  static State& state() {
    static State s;
    return s;
  }
  static bool Query(morvane::ProxyConnectionOptions* out) {
    if (state().fail_query) return false;
    std::lock_guard<std::mutex> lock(state().mutex);
    *out = state().value;
    return true;
  }
  static bool Apply(const morvane::ProxyConnectionOptions& o) {
    ++state().applies;
    if (state().fail_apply) return false;
    std::lock_guard<std::mutex> lock(state().mutex);
    state().value = o;
    return true;
  }
  static const morvane::ProxyOptionsStore& Store() {
    static const morvane::ProxyOptionsStore store{&FakeProxyStore::Query, &FakeProxyStore::Apply};
    return store;
  }
};

// The kinds of settings a user may have before a proxy session.
inline std::vector<std::pair<std::string, morvane::ProxyConnectionOptions>> PreviousKinds() {
  return {
      {"direct", {PROXY_TYPE_DIRECT, L"", L""}},
      {"manual with bypass list",
       {PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, L"http=proxy.corp.example:3128;https=proxy.corp.example:3128",
        L"*.corp.example;10.*;<local>"}},
      {"PAC address", {PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL, L"old.example:8080", L""}},
      {"auto-detect", {PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_DETECT, L"", L"<local>"}},
  };
}

}  // namespace proxytest
