// What the service takes out of a user's Xray configuration before the
// engine sees it, and what it refuses; and the start that cannot make Xray's
// restricted rights.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "engine/process/child_token.h"
#include "service/dispatcher.h"
#include "service/xray_unsafe_members.h"

namespace {

TEST(XrayUnsafeMembers, RemovedMembersAndWhatStays) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
    std::vector<std::string> log;
  } rows[] = {
      {"nothing to remove", R"({"inbounds":[{"port":1080,"listen":"127.0.0.1"}],"outbounds":[]})",
       R"({"inbounds":[{"port":1080,"listen":"127.0.0.1"}],"outbounds":[]})", {}},
      {"masterKeyLog of tls and reality, inbound and outbound",
       R"({"inbounds":[{"streamSettings":{"tlsSettings":{"masterKeyLog":"C:\\k.log","alpn":["h2"]}}}],)"
       R"("outbounds":[{"streamSettings":{"security":"reality","realitySettings":{"serverName":"a","masterKeyLog":"C:\\w"}}}]})",
       R"({"inbounds":[{"streamSettings":{"tlsSettings":{"alpn":["h2"]}}}],)"
       R"("outbounds":[{"streamSettings":{"security":"reality","realitySettings":{"serverName":"a"}}}]})",
       {"service config: removed masterKeyLog (count=2)"}},
      {"the only member", R"({"outbounds":[{"streamSettings":{"tlsSettings":{"masterKeyLog":"x"}}}]})",
       R"({"outbounds":[{"streamSettings":{"tlsSettings":{}}}]})",
       {"service config: removed masterKeyLog (count=1)"}},
      {"names as Xray matches them: case, escapes, long s",
       "{\"outbounds\":[{\"StreamSettings\":{\"TLSsettings\":{\"MASTERKEYLOG\":\"a\",\"m\\u0061sterKeyLog\":\"b\",\"fingerprint\":\"chrome\"}}}]}",
       "{\"outbounds\":[{\"StreamSettings\":{\"TLSsettings\":{\"fingerprint\":\"chrome\"}}}]}",
       {"service config: removed masterKeyLog (count=2)"}},
      {"top-level geodata, env and metrics",
       R"({"geodata":{"url":"http://x/geoip.dat"},"log":{"loglevel":"info"},"env":{"XRAY_LOCATION_ASSET":"C:\\x"},"metrics":{"tag":"m"}})",
       R"({"log":{"loglevel":"info"}})",
       {"service config: removed top-level geodata", "service config: removed top-level env",
        "service config: removed top-level metrics"}},
      {"all top-level members go", R"({"env":{},"metrics":{}})", R"({})",
       {"service config: removed top-level env", "service config: removed top-level metrics"}},
      {"the same names deeper stay",
       R"({"routing":{"env":1,"metrics":2},"outbounds":[{"settings":{"masterKeyLog":"x"}}]})",
       R"({"routing":{"env":1,"metrics":2},"outbounds":[{"settings":{"masterKeyLog":"x"}}]})", {}},
      {"api keeps StatsService only",
       R"({"api":{"tag":"api","services":["HandlerService","StatsService","LoggerService","RoutingService"]}})",
       R"({"api":{"tag":"api","services":["StatsService"]}})",
       {"service config: removed api services other than StatsService (count=3)"}},
      {"api with StatsService alone stays", R"({"api":{"services":[ "statsservice" ]}})",
       R"({"api":{"services":[ "statsservice" ]}})", {}},
      {"api without StatsService", R"({"api":{"services":["HandlerService"]}})",
       R"({"api":{"services":[]}})",
       {"service config: removed api services other than StatsService (count=1)"}},
      {"comments of every kind, # included (they go, read as Xray reads them)",
       "{ # c\n \"env\" /* x */ : {\"a\":1}, // y\n \"log\": {}\n}",
       "{ \n \"log\": {}\n}", {"service config: removed top-level env"}},
      {"a member hidden behind # is no member",
       "{\"log\":{} # ,\"env\":{}\n}", "{\"log\":{} \n}", {}},
      {"a top level that is no object is left to the engine", R"([{"env":{}}])", R"([{"env":{}}])", {}},
  };
  for (const Row& r : rows) {
    UnsafeMemberResult got = RemoveUnsafeXrayMembers(r.in);
    EXPECT_TRUE(got.refusal.empty()) << r.name << ": " << got.refusal;
    EXPECT_EQ(got.config, r.out) << r.name;
    EXPECT_EQ(got.log_lines, r.log) << r.name;
  }
}

