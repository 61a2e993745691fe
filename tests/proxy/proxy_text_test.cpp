// Text work of proxy mode and the SOCKS HTTP helper, without any process.
#include <gtest/gtest.h>

#include "engine/common/secure_temp_file.h"
#include "engine/http/socks_http.h"
#include "engine/proxy/system_proxy.h"
#include "engine/proxy/xray_api_client.h"

using namespace morvane;

TEST(HttpUrl, SplitsAndRejects) {
  struct Case {
    const char* url;
    bool ok;
    bool https;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"http://example.com", true, false, "example.com", 80, "/"},
      {"https://example.com/generate_204", true, true, "example.com", 443, "/generate_204"},
      {"HTTPS://cp.example.org:8443/a?b=c#frag", true, true, "cp.example.org", 8443, "/a?b=c"},
      {"http://127.0.0.1:0/x", true, false, "127.0.0.1", 80, "/x"},
      {"http://[::1]:8080/", true, false, "::1", 8080, "/"},
      {"http://user:pw@host.example/p", true, false, "host.example", 80, "/p"},
      {"http://host?q=1", true, false, "host", 80, "/?q=1"},
      {"ftp://example.com/", false, false, "", 0, ""},
      {"example.com", false, false, "", 0, ""},
      {"http://:80/", false, false, "", 0, ""},
      {"http://host:70000/", false, false, "", 0, ""},
      {"http://host:8a/", false, false, "", 0, ""},
      {"http://host/a b", false, false, "", 0, ""},
      {"http://host/a\r\nX-Injected: 1", false, false, "", 0, ""},
      {"http://ho\tst/", false, false, "", 0, ""},
      {"http://[::1/", false, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    http::HttpUrl u;
    ASSERT_EQ(http::ParseHttpUrl(c.url, &u), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u.https, c.https) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
  }
}

