// Proxy-mode preparation of the configuration file, the API address and
// the balance check.
#include <gtest/gtest.h>

#include "engine/config/api_address.h"
#include "engine/config/comments.h"
#include "engine/config/proxy_config.h"
#include "engine/config/statistics_address.h"
#include "tests/config/config_test_util.h"
#include "tests/config/json_check.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;
using morvane::PrepareProxyConfigText;

namespace {

const char kPolicy[] =
    "\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n"
    "      \"statsInboundDownlink\": true,\n      \"statsOutboundUplink\": true,\n"
    "      \"statsOutboundDownlink\": true\n    }\n  },";
const char kStats[] = "\n  \"stats\": {},";

std::string Api(const std::string& port) {
  return "\n  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:" + port +
         "\",\n    \"services\": [\"StatsService\"]\n  }";
}

}  // namespace

TEST(PrepareProxyConfigText, InsertedMembersAndTheirPlaces) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"log object last", "{\"outbounds\": [],\n  \"log\": {\"loglevel\": \"warning\", \"x\": \"}\"}\n}",
       std::string("{") + kPolicy + kStats + "\"outbounds\": [],\n  \"log\": {\"loglevel\": \"warning\", \"x\": \"}\"}\n" +
           "," + Api("10085") + "}"},
      {"log object first", "{\"log\": {}, \"outbounds\": []}",
       std::string("{") + kPolicy + kStats + "\"log\": {}" + "," + Api("10085") + ", \"outbounds\": []}"},
      {"no log object", "{\"outbounds\": []}",
       std::string("{") + Api("10085") + "," + kPolicy + kStats + "\"outbounds\": []}"},
      {"log object never closes", "{\"outbounds\": [], \"log\": {\"a\": 1",
       std::string("{") + Api("10085") + "," + kPolicy + kStats + "\"outbounds\": [], \"log\": {\"a\": 1"},
      {"all present", "{\"stats\": {}, \"policy\": {}, \"api\" : {\"tag\": \"api\"}}",
       "{\"stats\": {}, \"policy\": {}, \"api\" : {\"tag\": \"api\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mt::FakePorts ports;
    auto r = PrepareProxyConfigText(c.in, false, ports.probe());
    EXPECT_EQ(r.text, c.out);
    if (mt::CheckJson(c.in).ok) {
      EXPECT_TRUE(mt::CheckJson(r.text).ok) << r.text;
    }
  }
}

TEST(PrepareProxyConfigText, BusyPortsOfTheInboundsOnly) {
  // A server on a port that something here listens on, a running local
  // upstream proxy and text that merely looks like a loopback address stay.
  const std::string outbounds =
      " \"outbounds\": [{\"settings\": {\"servers\": [{\"address\": \"s.example\", \"port\": 2080}]}},"
      " {\"protocol\": \"http\", \"settings\": {\"servers\": [{\"address\": \"127.0.0.1\", \"port\": 3128}]}},"
      " {\"protocol\": \"socks\", \"settings\": {\"servers\": [{\"address\": \"127.0.0.1:2080\"}]}}],";
  const std::string in =
      "{\"api\": {\"listen\": \"127.0.0.1:10085\"}, \"stats\": {}, \"policy\": {},"
      " \"inbounds\": [{\"port\": 2080, \"listen\": \"127.0.0.1\"}, {\"port\": 2081}, {\"port\": 4294967297}]," +
      outbounds + " \"x\": \"127.0.0.1 : 2080\", \"y\": {\"port\": 2080}}";
  mt::FakePorts ports;
  ports.taken = {2080, 3128, 1};
  auto r = PrepareProxyConfigText(in, false, ports.probe());
  EXPECT_EQ(r.text,
            "{\"api\": {\"listen\": \"127.0.0.1:10085\"}, \"stats\": {}, \"policy\": {},"
            " \"inbounds\": [{\"port\": 20001, \"listen\": \"127.0.0.1\"}, {\"port\": 2081}, {\"port\": 4294967297}]," +
                outbounds + " \"x\": \"127.0.0.1 : 2080\", \"y\": {\"port\": 2080}}");
  EXPECT_EQ(r.apiPort, 0);

  // Forced: every inbound and the API listener move, the outbounds stay.
  mt::FakePorts forced;
  auto f = PrepareProxyConfigText(in, true, forced.probe());
  EXPECT_EQ(f.text,
            "{\"api\": {\"listen\": \"127.0.0.1:20003\"}, \"stats\": {}, \"policy\": {},"
            " \"inbounds\": [{\"port\": 20001, \"listen\": \"127.0.0.1\"}, {\"port\": 20002}, {\"port\": 4294967297}]," +
                outbounds + " \"x\": \"127.0.0.1 : 2080\", \"y\": {\"port\": 2080}}");
}

