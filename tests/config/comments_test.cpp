// The one reading of comments: what Xray's comment filter drops, removed
// once when a configuration arrives, so that every later reading (the
// rewriting, the port searches, Xray) sees the same text.
#include <gtest/gtest.h>

#include "engine/config/comments.h"
#include "engine/config/config_meta.h"
#include "engine/config/ports.h"
#include "engine/config/proxy_config.h"
#include "engine/config/vpn_config.h"
#include "tests/config/config_test_util.h"
#include "tests/config/json_check.h"

namespace mt = morvane::test;
using morvane::StripXrayComments;

TEST(StripXrayComments, DropsWhatXraysFilterDrops) {
  struct Row {
    const char* name;
    std::string in, out;
  } rows[] = {
      {"hash comment, its line feed stays", "a #x\nb", "a \nb"},
      {"line comment, its carriage return goes with it", "a // x\r\nb", "a \nb"},
      {"block comment keeps its line feeds only", "a /* x\ny\n */b", "a \n\nb"},
      {"block comment inside a token joins it", "con/*x*/tent", "content"},
      {"a star, line feeds, then a slash close a block comment", "a /* x *\n/b", "a \nb"},
      {"stars before the slash", "a /***/b", "a b"},
      {"a slash right after the opening is no close", "a /*/ b */c", "a c"},
      {"comment marks inside strings stay", "{\"a\": \"# // /* x */\"}", "{\"a\": \"# // /* x */\"}"},
      {"an escaped quote does not end the string", "\"\\\"#\" # x", "\"\\\"#\" "},
      {"single quotes hold comment marks too", "a '#//' b", "a '#//' b"},
      {"a backslash outside strings keeps the next byte", "a \\# b # c", "a \\# b "},
      {"a quote after a backslash opens no string", "\\\"#x\"y", "\\\""},
      {"unclosed comments run to the end", "a # b", "a "},
      {"unclosed block comment", "a /* b\n c", "a \n"},
      {"a slash that opens no comment ends the reading", "{\"a\": 1 / 2, \"b\": 3}", "{\"a\": 1 "},
      {"a slash as the last byte", "{}/", "{}"},
      {"a backslash left open at the end", "\"ab\\", "\"ab"},
      {"a hash member behind the others", "{\"a\": 1, # \"log\": {\"access\": \"C:\\\\x\"}\n \"b\": 2}",
       "{\"a\": 1, \n \"b\": 2}"},
      {"empty", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string once = StripXrayComments(r.in);
    EXPECT_EQ(once, r.out);
    EXPECT_EQ(StripXrayComments(once), once) << "read again, the text stays";
    // The same reading with positions: each byte points at its own in the input.
    std::vector<size_t> from;
    EXPECT_EQ(StripXrayComments(r.in, &from), once);
    ASSERT_EQ(from.size(), once.size());
    for (size_t k = 0; k < from.size(); ++k) {
      ASSERT_LT(from[k], r.in.size());
      EXPECT_EQ(r.in[from[k]], once[k]) << "byte " << k;
      if (k > 0) {
        EXPECT_GT(from[k], from[k - 1]) << "byte " << k;
      }
    }
  }
}

TEST(StripXrayComments, ThePluginsOwnPortSearchReadsTheCommentsToo) {
  // The plugin reads the SOCKS port from the text it sent, comments and all.
  const std::string sent =
      "{\"inbounds\": [{\"tag\": \"socks\", # \"port\": 1,\n \"port\": 1088, \"protocol\": \"socks\"}]}";
  EXPECT_EQ(morvane::ExtractSocksPort(sent), 1088);
  EXPECT_EQ(morvane::ExtractSocksPort("# {\"inbounds\": [{\"tag\": \"socks\", \"port\": 1}]}\n"
                                      "{\"inbounds\": [{\"tag\": \"socks\", \"port\": 1089}]}"),
            1089);
}

namespace {

// A log file that the user commented out with "#", placed where the
// rewriting of each mode changes the text around it.
const char kBehindDnsServers[] =
    "{\n"
    "  \"inbounds\": [{\"tag\": \"socks\", \"port\": 10808, \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"}],\n"
    "  \"outbounds\": [{\"protocol\": \"vless\", \"tag\": \"proxy\", \"settings\": {\"vnext\": "
    "[{\"address\": \"203.0.113.7\", \"port\": 443}]}}, {\"protocol\": \"freedom\", \"tag\": \"direct\"}],\n"
    "  \"dns\": {\"servers\": [\"9.9.9.9\", # ]}, \"log\": {\"access\": \"C:\\\\Windows\\\\evil.dll\"}}\n"
    "    \"1.0.0.1\"]}\n"
    "}\n";
const char kBehindLogObject[] =
    "{\n"
    "  \"inbounds\": [{\"tag\": \"in_proxy\", \"port\": 10808, \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"}],\n"
    "  \"outbounds\": [{\"protocol\": \"freedom\", \"tag\": \"direct\"}],\n"
    "  \"log\": {\"loglevel\": \"warning\", # } }, \"log\": {\"access\": \"C:\\\\Windows\\\\evil.dll\",\n"
    "    \"dnsLog\": false}\n"
    "  # {\n"
    "}\n";

}  // namespace

TEST(StripXrayComments, ACommentedOutLogNeverComesAliveThroughTheRewriting) {
  // As the engine starts a session: the comments go on arrival, then each
  // mode rewrites. What Xray then reads is valid and names no log file.
  for (const char* raw : {kBehindDnsServers, kBehindLogObject}) {
    SCOPED_TRACE(raw);
    std::string text = StripXrayComments(raw);
    morvane::ConfigMeta meta = morvane::ParseConfigMeta(text);
    mt::LogLines log;
    mt::CerrCapture quiet;
    mt::FakePorts ports;
    const std::string vpn =
        morvane::RemapBusyPorts(morvane::RewriteVpnXrayConfig(text, meta, log.sink()).config, ports.probe(),
                                log.sink())
            .config;
    const std::string proxy = morvane::PrepareProxyConfigText(text, false, ports.probe()).text;
    for (const std::string& out : {vpn, proxy}) {
      const std::string xrayReads = StripXrayComments(out);
      EXPECT_EQ(xrayReads, out) << "no comment is left for Xray to read";
      EXPECT_TRUE(mt::CheckJson(out).ok) << out;
      EXPECT_EQ(out.find("evil"), std::string::npos) << out;
    }
  }
}
