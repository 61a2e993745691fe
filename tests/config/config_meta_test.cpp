// Meta members of the annotated configuration, the host checks and the
// server address search.
#include <gtest/gtest.h>

#include "engine/config/comments.h"
#include "engine/config/config_meta.h"
#include "tests/config/config_test_util.h"
#include "tests/config/json_check.h"

namespace mt = morvane::test;
using morvane::ConfigMeta;
using morvane::ParseConfigMeta;

namespace {

struct EraseCase {
  const char* name;
  std::string in;
  std::string out;
};

}  // namespace

TEST(ParseConfigMeta, ErasesMembersAndKeepsTheRestByteForByte) {
  const EraseCase cases[] = {
      {"no members", "{\"log\": {}, \"inbounds\": []}", "{\"log\": {}, \"inbounds\": []}"},
      {"plugin member first",
       "{\"__morvane_blocked_apps\":[\"a.exe\",\"b.exe\"],\"log\":{\"loglevel\":\"warning\"}}",
       "{\"log\":{\"loglevel\":\"warning\"}}"},
      {"meta between two members", "{\"a\": 1,\n  \"morvaneMeta\": {\"panelHost\": \"p.example\"},\n  \"b\": 2}",
       "{\"a\": 1,\n  \"b\": 2}"},
      {"meta as last member", "{\"a\": 1,\n  \"morvaneMeta\": {\"bypassSubnets\": [\"10.0.0.0/8\"]}\n}",
       "{\"a\": 1\n}"},
      {"brackets and escaped quotes inside strings",
       "{\"morvaneMeta\": {\"panelHost\": \"a}b\", \"x\": \"q\\\"}]\"}, \"log\": {}}", "{ \"log\": {}}"},
      {"empty blocked list", "{\"__morvane_blocked_apps\":[],\"log\":{}}", "{\"log\":{}}"},
      {"capital key is not ours", "{\"__MORVANE_BLOCKED_APPS\":[\"a.exe\"],\"log\":{}}",
       "{\"__MORVANE_BLOCKED_APPS\":[\"a.exe\"],\"log\":{}}"},
      // A value without a bracket of its own: the next member must survive.
      {"meta null keeps the next member",
       "{\"morvaneMeta\": null, \"routing\": {\"rules\": [{\"outboundTag\": \"direct\"}]}}",
       "{\"morvaneMeta\": null, \"routing\": {\"rules\": [{\"outboundTag\": \"direct\"}]}}"},
      {"blocked apps as a string keeps the next member",
       "{\"__morvane_blocked_apps\": \"a.exe\", \"dns\": {\"servers\": [\"9.9.9.9\"]}}",
       "{\"__morvane_blocked_apps\": \"a.exe\", \"dns\": {\"servers\": [\"9.9.9.9\"]}}"},
      {"unbalanced value stays", "{\"a\": 1, \"morvaneMeta\": {\"panelHost\": \"x\"",
       "{\"a\": 1, \"morvaneMeta\": {\"panelHost\": \"x\""},
      // Comments went when the text arrived; their line feeds stayed.
      {"member after a line comment",
       morvane::StripXrayComments("{ # meta\n  \"morvaneMeta\": {\"panelHost\": \"p.example\"}}"), "{}"},
      {"comment between the comma and the member",
       morvane::StripXrayComments("{\"a\": 1, /* meta */ // x\n \"morvaneMeta\": {}}"), "{\"a\": 1}"},
      {"a member of that name inside an outbound is not ours",
       "{\"outbounds\": [{\"morvaneMeta\": {}}], \"x\": \"\\\"morvaneMeta\\\": {}\"}",
       "{\"outbounds\": [{\"morvaneMeta\": {}}], \"x\": \"\\\"morvaneMeta\\\": {}\"}"},
  };
  for (const EraseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.in;
    ParseConfigMeta(text);
    EXPECT_EQ(text, c.out);
    if (mt::CheckJson(c.in).ok) {
      EXPECT_TRUE(mt::CheckJson(text).ok) << text;
    }
  }
}

TEST(ParseConfigMeta, ReadsEveryFieldWithItsChecks) {
  std::string longName(250, 'a');
  longName += ".exe";  // 254 bytes
  std::string text =
      "{\"__morvane_blocked_apps\":[\"My App.exe\",\"C:\\\\Tools\\\\x.exe\",\"caf\xC3\xA9.exe\",\"a(1).exe\","
      "\"a&b.exe\",\"" + longName + "\",\"game.exe\",\"game.exe\"],"
      "\"log\": {},\n"
      "\"morvaneMeta\": {\"panelHost\": \"panel.example:8443\","
      " \"bypassSubnets\": [\"10.0.0.0/8\", \"abc\"],"
      " \"directDomains\": [\"domain:ok.example\", \"bad host\", \"full:x.example\"],"
      " \"shareProxyPorts\": [1080, \"2080\", 0, 70000, 123456]}\n}";
  ConfigMeta m = ParseConfigMeta(text);
  EXPECT_EQ(m.blockedApps,
            (std::vector<std::string>{"My App.exe", "C:\\\\Tools\\\\x.exe", "game.exe", "game.exe"}));
  EXPECT_EQ(m.panelHost, "panel.example:8443");
  EXPECT_EQ(m.bypassSubnets, (std::vector<std::string>{"10.0.0.0/8", "abc"}));
  EXPECT_EQ(m.directDomains, (std::vector<std::string>{"domain:ok.example", "full:x.example"}));
  EXPECT_EQ(m.shareProxyPorts, (std::vector<int32_t>{1080, 2080, 12345, 6}));
  EXPECT_EQ(text, "{\"log\": {}\n}");
}