TEST(PrepareProxyConfigText, EmptyObjectsAndCommentsStayValid) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"empty object", "{}",
       std::string("{") + Api("10085") + "," + kPolicy + std::string(kStats, sizeof(kStats) - 2) + "}"},
      // Comments went when the text arrived; their line feeds stayed.
      {"a brace in a comment before the object", morvane::StripXrayComments("# {\n{\"outbounds\": []}"),
       std::string("\n{") + Api("10085") + "," + kPolicy + kStats + "\"outbounds\": []}"},
      {"a log key in a comment and in a string",
       morvane::StripXrayComments("{/* \"log\": {} */ \"x\": \"\\\"log\\\": {}\", \"log\": {\"a\": \"}\"}}"),
       std::string("{") + kPolicy + kStats + " \"x\": \"\\\"log\\\": {}\", \"log\": {\"a\": \"}\"}," +
           Api("10085") + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mt::FakePorts ports;
    EXPECT_EQ(PrepareProxyConfigText(c.in, false, ports.probe()).text, c.out);
  }
  mt::FakePorts ports;
  EXPECT_TRUE(mt::CheckJson(PrepareProxyConfigText("{}", true, ports.probe()).text).ok);

  // A member the user commented out does not count as present.
  const std::string commented = morvane::StripXrayComments(
      "{# \"api\": {\"listen\": \"127.0.0.1:10085\"}, \"stats\": {}, \"policy\": {}\n\"log\": {}}");
  auto r = PrepareProxyConfigText(commented, false, ports.probe());
  EXPECT_EQ(r.apiPort, 10085);
  EXPECT_EQ(r.text, std::string("{") + kPolicy + kStats + "\n\"log\": {}," + Api("10085") + "}");
}

TEST(PrepareProxyConfigText, ForcedModeMovesListeningPortsOnly) {
  const std::string in =
      "{\"api\": {\"tag\": \"api\", \"listen\": \"127.0.0.1:10085\"}, \"stats\": {}, \"policy\": {},"
      " \"inbounds\": [{\"tag\": \"in_proxy\", \"port\": 10808, \"protocol\": \"socks\"},"
      " {\"port\": 10809, \"protocol\": \"dokodemo-door\", \"settings\": {\"address\": \"1.1.1.1\", \"port\": 53}}],"
      " \"outbounds\": [{\"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"s.example\","
      " \"port\": 443}]}}]}";
  mt::FakePorts ports;
  auto r = PrepareProxyConfigText(in, true, ports.probe());
  EXPECT_EQ(r.text,
            "{\"api\": {\"tag\": \"api\", \"listen\": \"127.0.0.1:20003\"}, \"stats\": {}, \"policy\": {},"
            " \"inbounds\": [{\"tag\": \"in_proxy\", \"port\": 20001, \"protocol\": \"socks\"},"
            " {\"port\": 20002, \"protocol\": \"dokodemo-door\", \"settings\": {\"address\": \"1.1.1.1\", \"port\": 53}}],"
            " \"outbounds\": [{\"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"s.example\","
            " \"port\": 443}]}}]}");
  EXPECT_EQ(morvane::FindProxySocksPort(r.text), 20001);

  // Forced without an API object: always a fresh API port.
  mt::FakePorts more;
  auto r2 = PrepareProxyConfigText("{\"inbounds\": []}", true, more.probe());
  EXPECT_EQ(r2.apiPort, 20001);
  EXPECT_NE(r2.text.find("\"listen\": \"127.0.0.1:20001\""), std::string::npos);
}

