// A log file that a user commented out with "#" stays a comment on the
// service path, in both modes: the service's removals, the engine's
// rewriting and Xray (the double reads its file as the real core does and
// opens the log files it names) all read one text.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <sstream>

#include "engine/config/ports.h"
#include "tests/service_live/live_fixture.h"

namespace live {
namespace {

using namespace std::chrono_literals;

bool AcceptsConnections(uint16_t port) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bool ok = s != INVALID_SOCKET && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s != INVALID_SOCKET) closesocket(s);
  WSACleanup();
  return ok;
}

std::string JsonEscapedPath(const fs::path& p) {
  std::string out;
  for (char c : p.u8string()) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The user's configuration with the log file behind "#", where each mode's
// rewriting changes the text next to it: in the DNS servers list (VPN mode
// replaces the list) or at the end of the log object (proxy mode adds the
// API object there).
std::string Configuration(bool proxy, uint16_t port, const fs::path& logFile) {
  std::ostringstream c;
  c << "{\n  \"inbounds\": [{\"tag\": \"" << (proxy ? "in_proxy" : "socks-in") << "\", \"port\": " << port
    << ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\", \"settings\": {\"udp\": true}}],\n"
    << "  \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": "
       "[{\"address\": \"203.0.113.5\", \"port\": 443, \"users\": [{\"id\": "
       "\"6f1c0b7e-3a52-4c8e-9d11-2b7a0c9e5f31\", \"encryption\": \"none\"}]}]}},\n"
    << "    {\"tag\": \"direct\", \"protocol\": \"freedom\"}],\n";
  const std::string file = JsonEscapedPath(logFile);
  if (proxy) {
    // The comment at the end keeps the braces balanced for a reading that
    // knows no comments at all.
    c << "  \"log\": {\"loglevel\": \"warning\", # } }, \"log\": {\"access\": \"" << file << "\",\n"
      << "    \"dnsLog\": false}\n  # {\n}\n";
  } else {
    c << "  \"dns\": {\"servers\": [\"9.9.9.9\", # ]}, \"log\": {\"access\": \"" << file << "\"}}\n"
      << "    \"1.0.0.1\"]},\n"
      << "  \"morvaneMeta\": {\"panelHost\": \"panel.example.test\"}\n}\n";
  }
  return c.str();
}

TEST_F(ServiceLiveTest, ALogFileBehindAHashCommentNeverComesAlive) {
  ASSERT_TRUE(service_->StartAndWaitRunning());
  for (bool proxy : {false, true}) {
    const char* mode = proxy ? "proxy mode" : "VPN mode";
    SCOPED_TRACE(mode);
    const fs::path logFile = mt::ExeDir() / (proxy ? "hidden_proxy.log" : "hidden_vpn.log");
    std::error_code ec;
    fs::remove(logFile, ec);
    const uint16_t port = morvane::FindFreeLoopbackPort();
    ASSERT_NE(port, 0);
    mt::WriteFileBytes(ConfigFile(), Configuration(proxy, port, logFile));
    LingeringClient ui(Program(), L"start \"" + ConfigFile() + L"\"" + (proxy ? L" --proxy" : L""));
    ASSERT_EQ(ui.Result(), "OK");
    // Xray runs (its SOCKS inbound answers): it has opened every log file it read.
    EXPECT_TRUE(WaitFor([&] { return AcceptsConnections(port); }, 60s)) << "Xray never ran";
    if (!proxy) {
      EXPECT_TRUE(WaitTunnelReady()) << "the session never became ready";
    }
    EXPECT_FALSE(fs::exists(logFile)) << "Xray wrote the commented-out log file";
    EXPECT_EQ(RunClient(Program(), L"stop").line, "OK");
  }
  ASSERT_TRUE(service_->StopAndWait());
}

}  // namespace
}  // namespace live
