// Delay tests through a real SOCKS path, and the core version.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <thread>

#include "engine/process/child_launch.h"
#include "engine/proxy/proxy_service.h"
#include "tests/fakes/http_server/loopback_http_server.h"
#include "tests/proxy/proxy_test_util.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;

namespace {

std::vector<ChildStartRecord> g_starts;
void RecordStart(const ChildStartRecord& r) { g_starts.push_back(r); }

class DelayTest : public ::testing::Test {
 protected:
  void SetUp() override { record_ = proxytest::InstallXrayDouble("delay_record.txt"); }

  std::vector<std::string> RunCalls() {
    std::vector<std::string> out;
    for (const auto& l : proxytest::RecordLines(record_, "call")) {
      if (l.find("args=-config\t") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::filesystem::path record_;
};

TEST_F(DelayTest, ConfigDelayGoesThroughItsOwnXrayAndCleansUp) {
  mt::LoopbackHttpServer server(204, 30);
  ProxyService svc;
  // The configured port is taken: the test's Xray gets a fresh one anyway.
  g_starts.clear();
  SetChildStartObserverForTesting(RecordStart);
  int result = svc.TestConfigDelay(proxytest::SocksConfig(10807), server.Url("/generate_204"));
  SetChildStartObserverForTesting(nullptr);
  EXPECT_GE(result, 30);
  // Its Xray was created inside a job of its own, as every child: a host
  // that dies during the test takes it along.
  ASSERT_EQ(g_starts.size(), 1u) << "the test's Xray was not started through the child launcher";
  EXPECT_EQ(g_starts[0].program, "xray.exe");
  EXPECT_EQ(g_starts[0].first_argument, "-config");
  EXPECT_TRUE(g_starts[0].suspended_into_job) << "not in its job when it was created";
  EXPECT_LT(result, 8000);

  auto calls = RunCalls();
  ASSERT_EQ(calls.size(), 1u);
  DWORD pid = proxytest::PidOf(calls[0]);
  EXPECT_TRUE(proxytest::ProcessEnded(pid));
  std::string exeDir = mt::Narrow(mt::ExeDir().wstring());
  EXPECT_NE(calls[0].find("asset=" + exeDir), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find("cwd=" + exeDir), std::string::npos) << calls[0];

  // The request passed through that Xray.
  auto relayed = proxytest::RecordLines(record_, "relayed");
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(proxytest::PidOf(relayed[0]), pid);
  EXPECT_NE(relayed[0].find("dest=127.0.0.1:" + std::to_string(server.port())), std::string::npos);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].user_agent, "Morvane/1.0");

  EXPECT_TRUE(proxytest::TempConfigFiles().empty());
}

TEST_F(DelayTest, ResultRules) {
  ProxyService svc;
  mt::LoopbackHttpServer notFound(404, 5);
  EXPECT_GT(svc.TestConfigDelay(proxytest::SocksConfig(10807), notFound.Url("/nope")), 0);

  // Nothing answers at the destination (the core answers the CONNECT with
  // success and then closes): no delay.
  uint16_t closed = proxytest::FreePort();
  EXPECT_EQ(svc.TestConfigDelay(proxytest::SocksConfig(10807),
                                "http://127.0.0.1:" + std::to_string(closed) + "/"),
            -1);

  // Unbalanced: no file, no Xray.
  size_t before = RunCalls().size();
  EXPECT_EQ(svc.TestConfigDelay("{\"inbounds\": [", notFound.Url("/")), -1);
  EXPECT_EQ(RunCalls().size(), before);
  EXPECT_TRUE(proxytest::TempConfigFiles().empty());

  // No session: no current delay.
  EXPECT_EQ(svc.TestCurrentDelay(notFound.Url("/")), -1);
}

TEST_F(DelayTest, ConcurrentTestsEachOwnTheirXray) {
  mt::LoopbackHttpServer server(204, 20);
  ProxyService svc;
  const int kTests = 3;
  std::vector<int> results(kTests, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTests; ++i) {
    threads.emplace_back([&, i] {
      results[static_cast<size_t>(i)] =
          svc.TestConfigDelay(proxytest::SocksConfig(10807), server.Url("/c"));
    });
  }
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_GE(r, 20);
  auto calls = RunCalls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kTests));
  // One start-up window at a time: each temporary Xray starts only after the
  // one before it had its 350 ms to bind its ports (the ports of the next
  // test are chosen after that), so that no two tests pick the same port.
  std::vector<unsigned long long> starts;
  for (const auto& c : calls) {
    size_t t = c.find(" t=");
    ASSERT_NE(t, std::string::npos) << c;
    starts.push_back(std::stoull(c.substr(t + 3)));
  }
  std::sort(starts.begin(), starts.end());
  for (size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i] - starts[i - 1], 300u) << "start-up windows overlapped";
  for (const auto& c : calls) EXPECT_TRUE(proxytest::ProcessEnded(proxytest::PidOf(c)));
  EXPECT_EQ(proxytest::RecordLines(record_, "relayed").size(), static_cast<size_t>(kTests));
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kTests));
  EXPECT_TRUE(proxytest::TempConfigFiles().empty());
}