// A moved port is never one the text names or another moved port got: the
// seam hands out a named port and the same port twice.
TEST(PrepareProxyConfigText, ForcedPortsAreDistinctAndUnnamed) {
  const std::string in =
      "{\"api\": {\"tag\": \"api\", \"listen\": \"localhost:7\"},"
      " \"inbounds\": [{\"port\": 1}, {\"port\": 2}, {\"port\": \"20001-20002\"}]}";
  const uint16_t handed[] = {20001, 20003, 20003, 20004, 20005, 20006};
  size_t k = 0;
  morvane::PortProbe probe{[](uint16_t) { return true; }, [&]() -> uint16_t { return k < 6 ? handed[k++] : 0; }};
  std::string text = in;
  EXPECT_TRUE(morvane::RemapProxyPorts(text, true, probe));
  EXPECT_EQ(text,
            "{\"api\": {\"tag\": \"api\", \"listen\": \"localhost:20005\"},"
            " \"inbounds\": [{\"port\": 20003}, {\"port\": 20004}, {\"port\": \"20001-20002\"}]}");
  EXPECT_EQ(morvane::DetectApiAddressInText(text).value_or(""), "127.0.0.1:20005");
}

// The added API takes a tag no other handler carries.
TEST(PrepareProxyConfigText, AddedApiTagIsItsOwn) {
  mt::FakePorts ports;
  auto r = PrepareProxyConfigText(
      "{\"inbounds\": [{\"tag\": \"api\", \"port\": 1080}], \"outbounds\": [{\"tag\": \"api-2\"}]}", false,
      ports.probe());
  EXPECT_NE(r.text.find("\"tag\": \"api-3\""), std::string::npos) << r.text;
  EXPECT_EQ(morvane::ProxyApiTag("{\"outbounds\": [{\"tag\": \"proxy\"}]}"), "api");
}

// A held listen of the API or the metrics moves whatever address it is
// written with; one that is free there, or no address with a port, stays.
TEST(PrepareProxyConfigText, HeldListensMoveOnEveryAddress) {
  struct Case {
    const char* listen;
    std::vector<std::string> heldAt;
    const char* out;
  } cases[] = {
      {"127.0.0.1:23457", {"127.0.0.1:23457"}, "127.0.0.1:20001"},
      {"[::1]:23457", {"[::1]:23457"}, "[::1]:20001"},
      {"0.0.0.0:23457", {"0.0.0.0:23457"}, "0.0.0.0:20001"},
      {"[::]:23457", {"[::]:23457"}, "[::]:20001"},
      {"localhost:23457", {"127.0.0.1:23457"}, "localhost:20001"},
      {"[::1]:23457", {"127.0.0.1:23457"}, "[::1]:23457"},
      {"127.0.0.1 : 23457", {"127.0.0.1:23457"}, "127.0.0.1 : 23457"},
  };
  for (const Case& c : cases) {
    for (const char* object : {"api", "metrics"}) {
      SCOPED_TRACE(std::string(object) + " " + c.listen + " held at " + c.heldAt[0]);
      mt::FakePorts ports;
      ports.takenAt = c.heldAt;
      std::string text = "{\"" + std::string(object) + "\": {\"tag\": \"m\", \"listen\": \"" + c.listen + "\"}}";
      morvane::RemapProxyPorts(text, false, ports.probe());
      EXPECT_EQ(text, "{\"" + std::string(object) + "\": {\"tag\": \"m\", \"listen\": \"" + c.out + "\"}}");
    }
  }
}

TEST(PrepareProxyConfigText, TakenApiPortMoves) {
  mt::FakePorts ports;
  ports.taken = {10085};
  auto r = PrepareProxyConfigText("{\"log\": {}}", false, ports.probe());
  EXPECT_EQ(r.apiPort, 20001);
  mt::FakePorts none;
  none.taken = {10085};
  none.next = 0;
  EXPECT_EQ(PrepareProxyConfigText("{\"log\": {}}", false, none.probe()).apiPort, 10085);
}