TEST(Socks5, ConnectRequestByAddressKind) {
  EXPECT_EQ(http::BuildSocks5Connect("127.0.0.1", false, 8080),
            std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90", 10));
  EXPECT_EQ(http::BuildSocks5Connect("a.io", false, 443),
            std::string("\x05\x01\x00\x03\x04" "a.io" "\x01\xbb", 11));
  std::string v6 = http::BuildSocks5Connect("::1", true, 80);
  ASSERT_EQ(v6.size(), 4u + 16u + 2u);
  EXPECT_EQ(v6[3], '\x04');
  EXPECT_EQ(v6[19], '\x01');
  EXPECT_TRUE(http::BuildSocks5Connect(std::string(256, 'a'), false, 80).empty());
}

TEST(Socks5, ReplyLength) {
  EXPECT_EQ(http::Socks5ReplyLength(std::string("\x05\x00\x00\x01\x00", 5)), 10);
  EXPECT_EQ(http::Socks5ReplyLength(std::string("\x05\x00\x00\x04\x00", 5)), 22);
  EXPECT_EQ(http::Socks5ReplyLength(std::string("\x05\x00\x00\x03\x09", 5)), 16);
  EXPECT_EQ(http::Socks5ReplyLength(std::string("\x05\x00", 2)), 0);
  EXPECT_EQ(http::Socks5ReplyLength(std::string("\x04\x00\x00\x01\x00", 5)), -1);
  EXPECT_EQ(http::Socks5ReplyLength(std::string("\x05\x00\x00\x07\x00", 5)), -1);
}

TEST(HttpText, RequestAndResponseHead) {
  http::HttpUrl u;
  ASSERT_TRUE(http::ParseHttpUrl("http://h.example:8080/p?q", &u));
  EXPECT_EQ(http::BuildHttpRequest("HEAD", u, "Morvane/1.0"),
            "HEAD /p?q HTTP/1.1\r\nHost: h.example:8080\r\nUser-Agent: Morvane/1.0\r\n"
            "Accept: */*\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(http::ParseHttpUrl("https://h.example/", &u));
  EXPECT_NE(http::BuildHttpRequest("GET", u, "x").find("Host: h.example\r\n"), std::string::npos);

  int status = -1;
  EXPECT_FALSE(http::ParseResponseHead("HTTP/1.1 200 OK\r\nA: b\r\n", &status));
  EXPECT_TRUE(http::ParseResponseHead("HTTP/1.1 404 Not Found\r\n\r\n", &status));
  EXPECT_EQ(status, 404);
  EXPECT_TRUE(http::ParseResponseHead("HTTP/1.0 204\r\n\r\n", &status));
  EXPECT_EQ(status, 204);
  EXPECT_TRUE(http::ParseResponseHead("garbage\r\n\r\n", &status));
  EXPECT_EQ(status, 0);
}

TEST(ApiAddress, HostAndPort) {
  struct Case {
    const char* address;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:10085", "127.0.0.1", 10085}, {"localhost", "localhost", 10085},
      {"127.0.0.1:abc", "127.0.0.1", 10085},   {"127.0.0.1: 20000x", "127.0.0.1", 20000},
      {"h:1:2", "h", 1},                       {"[::1]:10086", "[::1]", 10086},
      {"[::1]", "[::1]", 10085},
  };
  for (const Case& c : cases) {
    std::string host;
    int port = 0;
    ParseApiAddress(c.address, &host, &port);
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
}

TEST(StatsQueryOutput, RealCoreFormat) {
  // As the core prints it: int64 values as JSON strings, zero counters without a value.
  const std::string out =
      "{\n  \"stat\": [\n    {\n      \"name\": \"inbound>>>socks-in>>>traffic>>>uplink\",\n"
      "      \"value\": \"1536\"\n    },\n    {\n"
      "      \"name\": \"inbound>>>socks-in>>>traffic>>>downlink\"\n    },\n    {\n"
      "      \"name\":  \"outbound>>>proxy>>>traffic>>>downlink\",\n"
      "      \"value\":  \"9007199254740993\"\n    }\n  ]\n}\n";
  auto stats = ParseStatsQueryOutput(out);
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats["inbound>>>socks-in>>>traffic>>>uplink"], 1536);
  EXPECT_EQ(stats["inbound>>>socks-in>>>traffic>>>downlink"], 0);
  EXPECT_EQ(stats["outbound>>>proxy>>>traffic>>>downlink"], 9007199254740993LL);
}

TEST(StatsQueryOutput, LineRules) {
  // Bare numbers, one-line entries, a brace with nothing pending, no closing brace.
  auto stats = ParseStatsQueryOutput(
      "}\n{\"name\": \"a>>>uplink\", \"value\": 7}\n"
      "{\"name\": \"b\",\n\"value\": 12345678901234567890123\n}\n"
      "\"name\": \"dangling\"\n\"value\": 5\n");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats["a>>>uplink"], 7);
  EXPECT_EQ(stats["b"], 0);  // out of range
  EXPECT_TRUE(ParseStatsQueryOutput("failed to query stats: rpc error\n").empty());
}

TEST(StatsQueryOutput, SumsEveryUplinkAndDownlink) {
  int64_t up = -1, down = -1;
  SumTraffic({{"inbound>>>socks-in>>>traffic>>>uplink", 10},
              {"outbound>>>proxy>>>traffic>>>uplink", 5},
              {"user>>>a@b>>>traffic>>>downlink", 7},
              {"inbound>>>x>>>traffic>>>downlink", 1},
              {"other", 100}},
             &up, &down);
  EXPECT_EQ(up, 15);
  EXPECT_EQ(down, 8);
}

TEST(Version, NumberAndFirstLine) {
  const std::string out =
      "Xray 1.8.24 (Xray, Penetrates Everything.) 4a3bd3e (go1.22.4 windows/amd64)\n"
      "A unified platform for anti-censorship.\n";
  EXPECT_EQ(ParseXrayVersionNumber(out), "1.8.24");
  EXPECT_EQ(FirstLine(out), "Xray 1.8.24 (Xray, Penetrates Everything.) 4a3bd3e (go1.22.4 windows/amd64)");
  EXPECT_EQ(ParseXrayVersionNumber("v2ray 5.1.0\n"), "");
  EXPECT_EQ(FirstLine(""), "");
}

TEST(SystemProxyText, ServerAndBypass) {
  EXPECT_EQ(SystemProxyServerText("localhost", 10807), "socks=localhost:10807");
  EXPECT_EQ(std::string(kSystemProxyBypassList).size(), 174u);
}

TEST(TempNames, PatternAndSddl) {
  EXPECT_EQ(TempFileName("xray_config_", 1700000000123ULL, ".json"), "xray_config_1700000000123.json");
  EXPECT_TRUE(IsTempFileName("xray_config_1.json", "xray_config_", ".json"));
  EXPECT_FALSE(IsTempFileName("xray_config_.json", "xray_config_", ".json"));
  EXPECT_FALSE(IsTempFileName("xray_config_12a.json", "xray_config_", ".json"));
  EXPECT_FALSE(IsTempFileName("vpn_config_12.json", "xray_config_", ".json"));
  EXPECT_FALSE(IsTempFileName("xray_config_12.json.bak", "xray_config_", ".json"));
  EXPECT_EQ(ProtectedFolderSddl("S-1-5-21-1-2-3-1000"),
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1000)");
  EXPECT_EQ(ProtectedFolderSddl("S-1-5-18"), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

#include "engine/proxy/proxy_service.h"

TEST(ApiBlock, InsertedServicesNarrowToStats) {
  std::string inserted =
      "{\n  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:10085\",\n"
      "    \"services\": [\"HandlerService\", \"StatsService\", \"LoggerService\"]\n  },\n}";
  EXPECT_TRUE(RestrictInsertedApiToStats(inserted));
  EXPECT_NE(inserted.find("\"services\": [\"StatsService\"]\n  }"), std::string::npos) << inserted;
  EXPECT_EQ(inserted.find("HandlerService"), std::string::npos);
  std::string own = "{\"api\": {\"services\": [\"StatsService\", \"HandlerService\"]}}";
  EXPECT_FALSE(RestrictInsertedApiToStats(own));
}

#include "tests/proxy/fake_proxy_store.h"

// The hold on the per-connection options, against a store that keeps them
// all: whatever the user had comes back exactly, and a hold that never set
// the proxy writes nothing.
TEST(SystemProxyHold, PutsBackExactlyWhatTheUserHad) {
  for (const auto& kind : proxytest::PreviousKinds()) {
    SCOPED_TRACE(kind.first);
    proxytest::FakeProxyStore store(kind.second);
    SystemProxyHold hold;
    ASSERT_TRUE(hold.Point(L"socks=localhost:10808", L"localhost;127.*"));
    EXPECT_EQ(store.value().flags, static_cast<DWORD>(PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY));
    EXPECT_EQ(store.value().server, L"socks=localhost:10808");
    EXPECT_EQ(store.value().bypass, L"localhost;127.*");
    // A second point in the same session keeps the first capture.
    ASSERT_TRUE(hold.Point(L"socks=localhost:10809", L"localhost"));
    EXPECT_TRUE(hold.Restore());
    EXPECT_TRUE(store.value() == kind.second);
    EXPECT_FALSE(hold.holding());
    // Restored once: a later end writes nothing more.
    int writes = store.applies();
    EXPECT_TRUE(hold.Restore());
    EXPECT_EQ(store.applies(), writes);
  }
}

TEST(SystemProxyHold, EndsThatNeverSetTheProxyTouchNothing) {
  proxytest::FakeProxyStore store(proxytest::PreviousKinds()[2].second);
  SystemProxyHold never;
  EXPECT_TRUE(never.Restore());
  EXPECT_EQ(store.applies(), 0);

  // A refused point changed nothing and leaves nothing to put back.
  store.FailApply(true);
  SystemProxyHold refused;
  EXPECT_FALSE(refused.Point(L"socks=localhost:1", L""));
  EXPECT_FALSE(refused.holding());
  store.FailApply(false);
  int writes = store.applies();
  EXPECT_TRUE(refused.Restore());
  EXPECT_EQ(store.applies(), writes);
  EXPECT_TRUE(store.value() == proxytest::PreviousKinds()[2].second);
}

TEST(SystemProxyHold, RefusedRestoreIsTriedAgainAndUnreadableSettingsEndDirect) {
  const ProxyConnectionOptions manual = proxytest::PreviousKinds()[1].second;
  proxytest::FakeProxyStore store(manual);
  SystemProxyHold hold;
  ASSERT_TRUE(hold.Point(L"socks=localhost:2", L""));
  store.FailApply(true);
  EXPECT_FALSE(hold.Restore());
  EXPECT_TRUE(hold.holding());
  store.FailApply(false);
  EXPECT_TRUE(hold.Restore());
  EXPECT_TRUE(store.value() == manual);

  // Settings that cannot be read: the session still runs, and its end
  // leaves direct connections.
  store.FailQuery(true);
  SystemProxyHold blind;
  ASSERT_TRUE(blind.Point(L"socks=localhost:3", L""));
  EXPECT_TRUE(blind.Restore());
  EXPECT_EQ(store.value().flags, static_cast<DWORD>(PROXY_TYPE_DIRECT));
}

// The record a session leaves in the user's profile: every field comes back,
// texts with the escaped characters and letters outside ASCII included; a
// later version's fields are skipped; anything that is not one whole record
// of this format is refused.
TEST(ProxyRestoreRecord, RoundTripsAndRefusesWhatIsNoWholeRecord) {
  ProxyRestoreRecord r;
  r.owner_pid = 4242;
  r.owner_started = 133485312000000123ull;
  r.ours = L"socks=localhost:10808";
  r.saved = {PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, L"http=pr\u00f6xy.example:3128;https=b\\c:1",
             L"*.corp.example;<local>\n\r\\"};
  const std::string text = FormatProxyRestoreRecord(r);
  ProxyRestoreRecord back;
  ASSERT_TRUE(ParseProxyRestoreRecord(text, &back)) << text;
  EXPECT_EQ(back.owner_pid, r.owner_pid);
  EXPECT_EQ(back.owner_started, r.owner_started);
  EXPECT_EQ(back.ours, r.ours);
  EXPECT_TRUE(back.saved == r.saved);
  ASSERT_TRUE(ParseProxyRestoreRecord(text + "connection=VPN 1\n", &back));
  EXPECT_TRUE(back.saved == r.saved);

  auto without = [&](const std::string& key) {
    size_t at = text.find("\n" + key + "=");
    size_t end = text.find('\n', at + 1);
    return text.substr(0, at) + text.substr(end);
  };
  auto replaced = [&](const std::string& key, const std::string& value) {
    size_t at = text.find("\n" + key + "=") + key.size() + 2;
    return text.substr(0, at) + value + text.substr(text.find('\n', at));
  };
  const std::pair<const char*, std::string> bad[] = {
      {"empty", ""},
      {"header only", "morvane proxy restore 1\n"},
      {"another format", "morvane proxy restore 2" + text.substr(text.find('\n'))},
      {"cut off", text.substr(0, text.size() - 3)},
      {"no bypass", without("bypass")},
      {"no owner", without("owner_pid")},
      {"twice the flags", text + "flags=0\n"},
      {"pid not a number", replaced("owner_pid", "12x")},
      {"pid too large", replaced("owner_pid", "4294967296")},
      {"time too large", replaced("owner_started", "18446744073709551616")},
      // The writer never prints a leading zero: such a line is no record of ours.
      {"pid with a leading zero", replaced("owner_pid", "04242")},
      {"time with a leading zero", replaced("owner_started", "0133485312000000123")},
      {"unknown escape", replaced("server", "a\\qb")},
      {"escape at the end", replaced("server", "a\\")},
      {"no server of ours", replaced("ours", "")},
      {"a line without =", text + "garbage\n"},
  };
  for (const auto& c : bad) {
    ProxyRestoreRecord out;
    EXPECT_FALSE(ParseProxyRestoreRecord(c.second, &out)) << c.first;
  }
}

TEST(ProxyRecovery, DecidesFromTheOwnerAndTheSettingsNow) {
  ProxyRestoreRecord r;
  r.ours = L"socks=localhost:10808";
  const ProxyConnectionOptions ours{PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, L"socks=localhost:10808", L"x"};
  // As WinINet under Wine reads our settings back: no direct flag, no bypass list.
  const ProxyConnectionOptions oursAsWineReads{PROXY_TYPE_PROXY, L"socks=localhost:10808", L""};
  const ProxyConnectionOptions otherPort{PROXY_TYPE_PROXY, L"socks=localhost:10809", L""};
  const ProxyConnectionOptions proxyOff{PROXY_TYPE_DIRECT, L"socks=localhost:10808", L""};
  const ProxyConnectionOptions usersOwn{PROXY_TYPE_PROXY, L"proxy.corp.example:3128", L""};
  struct Case {
    const char* name;
    bool hasRecord;
    bool readable;
    const ProxyConnectionOptions* current;
    bool ownerAlive;
    ProxyRecoveryAction want;
  } cases[] = {
      {"no record", false, false, &ours, false, ProxyRecoveryAction::kNothing},
      {"unreadable record", true, false, nullptr, false, ProxyRecoveryAction::kDiscard},
      {"owner still runs", true, true, &ours, true, ProxyRecoveryAction::kKeep},
      {"settings unreadable", true, true, nullptr, false, ProxyRecoveryAction::kKeep},
      {"still ours", true, true, &ours, false, ProxyRecoveryAction::kRestore},
      {"still ours, read back by Wine", true, true, &oursAsWineReads, false, ProxyRecoveryAction::kRestore},
      {"another port of ours", true, true, &otherPort, false, ProxyRecoveryAction::kDiscard},
      {"proxy switched off since", true, true, &proxyOff, false, ProxyRecoveryAction::kDiscard},
      {"the user's own proxy since", true, true, &usersOwn, false, ProxyRecoveryAction::kDiscard},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideProxyRecovery(c.hasRecord ? &r : nullptr, c.readable, c.current, c.ownerAlive), c.want)
        << c.name;
  }
}

// A session records the user's settings in the store before its first
// change of them, and removes the record once they are back.
TEST(SystemProxyHold, RecordsBeforeTheFirstChangeAndRemovesTheRecordAfterRestore) {
  for (const auto& kind : proxytest::PreviousKinds()) {
    SCOPED_TRACE(kind.first);
    proxytest::FakeProxyStore store(kind.second);
    SystemProxyHold hold;
    ASSERT_TRUE(hold.Point(L"socks=localhost:10808", L"localhost"));
    ProxyRestoreRecord r;
    ASSERT_TRUE(ParseProxyRestoreRecord(store.RecordAtFirstApply(), &r)) << "no record before the change";
    EXPECT_TRUE(r.saved == kind.second);
    EXPECT_EQ(r.ours, L"socks=localhost:10808");
    EXPECT_EQ(r.owner_pid, GetCurrentProcessId());
    EXPECT_EQ(r.owner_started, CurrentProcessStartTime());
    EXPECT_TRUE(ProcessAlive(r.owner_pid, r.owner_started));
    EXPECT_FALSE(ProcessAlive(r.owner_pid, r.owner_started + 1)) << "a reused id is another process";
    ASSERT_TRUE(ParseProxyRestoreRecord(store.record(), &r));
    EXPECT_TRUE(hold.Restore());
    EXPECT_EQ(store.record(), "");
  }
  // A refused change leaves no record; a refused restore keeps it.
  proxytest::FakeProxyStore store(proxytest::PreviousKinds()[1].second);
  store.FailApply(true);
  SystemProxyHold refused;
  EXPECT_FALSE(refused.Point(L"socks=localhost:1", L""));
  EXPECT_EQ(store.record(), "");
  store.FailApply(false);
  SystemProxyHold hold;
  ASSERT_TRUE(hold.Point(L"socks=localhost:2", L""));
  store.FailApply(true);
  EXPECT_FALSE(hold.Restore());
  EXPECT_NE(store.record(), "");
  store.FailApply(false);
  EXPECT_TRUE(hold.Restore());
  EXPECT_EQ(store.record(), "");
}

// An engine start after a process that set the proxy and ended without its
// teardown: the settings come back exactly, whatever kind they were, and the
// record goes; what the user changed since, a live owner, or settings that
// cannot be read or written now are left alone.
TEST(ProxyRecovery, PutsBackWhatAnOwnerThatEndedLeftBehind) {
  // The record a hold wrote, as if its process had ended.
  auto abandon = [](proxytest::FakeProxyStore& store, const wchar_t* server) {
    {
      SystemProxyHold hold;
      EXPECT_TRUE(hold.Point(server, L"localhost;127.*"));
    }  // no Restore: the process ended
    ProxyRestoreRecord r;
    EXPECT_TRUE(ParseProxyRestoreRecord(store.record(), &r));
    r.owner_pid = 0;
    store.SetRecord(FormatProxyRestoreRecord(r));
  };
  for (const auto& kind : proxytest::PreviousKinds()) {
    SCOPED_TRACE(kind.first);
    proxytest::FakeProxyStore store(kind.second);
    abandon(store, L"socks=localhost:10808");
    EXPECT_EQ(RecoverProxySettingsLeftBehind(), ProxyRecoveryAction::kRestore);
    EXPECT_TRUE(store.value() == kind.second);
    EXPECT_EQ(store.record(), "");
    int writes = store.applies();
    EXPECT_EQ(RecoverProxySettingsLeftBehind(), ProxyRecoveryAction::kNothing);
    EXPECT_EQ(store.applies(), writes);
  }
  const ProxyConnectionOptions manual = proxytest::PreviousKinds()[1].second;
  const ProxyConnectionOptions changedSince{PROXY_TYPE_PROXY, L"other.example:8080", L""};
  {
    SCOPED_TRACE("changed since");
    proxytest::FakeProxyStore store(manual);
    abandon(store, L"socks=localhost:10808");
    proxytest::FakeProxyStore::Set(changedSince);
    int writes = store.applies();
    EXPECT_EQ(RecoverProxySettingsLeftBehind(), ProxyRecoveryAction::kDiscard);
    EXPECT_EQ(store.applies(), writes);
    EXPECT_TRUE(store.value() == changedSince);
    EXPECT_EQ(store.record(), "");
  }
  {
    SCOPED_TRACE("owner alive");
    proxytest::FakeProxyStore store(manual);
    SystemProxyHold live;
    ASSERT_TRUE(live.Point(L"socks=localhost:10808", L""));
    EXPECT_EQ(RecoverProxySettingsLeftBehind(), ProxyRecoveryAction::kKeep);
    EXPECT_EQ(store.value().server, L"socks=localhost:10808");
    EXPECT_NE(store.record(), "");
    EXPECT_TRUE(live.Restore());
  }
  {
    SCOPED_TRACE("settings unreadable, then a refused write");
    proxytest::FakeProxyStore store(manual);
    abandon(store, L"socks=localhost:10808");
    store.FailQuery(true);
    EXPECT_EQ(RecoverProxySettingsLeftBehind(), ProxyRecoveryAction::kKeep);
    store.FailQuery(false);
    store.FailApply(true);
    EXPECT_EQ(RecoverProxySettingsLeftBehind(), ProxyRecoveryAction::kKeep);
    EXPECT_NE(store.record(), "");
    store.FailApply(false);
    EXPECT_EQ(RecoverProxySettingsLeftBehind(), ProxyRecoveryAction::kRestore);
    EXPECT_TRUE(store.value() == manual);
  }
  {
    SCOPED_TRACE("unreadable record");
    proxytest::FakeProxyStore store(manual);
    store.SetRecord("morvane proxy restore 1\nowner_pid=");
    EXPECT_EQ(RecoverProxySettingsLeftBehind(), ProxyRecoveryAction::kDiscard);
    EXPECT_EQ(store.record(), "");
    EXPECT_EQ(store.applies(), 0);
  }
}
