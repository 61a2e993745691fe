// The one reading of an address literal, and what every caller makes of the
// same text: route and netsh values (net_commands), the statistics API's
// host, the service's listen check and the SOCKS client. Each row is asked
// of all of them, so no caller can drift from the rule on its own.
#include <gtest/gtest.h>

#include <string>

#include "engine/common/ip_address.h"
#include "engine/config/api_address.h"
#include "engine/http/socks_http.h"
#include "engine/net/net_commands.h"
#include "service/xray_unsafe_members.h"

namespace {

enum class Kind { kNone, kV4, kV6 };

struct Row {
  const char* text;
  Kind kind;
  const char* canonical;  // the printer's text of what parses
};

const Row kRows[] = {
    // Dotted IPv4: the one strict form, which is its own canonical text.
    {"1.2.3.4", Kind::kV4, "1.2.3.4"},
    {"255.255.255.255", Kind::kV4, "255.255.255.255"},
    {"0.0.0.0", Kind::kV4, "0.0.0.0"},
    {"10.0.85.1", Kind::kV4, "10.0.85.1"},
    {"100.64.0.9", Kind::kV4, "100.64.0.9"},
    // Every other spelling reads differently in route, inet_pton and the
    // resolver, so it is no address at all.
    {"1.2.3", Kind::kNone, ""},
    {"1.2.3.4.", Kind::kNone, ""},
    {"1..2.3", Kind::kNone, ""},
    {"256.1.1.1", Kind::kNone, ""},
    {"1.2.3.4.5", Kind::kNone, ""},
    {"", Kind::kNone, ""},
    {"1.2.3 .4", Kind::kNone, ""},
    {"1.2.3.4 ", Kind::kNone, ""},
    {" 1.2.3.4", Kind::kNone, ""},
    {"a.b.c.d", Kind::kNone, ""},
    {".1.2.3", Kind::kNone, ""},
    {"1.2.3.0256", Kind::kNone, ""},
    {"010.001.0.5", Kind::kNone, ""},
    {"01.2.3.4", Kind::kNone, ""},
    {"0.0.0.00", Kind::kNone, ""},
    {"00.0.0.0", Kind::kNone, ""},
    {"1.2.3.04", Kind::kNone, ""},
    {"+1.2.3.4", Kind::kNone, ""},
    {"1.-2.3.4", Kind::kNone, ""},
    {"1.2.3.+4", Kind::kNone, ""},
    {"0x7f.0.0.1", Kind::kNone, ""},
    {"127.1", Kind::kNone, ""},
    {"2130706433", Kind::kNone, ""},
    {"1.2.3.4\n", Kind::kNone, ""},
    {"1.2.3.4/32", Kind::kNone, ""},
    {"1.2.3.1000", Kind::kNone, ""},
    // IPv6, printed in the shortest form.
    {"2620:119:35::35", Kind::kV6, "2620:119:35::35"},
    {"2001:DB8:0:0:0:0:0:1", Kind::kV6, "2001:db8::1"},
    {"2001:0db8:0000:0000:0001:0000:0000:0001", Kind::kV6, "2001:db8::1:0:0:1"},  // the first of two equal runs
    {"2001:db8:0:0:1:0:0:0", Kind::kV6, "2001:db8:0:0:1::"},                      // the longer run
    {"2001:db8:0:1:1:1:1:1", Kind::kV6, "2001:db8:0:1:1:1:1:1"},                  // one zero group stays
    {"1:0:0:2:0:0:0:3", Kind::kV6, "1:0:0:2::3"},
    {"::", Kind::kV6, "::"},
    {"::1", Kind::kV6, "::1"},
    {"0000:0000:0000:0000:0000:0000:0000:0001", Kind::kV6, "::1"},
    {"1::", Kind::kV6, "1::"},
    {"fe80::", Kind::kV6, "fe80::"},
    {"1:2:3:4:5:6:7:8", Kind::kV6, "1:2:3:4:5:6:7:8"},
    {"1:2:3:4:5:6:7::", Kind::kV6, "1:2:3:4:5:6:7:0"},
    // A dotted IPv4 tail stands for the last two groups. net_commands, the
    // service and inet_pton took it; the API address did not.
    {"::ffff:192.0.2.1", Kind::kV6, "::ffff:c000:201"},
    {"::FFFF:127.0.0.1", Kind::kV6, "::ffff:7f00:1"},
    {"64:ff9b::192.0.2.33", Kind::kV6, "64:ff9b::c000:221"},
    {"::1.2.3.4", Kind::kV6, "::102:304"},
    {"1:2:3:4:5:6:1.2.3.4", Kind::kV6, "1:2:3:4:5:6:102:304"},
    {"1:2:3:4:5:6:7:1.2.3.4", Kind::kNone, ""},   // nine groups
    {"1::2:3:4:5:6:1.2.3.4", Kind::kNone, ""},    // "::" standing for no group
    {"::ffff:01.2.3.4", Kind::kNone, ""},         // the tail under the IPv4 rule (inet_pton took it)
    {"::ffff:1.2.3", Kind::kNone, ""},
    {"::1.2.3", Kind::kNone, ""},
    {"::1.2.3.4:5", Kind::kNone, ""},
    {"1.2.3.4::", Kind::kNone, ""},
    {"::a.2.3.4", Kind::kNone, ""},
    // Not IPv6.
    {"fe80::1%12", Kind::kNone, ""},
    {"fe80::1%eth0", Kind::kNone, ""},
    {"2001:db8::/64", Kind::kNone, ""},
    {"2001:db8:::1", Kind::kNone, ""},
    {"2001::db8::1", Kind::kNone, ""},
    {"1::2::3", Kind::kNone, ""},
    {":::", Kind::kNone, ""},
    {":1", Kind::kNone, ""},
    {"1:", Kind::kNone, ""},
    {"::1:", Kind::kNone, ""},
    {"1:2:3:4:5:6:7", Kind::kNone, ""},
    {"1:2:3:4:5:6:7:8:9", Kind::kNone, ""},
    {"1::2:3:4:5:6:7:8", Kind::kNone, ""},
    {"12345::1", Kind::kNone, ""},
    {"12345::", Kind::kNone, ""},
    {"g::1", Kind::kNone, ""},
    {" ::1", Kind::kNone, ""},
    {"::1 & calc", Kind::kNone, ""},
    // The service reads JSON strings: these are a dotted and an IPv6 text
    // once decoded, but for one code point outside ASCII whose low byte is
    // a '1'. No caller takes them.
    {"\\u0131.2.3.4", Kind::kNone, ""},
    {"::\\u0131", Kind::kNone, ""},
};

template <size_t N>
std::string Bytes(const uint8_t (&b)[N]) {
  return std::string(reinterpret_cast<const char*>(b), N);
}

TEST(IpAddress, OneRuleAndOnePrinter) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.text);
    uint8_t v4[4];
    uint8_t v6[16];
    ASSERT_EQ(morvane::ParseIpv4Address(r.text, v4), r.kind == Kind::kV4);
    ASSERT_EQ(morvane::ParseIpv6Address(r.text, v6), r.kind == Kind::kV6);
    EXPECT_EQ(morvane::IsIpv4Address(r.text), r.kind == Kind::kV4);
    EXPECT_EQ(morvane::IsIpv6Address(r.text), r.kind == Kind::kV6);
    if (r.kind == Kind::kV4) {
      EXPECT_EQ(morvane::FormatIpv4Address(v4), r.canonical);
    } else if (r.kind == Kind::kV6) {
      const std::string printed = morvane::FormatIpv6Address(v6);
      EXPECT_EQ(printed, r.canonical);
      // The printed text reads back as the same address.
      uint8_t again[16];
      ASSERT_TRUE(morvane::ParseIpv6Address(printed, again));
      EXPECT_EQ(Bytes(again), Bytes(v6));
    }
  }
}