TEST(PrepareProxyConfigFile, WritesAndReportsTheApiAddress) {
  mt::ScopedTempDir dir("prep");
  const auto path = dir.path() / L"xray_config_1.json";
  mt::WriteFileBytes(path, "{\r\n  \"log\": {\"loglevel\": \"warning\"},\r\n  \"inbounds\": []\r\n}");
  mt::FakePorts ports;
  ports.taken = {10085};
  auto addr = morvane::PrepareProxyConfigFile(path, false, ports.probe());
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(*addr, "127.0.0.1:20001");
  const std::string text = mt::ReadFileBytes(path);
  EXPECT_EQ(text, std::string("{") + kPolicy + kStats + "\r\n  \"log\": {\"loglevel\": \"warning\"}," +
                      Api("20001") + ",\r\n  \"inbounds\": []\r\n}");
  EXPECT_TRUE(mt::CheckJson(text).ok);
  EXPECT_EQ(morvane::DetectApiAddressInFile(path).value_or(""), "127.0.0.1:20001");
}

TEST(PrepareProxyConfigFile, CompleteConfigurationIsNotWritten) {
  mt::ScopedTempDir dir("prep");
  const auto path = dir.path() / L"c.json";
  const std::string in = "{\"stats\": {}, \"policy\": {}, \"api\": {\"listen\": \"127.0.0.1:10085\"}}";
  mt::WriteFileBytes(path, in);
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
  const auto old = std::filesystem::last_write_time(path);
  mt::FakePorts ports;
  EXPECT_FALSE(morvane::PrepareProxyConfigFile(path, false, ports.probe()).has_value());
  EXPECT_EQ(std::filesystem::last_write_time(path), old);
  EXPECT_EQ(mt::ReadFileBytes(path), in);
}

TEST(PrepareProxyConfigFile, MissingOrReadOnlyFile) {
  mt::ScopedTempDir dir("prep");
  mt::FakePorts ports;
  const auto missing = dir.path() / L"missing.json";
  EXPECT_FALSE(morvane::PrepareProxyConfigFile(missing, false, ports.probe()).has_value());
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(morvane::DetectApiAddressInFile(missing).has_value());

  // Another handle that shares reading only: every write must fail.
  const auto locked = dir.path() / L"locked.json";
  mt::WriteFileBytes(locked, "{\"log\": {}}");
  HANDLE h = CreateFileW(locked.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(morvane::PrepareProxyConfigFile(locked, false, ports.probe()).has_value());
  CloseHandle(h);
  EXPECT_EQ(mt::ReadFileBytes(locked), "{\"log\": {}}");
}

TEST(DetectApiAddress, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"api\": {\"tag\": \"api\", \"listen\": \"127.0.0.1:10085\"}}", "127.0.0.1:10085"},
      {"{\"API\" : {\"port\": 20000}}", "127.0.0.1:20000"},
      {"{\"api\": {\"address\": \"127.0.0.1\", \"port\": 20000}}", "127.0.0.1:20000"},
      {"{\"api\": {\"address\": \"127.0.0.2:30000\", \"port\": 20000}}", "127.0.0.2:30000"},
      {"{\"api\": {\"address\": \"127.0.0.3\"}}", "127.0.0.3:10085"},
      {"{\"api\": {\"tag\": \"api\"}}", ""},
      {"{\"tag\": \"api\", \"listen\": \"127.0.0.1:1\"}", ""},
      // The members of the API object itself, whatever stands before them.
      {"{\"api\": {\"x\": {}, \"listen\": \"127.0.0.1:10085\"}}", "127.0.0.1:10085"},
      {"{\"routing\": {\"api\": {\"listen\": \"127.0.0.1:1\"}}}", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(morvane::DetectApiAddressInText(c.first).value_or(""), c.second) << c.first;
  }
}

