// A proxy-mode session through the tunnel service: it serves SOCKS to the
// user and counts the traffic, runs every Xray restricted in a job of its
// own, never changes the per-connection proxy settings of the account the
// service runs under (under Wine that account's settings are the test
// user's own, so a change would show here), and a session whose Xray died
// is reported ended.
#include <gtest/gtest.h>

#include <windows.h>
#include <wininet.h>

#include "engine/config/ports.h"
#include "engine/http/socks_http.h"
#include "engine/proxy/system_proxy.h"
#include "tests/service_live/live_fixture.h"

namespace live {
namespace {

using namespace std::chrono_literals;

std::string ProxySessionConfig(uint16_t socksPort) {
  return "{\n  \"log\": {\"loglevel\": \"warning\"},\n  \"inbounds\": [{\"tag\": \"in_proxy\", "
         "\"protocol\": \"socks\", \"port\": " +
         std::to_string(socksPort) +
         ", \"listen\": \"127.0.0.1\", \"settings\": {\"udp\": true}}],\n  \"outbounds\": [{\"tag\": "
         "\"direct\", \"protocol\": \"freedom\"}]\n}\n";
}

bool SameSettings(const morvane::ProxyConnectionOptions& a, const morvane::ProxyConnectionOptions& b) {
  // What WinINet under Wine reads back: the proxy flag and the server text.
  return (a.flags & PROXY_TYPE_PROXY) == (b.flags & PROXY_TYPE_PROXY) && a.server == b.server;
}

TEST_F(ServiceLiveTest, ProxySessionLeavesTheServiceAccountsProxySettingsAlone) {
  const morvane::ProxyOptionsStore& live = morvane::RealProxyOptionsStore();
  const morvane::ProxyConnectionOptions manual{PROXY_TYPE_PROXY, L"proxy.corp.example:3128", L""};
  ASSERT_TRUE(live.apply(manual));
  live.erase_record();
  morvane::ProxyConnectionOptions before;
  ASSERT_TRUE(live.query(&before));
  ASSERT_TRUE(SameSettings(before, manual));

  ASSERT_TRUE(service_->StartAndWaitRunning());
  const uint16_t port = morvane::FindFreeLoopbackPort();
  mt::WriteFileBytes(ConfigFile(), ProxySessionConfig(port));
  LingeringClient ui(Program(), L"start \"" + ConfigFile() + L"\" --proxy");
  ASSERT_EQ(ui.Result(), "OK");

  // Traffic through the session's SOCKS port shows in the totals once the
  // statistics run, which start right after the step that used to point the
  // account's proxy at Xray.
  morvane::http::HttpRequestOptions request;
  request.url = http_->Url("/through");
  request.socks_port = port;
  ASSERT_TRUE(WaitFor([&] { return morvane::http::SendHttpRequest(request).ok; }, 20s));
  std::string status;
  ASSERT_TRUE(WaitFor(
      [&] {
        status = RunClient(Program(), L"status").line;
        return status.rfind("OK running=1 ", 0) == 0 && status.find(" up=0 ") == std::string::npos;
      },
      20s))
      << status;

  // The session's Xray and the statistics queries ran restricted, each in its job.
  ExpectXrayStartsRestricted({"-config", "api"}, ui.pid(), "proxy session");
  // The configuration file it runs is the caller's to read, and only to read.
  ExpectTempFilesReadableByTheCaller("xray_config_", "proxy session");

  morvane::ProxyConnectionOptions during;
  ASSERT_TRUE(live.query(&during));
  EXPECT_TRUE(SameSettings(during, manual)) << mt::Narrow(during.server);
  std::string record;
  EXPECT_FALSE(live.read_record(&record)) << "the service recorded settings it must not change";

  // A session whose Xray dies says so: the next status reply reports it ended.
  ASSERT_GT(mt::TerminateProcessesUnder(Program() / "xray"), 0);
  EXPECT_TRUE(WaitFor([&] { return RunClient(Program(), L"status").line.rfind("OK running=0 ", 0) == 0; }, 10s))
      << RunClient(Program(), L"status").line;

  EXPECT_EQ(RunClient(Program(), L"stop").line, "OK");
  morvane::ProxyConnectionOptions after;
  ASSERT_TRUE(live.query(&after));
  EXPECT_TRUE(SameSettings(after, manual)) << mt::Narrow(after.server);
  ui.Kill();
  ASSERT_TRUE(service_->StopAndWait());
  live.apply(morvane::ProxyConnectionOptions{});  // direct again, for the tests after this one
}

}  // namespace
}  // namespace live
