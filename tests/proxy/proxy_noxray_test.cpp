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
  // ... and measured through it.
  std::filesystem::path record = mt::PrivateTempDir() / L"noxray_record.txt";
  EXPECT_NE(mt::ReadFileBytes(record).find("relayed pid="), std::string::npos);
  std::filesystem::remove(local, ec);
}

// A proxy start never searches again: with xray.exe missing when the object
// was made, a start of a valid configuration fails even once the file is
// there; only the delay test looks anew.
TEST(NoXray, StartDoesNotSearchAgain) {
  std::filesystem::path local = mt::ExeDir() / L"xray.exe";
  std::error_code ec;
  std::filesystem::remove(local, ec);
  ProxyService svc;
  mt::CopyFileTo(mt::FakesDir() / L"xray.exe", local);
  const std::string config =
      "{\"inbounds\": [{\"tag\": \"socks-in\", \"port\": 10807, \"protocol\": \"socks\"}]}";
  EXPECT_FALSE(svc.Start(config));
  EXPECT_TRUE(svc.XrayPath().empty());
  svc.Stop();
  std::filesystem::remove(local, ec);
}
