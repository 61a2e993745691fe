// The test world itself: Wine runs our binaries, the private temporary
// folder is in place, and the simulated state is shared through its file.
#include <gtest/gtest.h>

#include "engine/common/text.h"
#include "tests/fakes/netsim/sim_state.h"
#include "tests/support/test_support.h"

namespace mt = morvane::test;

TEST(TestWorld, PrivateTempFolderIsTheProcessTemp) {
  wchar_t buf[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, buf);
  std::filesystem::path got(buf);
  EXPECT_EQ(std::filesystem::weakly_canonical(got),
            std::filesystem::weakly_canonical(mt::PrivateTempDir()));
}

TEST(TestWorld, SimStateSectionsRoundTrip) {
  mt::ScopedTempDir dir("sim");
  netsim::SetStatePathForProcess((dir.path() / L"state.txt").wstring());
  ASSERT_TRUE(netsim::Update([](netsim::Sections& s) {
    s["routes"] = "0.0.0.0/0 via 192.168.1.1 if 7\n";
    s["wfp"] = "";
  }));
  netsim::Sections s = netsim::Read();
  EXPECT_EQ(s["routes"], "0.0.0.0/0 via 192.168.1.1 if 7\n");
  EXPECT_EQ(s.count("wfp"), 1u);
  netsim::SetStatePathForProcess(L"");
}

TEST(TestWorld, QuotedPathEscapes) {
  EXPECT_EQ(morvane::QuotedPath(L"C:\\a \"b\"\\x.exe"), "\"C:\\\\a \\\"b\\\"\\\\x.exe\"");
}

#include "engine/log/tunnel_log.h"

TEST(TestWorld, LogWatchSeesOwnLines) {
  mt::LogWatch watch;
  TunnelLog::Write("smoke: marker line");
  EXPECT_TRUE(watch.Contains("smoke: marker line"));
}
