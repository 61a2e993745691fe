// The text work of VPN mode: statistics output, tun2socks output filter,
// probe URL split, command arguments and the start request's syntax check.
#include <gtest/gtest.h>

#include <string>

#include "engine/vpn/vpn_text.h"

using namespace morvane::vpn;

namespace {

std::string Stat(const std::string& name, const std::string& value) {
  return "{\n      \"name\": \"" + name + "\",\n      \"value\": " + value + "\n    }";
}

const char kUp[] = "outbound>>>proxy>>>traffic>>>uplink";
const char kDown[] = "outbound>>>proxy>>>traffic>>>downlink";

}  // namespace

TEST(VpnStatsOutput, SumsOnlyTheProxyOutbound) {
  struct Case {
    const char* label;
    std::string output;
    int64_t up, down;
  } cases[] = {
      {"bare numbers",
       "{\n  \"stat\": [\n    " + Stat(kUp, "100") + ",\n    " + Stat(kDown, "250") + "\n  ]\n}",
       100, 250},
      // The core prints 64-bit counters as JSON strings.
      {"quoted numbers", "{\"stat\":[" + Stat(kUp, "\"7\"") + "," + Stat(kDown, "\"9\"") + "]}", 7,
       9},
      {"direct outbound ignored",
       "{\"stat\":[" + Stat(kUp, "5") + "," + Stat("outbound>>>direct>>>traffic>>>uplink", "99") +
           "," + Stat("inbound>>>socks-in>>>traffic>>>downlink", "42") + "]}",
       5, 0},
      {"two uplinks added",
       "{\"stat\":[" + Stat(kUp, "5") + "," + Stat(std::string("x") + kUp, "6") + "]}", 11, 0},
      {"value missing counts 0", "{\"stat\":[{\"name\": \"" + std::string(kDown) + "\"}]}", 0, 0},
      {"empty object", "{}", 0, 0},
      {"no list after the key", "{\"stat\": null}", 0, 0},
      {"value beyond 64 bits counts 0",
       "{\"stat\":[" + Stat(kUp, "99999999999999999999") + "," + Stat(kDown, "3") + "]}", 0, 3},
      {"unterminated object", "{\"stat\":[" + Stat(kUp, "8") + ",{\"name\":\"" + kDown + "\"", 8,
       0},
  };
  for (const Case& c : cases) {
    TrafficTotals t = ParseVpnStatsOutput(c.output);
    EXPECT_EQ(t.uplink, c.up) << c.label;
    EXPECT_EQ(t.downlink, c.down) << c.label;
  }
}