TEST(ParseConfigMeta, RefusedPanelHostsLeaveItEmpty) {
  for (const char* host : {"bad host", "a/b", "p\xC3\xA4nel.example"}) {
    SCOPED_TRACE(host);
    std::string text = std::string("{\"morvaneMeta\": {\"panelHost\": \"") + host + "\"}}";
    EXPECT_EQ(ParseConfigMeta(text).panelHost, "");
    EXPECT_EQ(text, "{}");
  }
}

TEST(ParseConfigMeta, MetaKeysAreReadOnlyWhenMetaIsPresent) {
  std::string text = "{\"x\": {\"panelHost\": \"p.example\", \"directDomains\": [\"d.example\"]}}";
  ConfigMeta m = ParseConfigMeta(text);
  EXPECT_EQ(m.panelHost, "");
  EXPECT_TRUE(m.directDomains.empty());
}

TEST(EraseJsonMember, ErasesFromAnyPlace) {
  struct Case {
    std::string in, key, out;
  } cases[] = {
      {"{\"k\": [1, 2] ,\n \"b\": 1}", "\"k\"", "{\n \"b\": 1}"},
      {"{\"a\": 1, \"k\": {\"x\": [\"]\"]}, \"b\": 1}", "\"k\"", "{\"a\": 1, \"b\": 1}"},
      {"{\"a\": 1, \"k\": []}", "\"k\"", "{\"a\": 1}"},
      {"{\"k\": []}", "\"k\"", "{}"},
      {"{\"k\" : 5, \"b\": [1]}", "\"k\"", "{\"k\" : 5, \"b\": [1]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string t = c.in;
    morvane::EraseJsonMember(t, t.find(c.key));
    EXPECT_EQ(t, c.out);
  }
}

TEST(ExtractHost, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Server1:443/path", "Server1"},
      {"HTTP://1.2.3.4:80", "1.2.3.4"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"host:abc", "host:abc"},
      {"host:", "host:"},
      {":443", ":443"},
      {" \thost\t ", "host"},
      {"/x", ""},
      {"https://", ""},
      {"engage.cloudflareclient.com:2408", "engage.cloudflareclient.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(morvane::ExtractHost(c.first), c.second) << c.first;
}

TEST(IsSafeHostName, Table) {
  EXPECT_TRUE(morvane::IsSafeHostName("vpn-1.example_x:443"));
  EXPECT_TRUE(morvane::IsSafeHostName("*.example"));
  EXPECT_TRUE(morvane::IsSafeHostName(std::string(253, 'a')));
  EXPECT_FALSE(morvane::IsSafeHostName(std::string(254, 'a')));
  EXPECT_FALSE(morvane::IsSafeHostName(""));
  for (const char* bad : {"a b", "a/b", "a\\b", "a\"b", "\xC3\xA9"}) {
    EXPECT_FALSE(morvane::IsSafeHostName(bad)) << bad;
  }
}

TEST(ExtractServerAddress, SkipsLoopbackCandidates) {
  const std::string config =
      "{\"outbounds\": [{\"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"LOCALHOST\"}]}},"
      " {\"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"203.0.113.7\"}]}}]}";
  mt::CerrCapture err;
  EXPECT_EQ(morvane::ExtractServerAddress(config), "203.0.113.7");
  EXPECT_EQ(err.text(),
            "VPN Service: Skipping non-server address candidate: LOCALHOST\n"
            "VPN Service: Extracted server address: 203.0.113.7\n");
}

TEST(ExtractServerAddress, NothingFoundNeverEchoesTheConfiguration) {
  const std::string config =
      "{\"outbounds\": [{\"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"0.0.0.0\","
      " \"users\": [{\"id\": \"s3cr3t-uuid\"}]}]}}]}";
  mt::CerrCapture err;
  EXPECT_EQ(morvane::ExtractServerAddress(config), "");
  const std::string out = err.text();
  // Pattern 1 (protocol), 2 (vnext) and 4 (outbounds) reach the address.
  EXPECT_EQ(mt::CountOf(out, "VPN Service: Skipping non-server address candidate: 0.0.0.0\n"), 3u);
  EXPECT_NE(out.find("VPN Service: Could not extract server address."), std::string::npos);
  EXPECT_NE(out.find(std::to_string(config.size())), std::string::npos);
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
}

TEST(ExtractServerAddress, EachProtocolOfTheFixtures) {
  const std::pair<const char*, const char*> cases[] = {
      {"vless_reality.json", "203.0.113.10"},   {"vmess_ws_tls.json", "cdn.example.net"},
      {"trojan.json", "trojan.example.com"},    {"shadowsocks.json", "198.51.100.20"},
      {"hysteria2.json", "hy2.example.net"},    {"wireguard.json", "engage.cloudflareclient.com"},
  };
  for (const auto& c : cases) {
    mt::CerrCapture err;
    EXPECT_EQ(morvane::ExtractServerAddress(mt::ReadFixture(c.first)), c.second) << c.first;
  }
}

TEST(ExtractServerAddress, WindowsBoundTheSearch) {
  // The address 1001 bytes after the protocol is out of pattern 1's reach,
  // but pattern 4 still sees it within 2000 bytes of "outbounds".
  std::string far = "{\"outbounds\": [{\"protocol\": \"vless\"," + std::string(1001, ' ') +
                    "\"address\": \"far.example\"}]}";
  mt::CerrCapture err;
  EXPECT_EQ(morvane::ExtractServerAddress(far), "far.example");
  std::string tooFar = "{\"outbounds\": [{\"protocol\": \"vless\"," + std::string(2100, ' ') +
                       "\"address\": \"far.example\"}]}";
  EXPECT_EQ(morvane::ExtractServerAddress(tooFar), "");
}