TEST_F(DelayTest, CoreVersionWithoutSessionRunsXrayDirectly) {
  auto versionRuns = [this] {
    size_t n = 0;
    for (const auto& l : proxytest::RecordLines(record_, "call"))
      if (l.find("args=-version") != std::string::npos) ++n;
    return n;
  };
  ProxyService svc;
  EXPECT_EQ(svc.GetCoreVersion(), "1.8.24");
  auto calls = proxytest::RecordLines(record_, "call");
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.back().find("args=-version"), std::string::npos) << calls.back();
  // The same xray.exe answers from memory; once the file is replaced (a new
  // last-write time) it is asked again.
  size_t runs = versionRuns();
  EXPECT_EQ(svc.GetCoreVersion(), "1.8.24");
  EXPECT_EQ(versionRuns(), runs) << "the same xray.exe was run again";
  {
    HANDLE f = CreateFileW((mt::ExeDir() / L"xray.exe").wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    now.dwHighDateTime += 1;  // well after any time the copy had
    EXPECT_TRUE(SetFileTime(f, nullptr, nullptr, &now));
    CloseHandle(f);
  }
  EXPECT_EQ(svc.GetCoreVersion(), "1.8.24");
  EXPECT_EQ(versionRuns(), runs + 1) << "a replaced xray.exe was not asked";

  // A folder whose name the command interpreter would take apart.
  std::filesystem::path odd = mt::PrivateTempDir() / L"x&y^z%PATH%";
  std::filesystem::remove_all(odd);
  std::filesystem::create_directories(odd);
  mt::CopyFileTo(mt::ExeDir() / L"xray.exe", odd / L"xray.exe");
  auto r = morvane::RunXrayCommand(odd / L"xray.exe", "-version", 3000);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(morvane::ParseXrayVersionNumber(r.output), "1.8.24");
}

// A run that printed no version number is no answer to keep: the next call
// asks again. Without a session the bare number is asked for (and a run
// without one answers "Unknown"); in a proxy session the first line of
// "xray version" is, and a line without a number is passed on but not kept.
TEST_F(DelayTest, CoreVersionWithoutANumberIsAskedAgain) {
  auto versionRuns = [this] {
    size_t n = 0;
    for (const auto& l : proxytest::RecordLines(record_, "call"))
      if (l.find("args=version") != std::string::npos || l.find("args=-version") != std::string::npos) ++n;
    return n;
  };
  struct Row {
    const char* name;
    bool session;
    const char* without_number;
    const char* with_number;
  } rows[] = {
      {"without a session", false, "Unknown", "1.8.24"},
      {"in a proxy session", true, "Xray none (Xray, Penetrates Everything.) 4a3bd3e (go1.22.4 windows/amd64)",
       "Xray 1.8.24 (Xray, Penetrates Everything.) 4a3bd3e (go1.22.4 windows/amd64)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProxyService svc;
    if (row.session) {
      ASSERT_TRUE(svc.Start(proxytest::SocksConfig(proxytest::FreePort())));
      // The statistics thread starts once the API client is there.
      ASSERT_TRUE(proxytest::WaitUntil([&] {
        for (const auto& l : proxytest::RecordLines(record_, "call"))
          if (l.find("statsquery") != std::string::npos) return true;
        return false;
      }, 15000));
    }
    SetEnvironmentVariableW(L"MORVANE_FAKE_XRAY_MODE", L"version=none");
    EXPECT_EQ(svc.GetCoreVersion(), row.without_number);
    SetEnvironmentVariableW(L"MORVANE_FAKE_XRAY_MODE", nullptr);
    const size_t runs = versionRuns();
    EXPECT_EQ(svc.GetCoreVersion(), row.with_number);
    EXPECT_EQ(versionRuns(), runs + 1) << "xray.exe was not asked again";
    svc.Stop();
  }
}

}  // namespace
