#include <gtest/gtest.h>

#include "engine/log/tunnel_log.h"
#include "tests/support/test_support.h"

using namespace morvane::test;

namespace {
const wchar_t kSupport[] = L"C:\\ProgramData\\Morvane\\SUPPORT.txt";

const char kExpectedSupport[] =
    "Morvane Windows support logs\r\n"
    "============================\r\n"
    "\r\n"
    "If Morvane has a problem (connect fail, disconnect, DNS, update),\r\n"
    "send these files from the logs folder to support:\r\n"
    "\r\n"
    "  1) logs\\tunnel.log      (current session / recent events)\r\n"
    "  2) logs\\tunnel.log.old  (previous rotated log, if present)\r\n"
    "\r\n"
    "Folder:\r\n"
    "  C:\\ProgramData\\Morvane\\logs\r\n"
    "\r\n"
    "In the app: Settings \xE2\x86\x92 Logs (opens the logs folder).\r\n"
    "Do not send VPN account passwords or full server configs.\r\n"
    "Also disconnect other VPNs before testing Morvane.\r\n";
}  // namespace

TEST(TunnelLogSession, BannerAndSupportTextWrittenOnce) {
  DeleteFileW(kSupport);
  LogWatch watch;
  std::string role = "role_probe_" + std::to_string(GetCurrentProcessId());
  TunnelLog::StartSession(role);

  EXPECT_EQ(ReadFileBytes(kSupport), kExpectedSupport);
  EXPECT_EQ(SplitLines(ReadFileBytes(kSupport)).size(), 15u);

  std::string banner = "=== session banner role=" + role + " os=" + GetWindowsVersionString() +
                       " pid=" + std::to_string(GetCurrentProcessId()) + " ===";
  std::vector<std::string> mine = watch.Matching({banner, "Support: if something fails"});
  ASSERT_GE(mine.size(), 2u);
  EXPECT_EQ(mine[0], banner);
  EXPECT_TRUE(watch.Contains(
      "Support: if something fails, send C:\\ProgramData\\Morvane\\logs\\tunnel.log to Morvane "
      "support (see C:\\ProgramData\\Morvane\\SUPPORT.txt)"));

  // An existing SUPPORT.txt, whatever it holds, is left alone.
  WriteFileBytes(kSupport, "edited by someone");
  TunnelLog::StartSession(role);
  EXPECT_EQ(ReadFileBytes(kSupport), "edited by someone");

  // Deleted: the next session writes it again.
  DeleteFileW(kSupport);
  TunnelLog::StartSession(role);
  EXPECT_EQ(ReadFileBytes(kSupport), kExpectedSupport);
}