// Route and netsh values: only the canonical text goes onto a command line.
TEST(IpAddress, NetCommandsReadTheRule) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(IsDottedIPv4(r.text), r.kind == Kind::kV4);
    EXPECT_EQ(CanonicalIPv6(r.text), r.kind == Kind::kV6 ? r.canonical : "");
    EXPECT_EQ(IsCanonicalIPv6(r.text), r.kind == Kind::kV6 && std::string(r.text) == r.canonical);
  }
}

// The statistics API's host: the address parsed and printed anew.
TEST(IpAddress, ApiHostReadsTheRule) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.text);
    std::optional<morvane::ApiEndpoint> e = morvane::ParseApiHost(r.text, 1);
    ASSERT_EQ(e.has_value(), r.kind != Kind::kNone);
    if (!e) continue;
    EXPECT_EQ(e->v6, r.kind == Kind::kV6);
    EXPECT_EQ(morvane::FormatApiEndpoint(*e),
              r.kind == Kind::kV6 ? "[" + std::string(r.canonical) + "]:1" : std::string(r.canonical) + ":1");
  }
}

// The service's listen check takes an address as it is (or "localhost", or
// an IPv6 one in brackets, which its own test covers).
TEST(IpAddress, ServiceListenCheckReadsTheRule) {
  for (const Row& r : kRows) EXPECT_EQ(IsAllowedListenAddress(r.text), r.kind != Kind::kNone) << r.text;
}

// The SOCKS client: an address goes into the request as its bytes, anything
// else as a name; a bracketed URL host must be an IPv6 address.
TEST(IpAddress, SocksClientReadsTheRule) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.text);
    uint8_t v4[4];
    uint8_t v6[16];
    const std::string asV6 = morvane::http::BuildSocks5Connect(r.text, true, 80);
    if (r.kind == Kind::kV6) {
      ASSERT_TRUE(morvane::ParseIpv6Address(r.text, v6));
      ASSERT_EQ(asV6.size(), 4u + 16u + 2u);
      EXPECT_EQ(asV6[3], '\x04');
      EXPECT_EQ(asV6.substr(4, 16), Bytes(v6));
    } else {
      EXPECT_TRUE(asV6.empty());
    }
    const std::string asHost = morvane::http::BuildSocks5Connect(r.text, false, 80);
    if (r.kind == Kind::kV4) {
      ASSERT_TRUE(morvane::ParseIpv4Address(r.text, v4));
      ASSERT_EQ(asHost.size(), 4u + 4u + 2u);
      EXPECT_EQ(asHost[3], '\x01');
      EXPECT_EQ(asHost.substr(4, 4), Bytes(v4));
    } else if (!asHost.empty()) {
      EXPECT_EQ(asHost[3], '\x03');  // a name, for the proxy to resolve
    }
    morvane::http::HttpUrl u;
    const bool parsed = morvane::http::ParseHttpUrl("http://[" + std::string(r.text) + "]/", &u);
    EXPECT_EQ(parsed, r.kind == Kind::kV6);
    if (parsed) {
      EXPECT_TRUE(u.host_is_ipv6);
      EXPECT_EQ(u.host, r.text);
    }
  }
}

}  // namespace
