// Where the service lets Xray's own API listen: on loopback or localhost,
// with a port; anything else refuses the start, read as Xray reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/dispatcher.h"
#include "service/xray_api_listen.h"

namespace {

const char kRefusal[] =
    "api.listen may be only a loopback address or localhost with a port, such as 127.0.0.1:10085.";

TEST(XrayApiListen, LoopbackWithAPortOnly) {
  struct Row {
    const char* name;
    std::string config;
    bool refused;
  };
  const Row rows[] = {
      {"IPv4 loopback", R"({"api":{"tag":"api","listen":"127.0.0.1:10085"}})", false},
      {"another loopback address", R"({"api":{"listen":"127.0.0.2:23456"}})", false},
      {"IPv6 loopback", R"({"api":{"listen":"[::1]:10085"}})", false},
      {"localhost", R"({"api":{"listen":"localhost:10085"}})", false},
      {"no listen: served through its inbound", R"({"api":{"tag":"api","services":["StatsService"]}})", false},
      {"an empty listen is none", R"({"api":{"tag":"api","listen":""}})", false},
      {"a null listen is none", R"({"api":{"tag":"api","listen":null}})", false},
      {"a listen elsewhere is no API's", R"({"routing":{"api":{"listen":"0.0.0.0:1"}},"inbounds":[]})", false},
      {"escapes decoded first", R"({"api":{"listen":"\u0031\u0032\u0037.0.0.1:10085"}})", false},
      {"extra arguments", R"({"api":{"listen":"127.0.0.1:10085 -reset -s 198.51.100.7:10085"}})", true},
      {"extra arguments behind a tab escape", R"({"api":{"listen":"127.0.0.1:10085\t-reset"}})", true},
      {"a LAN address", R"({"api":{"listen":"192.168.1.5:10085"}})", true},
      {"every address", R"({"api":{"listen":"0.0.0.0:10085"}})", true},
      {"every IPv6 address", R"({"api":{"listen":"[::]:10085"}})", true},
      {"missing port", R"({"api":{"listen":"127.0.0.1"}})", true},
      {"port 0 (any port)", R"({"api":{"listen":"127.0.0.1:0"}})", true},
      {"a Unix socket path", R"({"api":{"listen":"/run/xray/api.sock"}})", true},
      {"an abstract socket", R"({"api":{"listen":"@xray-api"}})", true},
      {"a share", R"({"api":{"listen":"\\\\198.51.100.7\\s:1"}})", true},
      {"a name", R"({"api":{"listen":"api.example:10085"}})", true},
      {"no string", R"({"api":{"listen":10085}})", true},
      {"the key in another case", R"({"API":{"Listen":"192.168.1.5:10085"}})", true},
      {"the key with a long s", "{\"api\":{\"li\xC5\xBFten\":\"192.168.1.5:10085\"}}", true},
      {"the key escaped", R"({"api":{"li\u0073ten":"0.0.0.0:1"}})", true},
      {"the later of two listens", R"({"api":{"listen":"127.0.0.1:1","listen":"0.0.0.0:1"}})", true},
      {"the later of two APIs", R"({"api":{"listen":"127.0.0.1:1"},"api":{"listen":"0.0.0.0:1"}})", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ApiListenRefusal(r.config), r.refused ? kRefusal : "") << r.config;
  }
}

// The dispatcher answers the refusal and starts nothing.
TEST(XrayApiListen, DispatcherRefusesTheStart) {
  int starts = 0;
  DispatchEngine engine{[&](const std::string&, bool, std::string*) {
                          ++starts;
                          return true;
                        },
                        [] {}, [] { return morvane::ipc::StatusPayload{}; }, [] { return false; }};
  std::vector<std::string> log;
  auto record = [&](const std::string& line) { log.push_back(line); };
  std::string reply;
  DispatchCommandWith(engine, 2,
                      "0\n{\"api\":{\"listen\":\"127.0.0.1:10085 -reset -s 198.51.100.7:10085\"},"
                      "\"inbounds\":[],\"outbounds\":[]}",
                      &reply, record);
  EXPECT_EQ(reply, std::string("ERR:") + kRefusal);
  EXPECT_EQ(starts, 0);
  for (const std::string& line : log) EXPECT_EQ(line.find("198.51"), std::string::npos) << line;
  DispatchCommandWith(engine, 2, "0\n{\"api\":{\"listen\":\"[::1]:10085\"},\"inbounds\":[],\"outbounds\":[]}",
                      &reply, record);
  EXPECT_EQ(reply, "OK");
  EXPECT_EQ(starts, 1);
}

}  // namespace