TEST(XrayUnsafeMembers, InboundsListenOnAddressesOnly) {
  struct Row {
    const char* name;
    std::string in;
    std::string refusal;  // empty: accepted
  } rows[] = {
      {"loopback", R"({"inbounds":[{"listen":"127.0.0.1"}]})", ""},
      {"every address", R"({"inbounds":[{"listen":"0.0.0.0"},{"listen":"::"}]})", ""},
      {"IPv6 in brackets", R"({"inbounds":[{"listen":"[::1]"},{"listen":"fe80::1:2"}]})", ""},
      {"mapped IPv4", R"({"inbounds":[{"listen":"::ffff:10.0.0.1"}]})", ""},
      {"localhost", R"({"inbounds":[{"listen":"localhost"}]})", ""},
      {"no listen, or null", R"({"inbounds":[{"port":1},{"listen":null}]})", ""},
      {"an absolute path, named by tag",
       R"({"inbounds":[{"tag":"socks-in","listen":"/run/xray/x.sock"}]})",
       "Inbound \"socks-in\" may listen only on an IP address or localhost."},
      {"a Windows path, named by place",
       R"({"inbounds":[{"listen":"127.0.0.1"},{"listen":"C:\\Windows\\System32\\x"}]})",
       "Inbound #2 may listen only on an IP address or localhost."},
      {"an abstract socket", R"({"inbounds":[{"tag":"a","listen":"@name"}]})",
       "Inbound \"a\" may listen only on an IP address or localhost."},
      {"a socket with a mode", R"({"inbounds":[{"listen":"C:\\s,0666"}]})",
       "Inbound #1 may listen only on an IP address or localhost."},
      {"a host name", R"({"inbounds":[{"listen":"example.com"}]})",
       "Inbound #1 may listen only on an IP address or localhost."},
      {"a tag that is no plain word is not repeated",
       R"({"inbounds":[{"tag":"a b\n","listen":"x"}]})",
       "Inbound #1 may listen only on an IP address or localhost."},
      {"the key in another case", R"({"inbounds":[{"LISTEN":"/x"}]})",
       "Inbound #1 may listen only on an IP address or localhost."},
      {"a second listen member", R"({"inbounds":[{"listen":"127.0.0.1","listen":"/x"}]})",
       "Inbound #1 may listen only on an IP address or localhost."},
      {"no string", R"({"inbounds":[{"listen":7}]})",
       "Inbound #1 may listen only on an IP address or localhost."},
      {"an escaped path", R"({"inbounds":[{"listen":"\u002fx"}]})",
       "Inbound #1 may listen only on an IP address or localhost."},
      {"outbounds are not inbounds", R"({"outbounds":[{"listen":"/x"}]})", ""},
      {"an object that cannot be read", R"({"inbounds":[{"listen":"/x"})",
       "The configuration could not be read as JSON."},
  };
  for (const Row& r : rows) {
    UnsafeMemberResult got = RemoveUnsafeXrayMembers(r.in);
    EXPECT_EQ(got.refusal, r.refusal) << r.name;
  }
}

TEST(XrayUnsafeMembers, ListenAddressForms) {
  for (const char* ok : {"1.2.3.4", "255.255.255.255", "::", "::1", "1::", "1:2:3:4:5:6:7:8",
                         "1:2:3:4:5:6:1.2.3.4", "[2001:db8::1]", "localhost"})
    EXPECT_TRUE(IsAllowedListenAddress(ok)) << ok;
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.4 ", ":::",
                          "1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "fe80::1%eth0",
                          "[1.2.3.4]", "12345::", "LOCALHOST", "localhost.", "::1:", "/x", "@x"})
    EXPECT_FALSE(IsAllowedListenAddress(bad)) << bad;
}

// The dispatcher hands the engine the cleaned text, logs each removal once,
// and answers a refusal without starting anything.
TEST(XrayUnsafeMembers, DispatcherHook) {
  int starts = 0;
  std::string seen;
  DispatchEngine engine{[&](const std::string& config, bool, std::string*) {
                          ++starts;
                          seen = config;
                          return true;
                        },
                        [] {}, [] { return morvane::ipc::StatusPayload{}; }, [] { return false; }};
  std::vector<std::string> log;
  auto record = [&](const std::string& line) { log.push_back(line); };
  std::string reply;
  DispatchCommandWith(engine, 2,
                      "0\n{\"log\":{\"access\":\"C:\\\\a\"},\"geodata\":{\"u\":\"http://x\"},\"x\":1}",
                      &reply, record);
  EXPECT_EQ(reply, "OK");
  EXPECT_EQ(seen, "{\"log\":{\"access\":\"\"},\"x\":1}");
  EXPECT_EQ(log, (std::vector<std::string>{"IPC start (payload bytes=61)",
                                           "service config: removed top-level geodata",
                                           "IPC start accepted"}));
  log.clear();
  DispatchCommandWith(engine, 2, "0\n{\"inbounds\":[{\"listen\":\"C:\\\\secret\\\\p\"}]}", &reply,
                      record);
  EXPECT_EQ(reply, "ERR:Inbound #1 may listen only on an IP address or localhost.");
  EXPECT_EQ(starts, 1) << "a refused configuration starts nothing";
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "IPC start failed: configuration refused");
  for (const std::string& line : log) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

BOOL WINAPI DenyOpen(HANDLE, DWORD, PHANDLE) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// Without Xray's restricted token the service starts no session and says why.
TEST(XrayRestrictedRights, StartFailsWhenTheTokenCannotBeMade) {
  const morvane::TokenCalls denied = {DenyOpen, &CreateRestrictedToken, &SetTokenInformation};
  morvane::SetTokenCallsForTesting(&denied);
  std::string error;
  const bool started = ServiceEngine().start("{}", false, &error);
  morvane::SetTokenCallsForTesting(nullptr);
  EXPECT_FALSE(started);
  EXPECT_EQ(error,
            "Could not prepare the restricted rights for Xray: OpenProcessToken failed (err=5)");
}

}  // namespace