// What the statistics query is aimed at, for the text of an API's listen:
// the address parsed and printed anew, never the text as written; nothing
// (an empty address: no query) for a text that is no address with a port.
TEST(DetectApiAddress, ListenIsAskedInItsCanonicalForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:10085", "127.0.0.1:10085"},
      {"localhost:10085", "127.0.0.1:10085"},
      {"[::1]:10085", "[::1]:10085"},
      {"[0:0:0:0:0:0:0:1]:10085", "[::1]:10085"},
      {"127.8.9.10:23456", "127.8.9.10:23456"},
      {"0.0.0.0:10085", "127.0.0.1:10085"},
      {"[::]:10085", "127.0.0.1:10085"},
      {"192.168.1.5:10085", "192.168.1.5:10085"},
      {"[2001:DB8:0:0:1:0:0:1]:9", "[2001:db8::1:0:0:1]:9"},
      {"[::ffff:192.0.2.1]:10085", "[::ffff:c000:201]:10085"},  // a dotted tail, printed in groups
      {"127.0.0.1:10085 -reset -s 198.51.100.7:10085", ""},
      {"x -reset -s 198.51.100.7:10085", ""},
      {"127.0.0.1:10085\\t-reset", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:0", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1: 10085", ""},
      {"::1:10085", ""},
      {"[127.0.0.1]:10085", ""},
      {"[fe80::1%12]:10085", ""},
      {"127.0.0.01:10085", ""},
      {"myhost:10085", ""},
      {"@xray-api", ""},
      {"/run/xray/api.sock", ""},
      {"C:\\\\ProgramData\\\\api.sock:1", ""},
      {"\\\\\\\\host\\\\pipe:10085", ""},
  };
  for (const auto& c : cases) {
    const std::string text = "{\"api\": {\"tag\": \"api\", \"listen\": \"" + c.first + "\"}}";
    std::optional<std::string> asked = morvane::DetectApiAddressInText(text);
    ASSERT_TRUE(asked.has_value()) << text;
    EXPECT_EQ(*asked, c.second) << text;
  }
}

// The service's rule for an API's listen text, and the canonical text of
// what parses.
TEST(ApiAddress, LoopbackListenRuleAndCanonicalForm) {
  for (const char* ok : {"127.0.0.1:10085", "127.255.0.1:1", "localhost:65535", "[::1]:10085",
                         "[0::1]:10085", "[0000:0000:0000:0000:0000:0000:0000:0001]:2"}) {
    EXPECT_TRUE(morvane::IsLoopbackApiListen(ok)) << ok;
  }
  for (const char* bad : {"", "127.0.0.1", "localhost", "[::1]", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:100850",
                          "0.0.0.0:10085", "[::]:10085", "192.168.1.5:10085", "10.0.0.1:10085", "::1:10085",
                          "[::ffff:127.0.0.1]:10085", "128.0.0.1:10085", "LOCALHOST:10085", "localhost.:1",
                          "127.0.0.1:10085 -reset -s 198.51.100.7:10085", " 127.0.0.1:10085", "127.0.0.1:+1",
                          "127.0.0.1:10085/", "/var/run/api.sock", "@api", "\\\\.\\pipe\\x:1", "[::1%1]:1",
                          "1.2.3:1", "1.2.3.4.5:1", "256.0.0.1:1", "[1::2::3]:1", "[1:2:3:4:5:6:7:8:9]:1"}) {
    EXPECT_FALSE(morvane::IsLoopbackApiListen(bad)) << bad;
  }
  EXPECT_EQ(morvane::CanonicalApiAddress("[::1]", 10085).value_or("-"), "[::1]:10085");
  EXPECT_EQ(morvane::CanonicalApiAddress("::1", 10085).value_or("-"), "[::1]:10085");
  EXPECT_EQ(morvane::CanonicalApiAddress("localhost", 10085).value_or("-"), "127.0.0.1:10085");
  EXPECT_EQ(morvane::CanonicalApiAddress("1:0:0:2:0:0:0:3", 1).value_or("-"), "[1:0:0:2::3]:1");
  EXPECT_EQ(morvane::CanonicalApiAddress("1:0:0:2:0:0:3:4", 1).value_or("-"), "[1::2:0:0:3:4]:1");
  EXPECT_EQ(morvane::CanonicalApiAddress("1:2:3:4:5:6:0:8", 1).value_or("-"), "[1:2:3:4:5:6:0:8]:1");
  EXPECT_FALSE(morvane::CanonicalApiAddress("127.0.0.1 -reset", 10085).has_value());
  EXPECT_FALSE(morvane::CanonicalApiAddress("127.0.0.1", 0).has_value());
  EXPECT_FALSE(morvane::CanonicalApiAddress("127.0.0.1", 65536).has_value());
  EXPECT_FALSE(morvane::CanonicalApiAddress("", 10085).has_value());
}

TEST(IsBalancedJson, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},           {"{}", true},     {"{\"a\": \"}\"}", true}, {"}{", false},
      {"{\"a\": \"x}", false}, {"[{]}", true}, {"{\"a\": \"\\\"}\"}", true}, {"{[}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(morvane::IsBalancedJson(c.first), c.second) << c.first;
}
