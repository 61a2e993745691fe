// The HTTP request through a local SOCKS port really passes through the SOCKS
// server: the xray double counts every connection it relays.
#include <gtest/gtest.h>

#include "engine/http/socks_http.h"
#include "tests/fakes/http_server/loopback_http_server.h"
#include "tests/proxy/proxy_test_util.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;
using morvane::http::HttpRequestOptions;
using morvane::http::SendHttpRequest;

namespace {

// The double running "-config F" until the end of the test.
class RunningXray {
 public:
  explicit RunningXray(const std::string& config) {
    path_ = mt::PrivateTempDir() / L"socks_http_config.json";
    mt::WriteFileBytes(path_, config);
    std::wstring cmd = L"\"" + (mt::ExeDir() / L"xray.exe").wstring() + L"\" run -config \"" +
                       path_.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    // It runs until it is killed: in this process's job, so that it ends with it.
    started_ = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                              nullptr, &si, &pi_) != FALSE;
    if (started_) {
      mt::EndWithThisProcess(pi_.hProcess);
      ResumeThread(pi_.hThread);
    }
  }
  ~RunningXray() {
    if (started_) {
      TerminateProcess(pi_.hProcess, 0);
      WaitForSingleObject(pi_.hProcess, 3000);
      CloseHandle(pi_.hProcess);
      CloseHandle(pi_.hThread);
    }
  }
  bool started() const { return started_; }

 private:
  std::filesystem::path path_;
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

class SocksHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = proxytest::InstallXrayDouble("socks_http_record.txt");
    port_ = proxytest::FreePort();
    xray_ = std::make_unique<RunningXray>(proxytest::SocksConfig(port_));
    ASSERT_TRUE(xray_->started());
    ASSERT_TRUE(proxytest::WaitUntil(
        [&] {
          HttpRequestOptions o;
          // Refused by the destination: once the SOCKS port answers, the
          // core says yes and closes, which reads as no response.
          o.url = "http://127.0.0.1:1/";
          o.socks_port = port_;
          o.timeout_ms = 500;
          return SendHttpRequest(o).error == "no response";
        },
        10000));
  }
  size_t Relayed() { return proxytest::RecordLines(record_, "relayed").size(); }

  std::filesystem::path record_;
  uint16_t port_ = 0;
  std::unique_ptr<RunningXray> xray_;
};

TEST_F(SocksHttp, HeadGoesThroughTheSocksPort) {
  mt::LoopbackHttpServer server(204);
  ASSERT_TRUE(server.ok());
  size_t before = Relayed();
  HttpRequestOptions o;
  o.url = server.Url("/generate_204");
  o.socks_port = port_;
  auto r = SendHttpRequest(o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 204);
  EXPECT_GT(r.elapsed_us, 0);
  EXPECT_EQ(Relayed(), before + 1);
  auto lines = proxytest::RecordLines(record_, "relayed");
  EXPECT_NE(lines.back().find("dest=127.0.0.1:" + std::to_string(server.port())), std::string::npos);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].path, "/generate_204");
  EXPECT_EQ(seen[0].user_agent, "Morvane/1.0");
}

TEST_F(SocksHttp, AnyStatusCountsAndNamesAreResolvedByTheProxy) {
  mt::LoopbackHttpServer server(404, 0, "not here");
  HttpRequestOptions o;
  o.method = "GET";
  o.url = "http://localhost:" + std::to_string(server.port()) + "/missing";
  o.socks_port = port_;
  size_t before = Relayed();
  auto r = SendHttpRequest(o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Relayed(), before + 1);
  EXPECT_NE(proxytest::RecordLines(record_, "relayed").back().find("dest=localhost:"),
            std::string::npos);
}

TEST_F(SocksHttp, DirectRequestBypassesTheProxy) {
  mt::LoopbackHttpServer server(200);
  size_t before = Relayed();
  HttpRequestOptions o;
  o.url = server.Url("/");
  o.socks_port = 0;
  auto r = SendHttpRequest(o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Relayed(), before);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(SocksHttp, FailuresAreFailures) {
  mt::LoopbackHttpServer server(200);
  HttpRequestOptions o;
  o.socks_port = port_;
  o.timeout_ms = 2000;

  // The proxy refuses the destination (the double relays loopback only).
  o.url = "http://192.0.2.1/";
  auto r = SendHttpRequest(o);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("socks connect refused"), std::string::npos) << r.error;

  // A loopback destination that refuses: the core's success reply comes
  // first, then the end of the stream, and that is no answer.
  o.url = "http://127.0.0.1:" + std::to_string(proxytest::FreePort()) + "/";
  r = SendHttpRequest(o);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "no response");

  // Nothing listens on the SOCKS port.
  o.url = server.Url("/");
  o.socks_port = proxytest::FreePort();
  EXPECT_FALSE(SendHttpRequest(o).ok);

  // https against a plain HTTP server: the TLS handshake fails, no answer counts.
  o.socks_port = port_;
  o.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  r = SendHttpRequest(o);
  EXPECT_FALSE(r.ok);

  // A URL that cannot travel in a request.
  o.url = "http://127.0.0.1/a b";
  EXPECT_FALSE(SendHttpRequest(o).ok);
}

}  // namespace
