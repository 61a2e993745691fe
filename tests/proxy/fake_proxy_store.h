// An options store that keeps every per-connection option a proxy session
// touches, and the restore record, in memory (WinINet under Wine drops the
// bypass list and the PAC and detection flags), and counts the writes.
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
    s.has_record = false;
    s.record.clear();
    s.record_at_first_apply.clear();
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
  // Changes the options as the user would, without counting a write.
  static void Set(const morvane::ProxyConnectionOptions& o) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().value = o;
  }
  // The record's text; empty when there is none.
  std::string record() const {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().has_record ? state().record : std::string();
  }
  void SetRecord(const std::string& text) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().record = text;
    state().has_record = true;
  }
  // The record as it stood when the first write of the options came.
  std::string RecordAtFirstApply() const {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().record_at_first_apply;
  }

 private:
  struct State {
    std::mutex mutex;
    morvane::ProxyConnectionOptions value;
    std::atomic<int> applies{0};
    std::atomic<bool> fail_query{false};
    std::atomic<bool> fail_apply{false};
    bool has_record = false;
    std::string record;
    std::string record_at_first_apply;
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
    std::lock_guard<std::mutex> lock(state().mutex);
    if (++state().applies == 1) state().record_at_first_apply = state().has_record ? state().record : "";
    if (state().fail_apply) return false;
    state().value = o;
    return true;
  }
  static bool ReadRecord(std::string* text) {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (!state().has_record) return false;
    *text = state().record;
    return true;
  }
  static bool WriteRecord(const std::string& text) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().record = text;
    state().has_record = true;
    return true;
  }
  static void EraseRecord() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().record.clear();
    state().has_record = false;
  }
  static const morvane::ProxyOptionsStore& Store() {
    static const morvane::ProxyOptionsStore store{&FakeProxyStore::Query, &FakeProxyStore::Apply,
                                                  &FakeProxyStore::ReadRecord, &FakeProxyStore::WriteRecord,
                                                  &FakeProxyStore::EraseRecord};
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
