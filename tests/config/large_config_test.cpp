// Configurations of megabytes, rewritten on a thread with a 1 MB stack:
// every search must run in constant stack, whatever the distances in the
// text. A failure here is a crash of the test process.
#include <windows.h>

#include <gtest/gtest.h>

#include "engine/config/config_meta.h"
#include "engine/config/ports.h"
#include "engine/config/proxy_config.h"
#include "engine/config/vpn_config.h"
#include "tests/config/config_test_util.h"
#include "tests/config/json_check.h"
#include "tests/config/large_config.h"

namespace mt = morvane::test;

namespace {

struct Job {
  std::string in;
  std::string vpn, proxy, delay;
  morvane::SocksPortDetection detected;
  uint16_t inbound = 0, proxyPort = 0, lenient = 0;
  std::string server;
  morvane::ConfigMeta meta;
  bool done = false;
  std::string error;
};

DWORD WINAPI RunJob(void* arg) {
  Job* job = static_cast<Job*>(arg);
  try {
    std::string text = job->in;
    job->meta = morvane::ParseConfigMeta(text);
    mt::LogLines log;
    mt::CerrCapture quiet;
    auto r = morvane::RewriteVpnXrayConfig(text, job->meta, log.sink());
    job->server = r.serverAddress;
    mt::FakePorts ports;
    ports.taken = {10808};
    job->vpn = morvane::RemapBusyPorts(r.config, ports.probe(), log.sink()).config;
    job->detected = morvane::DetectVpnSocksPort(job->vpn);
    job->inbound = morvane::FindSocksInboundPort(job->in);
    job->lenient = morvane::ExtractSocksPort(job->in);
    job->proxyPort = morvane::FindProxySocksPort(job->in);
    mt::FakePorts p2;
    job->proxy = morvane::PrepareProxyConfigText(job->in, false, p2.probe()).text;
    mt::FakePorts p3;
    job->delay = morvane::PrepareProxyConfigText(job->in, true, p3.probe()).text;
    job->done = true;
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown exception";
  }
  return 0;
}

void RunOnSmallStack(Job* job) {
  HANDLE h = CreateThread(nullptr, 1 << 20, RunJob, job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(h, nullptr);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
}

}  // namespace

TEST(LargeConfig, FourMegabytesOnAOneMegabyteStack) {
  Job job;
  job.in = mt::MakeLargeConfig(4u << 20);
  ASSERT_TRUE(mt::CheckJson(job.in).ok);
  RunOnSmallStack(&job);
  ASSERT_TRUE(job.done) << job.error;

  // The socks inbound's port lies a megabyte behind its tag.
  EXPECT_EQ(job.inbound, 10808);
  EXPECT_EQ(job.lenient, 10808);
  EXPECT_EQ(job.proxyPort, 10808);
  EXPECT_EQ(job.detected.port, 20001);  // moved off the busy 10808
  EXPECT_EQ(job.detected.pattern, 1);
  EXPECT_EQ(job.server, "203.0.113.10");
  EXPECT_EQ(job.meta.panelHost, "panel.example.org");
  EXPECT_EQ(job.meta.blockedApps.size(), 2u);

  for (const std::string* out : {&job.vpn, &job.proxy, &job.delay}) {
    auto check = mt::CheckJson(*out);
    EXPECT_TRUE(check.ok) << check.error << " at " << check.errorAt;
  }
  // The user's bytes stay: the long lists come through untouched.
  const size_t a = job.in.find("\"domainsExcluded\": [");
  const size_t b = job.in.find("]}", a);
  const std::string sniff = job.in.substr(a, b - a);
  const size_t ra = job.in.find("      {\n        \"type\": \"field\"");
  const std::string rules = job.in.substr(ra, job.in.find("    ]\n  },", ra) - ra);
  for (const std::string* out : {&job.vpn, &job.proxy, &job.delay}) {
    EXPECT_NE(out->find(sniff), std::string::npos);
    EXPECT_NE(out->find(rules), std::string::npos);
  }
  EXPECT_EQ(morvane::FindProxySocksPort(job.delay), 20001);
}
