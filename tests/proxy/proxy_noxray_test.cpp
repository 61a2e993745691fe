// Proxy mode on a machine without xray.exe, and the delay test finding it later.
#include <gtest/gtest.h>

#include "engine/proxy/proxy_service.h"
#include "tests/fakes/http_server/loopback_http_server.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;

TEST(NoXray, UnknownVersionRefusedStartAndLateDiscovery) {
  std::filesystem::path local = mt::ExeDir() / L"xray.exe";
  std::error_code ec;
  std::filesystem::remove(local, ec);
  ProxyService svc;
  EXPECT_EQ(svc.GetCoreVersion(), "Unknown");
  EXPECT_FALSE(svc.Start("{\"inbounds\": []}"));
  mt::LoopbackHttpServer server(204, 5);
  const std::string config =
      "{\"inbounds\": [{\"tag\": \"socks-in\", \"port\": 10807, \"protocol\": \"socks\"}]}";
  EXPECT_EQ(svc.TestConfigDelay(config, server.Url("/")), -1);

  // Added later: the next delay test finds it and keeps the path.
  mt::CopyFileTo(mt::FakesDir() / L"xray.exe", local);
  SetEnvironmentVariableW(L"MORVANE_FAKE_XRAY_RECORD",
                          (mt::PrivateTempDir() / L"noxray_record.txt").c_str());
  EXPECT_GT(svc.TestConfigDelay(config, server.Url("/")), 0);
  EXPECT_EQ(svc.XrayPath(), local);
  EXPECT_FALSE(svc.Start("{\"inbounds\": [}"));
  std::filesystem::remove(local, ec);
}