TEST(VpnTun2SocksOutput, DropsInfoAndDebugChunksAndTrimsLineEnds) {
  struct Case {
    std::string chunk;
    bool written;
    std::string text;
  } cases[] = {
      {"{\"level\":\"info\",\"msg\":\"x\"}\n", false, ""},
      {"{\"level\":\"warn\",\"msg\":\"a\"}\n{\"level\":\"debug\",\"msg\":\"b\"}\n", false, ""},
      {"plain failure\r\n", true, "plain failure"},
      {"two\nlines\n\n", true, "two\nlines"},
      {"\r\n", false, ""},
      {"{\"level\":\"INFO\"}", true, "{\"level\":\"INFO\"}"},
  };
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(Tun2SocksChunkText(c.chunk, &text), c.written) << c.chunk;
    if (c.written) {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(VpnProbeUrl, SplitsSchemeHostPortAndPath) {
  struct Case {
    const char* url;
    bool ok;
    bool secure;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://127.0.0.1:8080/generate_204", true, false, "127.0.0.1", 8080, "/generate_204"},
      {"example.org", true, true, "example.org", 443, "/"},
      {"https://example.org/a/b?c", true, true, "example.org", 443, "/a/b?c"},
      {"http://example.org", true, false, "example.org", 80, "/"},
      {"HTTP://example.org/x", false, false, "", 0, ""},  // the scheme is case-sensitive
      {"http://h: 81x/p", true, false, "h", 81, "/p"},
      {"http://h:abc/p", false, false, "", 0, ""},
      {"https:///path", false, false, "", 0, ""},
      {"", false, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    ProbeTarget t;
    ASSERT_EQ(SplitProbeUrl(c.url, &t), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(t.secure, c.secure) << c.url;
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
    EXPECT_EQ(t.path, c.path) << c.url;
  }
}

TEST(VpnProbeUrl, ElapsedTimeIsAtLeastOneMillisecond) {
  EXPECT_EQ(ProbeMilliseconds(0), 1);
  EXPECT_EQ(ProbeMilliseconds(999), 1);
  EXPECT_EQ(ProbeMilliseconds(2500), 2);
}

TEST(VpnChildArguments, MatchTheCommandLinesOfBothPrograms) {
  EXPECT_EQ(Tun2SocksArguments(10807),
            "-device tun://Morvane -proxy socks5://127.0.0.1:10807 -loglevel warn");
  EXPECT_EQ(XrayRunArguments("C:\\t\\vpn_config_1.json"), "-config \"C:\\t\\vpn_config_1.json\"");
  EXPECT_EQ(XrayTestArguments("C:\\t\\a.json"), "run -test -config \"C:\\t\\a.json\"");
  EXPECT_EQ(StatsQueryArguments("127.0.0.1:10086"), "api statsquery -server=127.0.0.1:10086");
}

TEST(VpnControllerSyntaxCheck, FirstNonBlankCharacterDecides) {
  EXPECT_TRUE(LooksLikeJsonConfig("{}"));
  EXPECT_TRUE(LooksLikeJsonConfig(" \t\r\n[1]"));
  EXPECT_FALSE(LooksLikeJsonConfig(""));
  EXPECT_FALSE(LooksLikeJsonConfig(" \r\n\t "));
  EXPECT_FALSE(LooksLikeJsonConfig("vless://abc"));
  EXPECT_FALSE(LooksLikeJsonConfig("\v{}"));
}

// Xray's start-up failures as the core prints them: the port of the listen
// that failed, whichever way the line names it.
TEST(XrayListenFailurePort, RealFailureLines) {
  const std::pair<const char*, uint16_t> cases[] = {
      {"Failed to start: app/proxyman/inbound: failed to listen TCP on 10809 > transport/internet: failed to "
       "listen on address: 127.0.0.1:10809 > transport/internet/tcp: failed to listen TCP on 127.0.0.1:10809 > "
       "listen tcp 127.0.0.1:10809: bind: Only one usage of each socket address (protocol/network address/port) is "
       "normally permitted.",
       10809},
      {"Failed to start: app/proxyman/inbound: failed to listen TCP on 1080 > listen tcp 127.0.0.1:1080: bind: "
       "An attempt was made to access a socket in a way forbidden by its access permissions.",
       1080},
      {"Failed to start: app/commander: failed to listen on 10086", 10086},
      {"app/commander: failed to listen on 127.0.0.1:10085 > listen tcp 127.0.0.1:10085: bind: address already in use",
       10085},
      {"Failed to start: app/proxyman/inbound: failed to listen UDP on 5353 > listen udp [::1]:5353: bind", 5353},
      {"failed to listen on address: [::1]:10808 > listen tcp [::1]:10808: bind", 10808},
      {"2025/01/01 [Warning] core: Xray 1.8.24 started", 0},
      {"Failed to start: main: failed to load config files: invalid JSON", 0},
      {"failed to listen on address: /run/xray.sock > bind: permission denied", 0},
      {"failed to listen TCP on 70000", 0},
      {"failed to listen", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(XrayListenFailurePort(c.first), c.second) << c.first;

  // A line may arrive in pieces, on either side of other lines.
  XrayListenFailureScan scan;
  scan.Feed("[Warning] core: starting\nFailed to start: app/proxyman/inbound: failed to li");
  EXPECT_EQ(scan.port(), 0);
  scan.Feed("sten TCP on 108");
  scan.Feed("09 > bind\r\nFailed to start: app/commander: failed to listen on 10086\n");
  EXPECT_EQ(scan.port(), 10809);
  XrayListenFailureScan last;
  last.Feed("app/commander: failed to listen on 10086");
  last.End();
  EXPECT_EQ(last.port(), 10086);
}
