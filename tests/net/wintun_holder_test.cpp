// The persistent adapter holder with the wintun.dll double, the device purge
// and the profile renames against the simulated machine.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/net/wintun_holder.h"
#include "tests/fakes/netsim/api/sim_session.h"
#include "tests/fakes/netsim/default_machine.h"
#include "tests/support/test_support.h"

namespace {

using morvane::test::ExeDir;
using morvane::test::FakesDir;
using morvane::test::LogWatch;
using morvane::test::ScopedTempDir;
namespace fs = std::filesystem;

// Each row gives an adapter's name, description and device instance id, and whether
// IsOrphanAdapter must call it an orphan; null or empty ids and ids in either letter case are
// covered.
TEST(WintunRules, OrphanTest) {
  const wchar_t* any = L"Wintun Userspace Tunnel";
  struct Case { const wchar_t* name; const wchar_t* desc; const wchar_t* id; bool orphan; } cases[] = {
      {L"Morvane 2", any, L"SWD\\WINTUN\\{11111111-2222-3333-4444-555555555555}", true},
      {L"Morvane 2", any, L"SWD\\Wintun\\ExpressVPN-{1}", false},
      {L"Morvane 2", any, L"", true},
      {L"Morvane 10", any, nullptr, true},
      {L"Morvane", any, L"ROOT\\NET\\0003", false},
      {L"Morvane", any, L"swd\\wintun\\{11111111-2222-3333-4444-555555555555}", true},
      {L"Local Area Connection", L"tun2socks tunnel", L"SWD\\Wintun\\{1}", true},
      {L"tun2socks", any, L"ROOT\\NET\\0001", false},
      {L"Morvane 2", any, L"SWD\\Wintun\\{5e2b8d14-7c3a-4e01-9a11-6f4d2c8b1a93}", false},
      {L"Ethernet", any, L"SWD\\Wintun\\{1}", false},
      {nullptr, nullptr, nullptr, false}};
  // The name and id go into the failure message so a failing row can be identified, with "-"
  // standing for a null.
  for (const auto& c : cases)
    EXPECT_EQ(WintunHolder::IsOrphanAdapter(c.name, c.desc, c.id), c.orphan)
        << (c.name ? c.name : L"-") << " / " << (c.id ? c.id : L"-");
}

TEST(WintunRules, RenameRuleAndLookupOrder) {
  // Only "Morvane" alone or followed by one space and digits qualifies; the match is case
  // sensitive, and a trailing space or extra letter fails it.
  for (const wchar_t* yes : {L"Morvane", L"Morvane 3"}) EXPECT_TRUE(ShouldRenameProfile(yes));
  for (const wchar_t* no : {L"Morvane Network", L"morvane", L"MORVANE 3", L"Morvane 2a", L"Morvane ", L"Network"})
    EXPECT_FALSE(ShouldRenameProfile(no));
  // The candidates are, in order, the xray subfolder, the folder itself and
  // data\flutter_assets\xray.
  auto c = WintunDllCandidates("C:\\app");
  std::vector<fs::path> expected = {"C:\\app\\xray\\wintun.dll", "C:\\app\\wintun.dll",
                                    "C:\\app\\data\\flutter_assets\\xray\\wintun.dll"};
  EXPECT_EQ(c, expected);
  // An empty base or a relative one gives no candidates at all.
  EXPECT_TRUE(WintunDllCandidates("").empty());
  EXPECT_TRUE(WintunDllCandidates("app").empty()) << "only a full path";
}

// Tests run from a working folder inside the temp folder, so DLL copies planted there would be
// found if the current folder were searched.
class HolderTest : public ::testing::Test {
 protected:
  ScopedTempDir dir_{"holder"};
  netsim::SimSession sim_{dir_.path(), FakesDir()};
  // Captured when the fixture is built, before SetUp changes the current folder, so TearDown can
  // go back to it.
  fs::path old_cwd_ = fs::current_path();
  fs::path cwd_ = dir_.path() / "app" / "run";

  void SetUp() override {
    fs::create_directories(cwd_);
    fs::current_path(cwd_);
  }
  void TearDown() override {
    EXPECT_EQ(sim_.UnknownCommandReport(), "");
    fs::current_path(old_cwd_);
    std::error_code ec;
    // The error_code overloads keep TearDown from throwing when a test never created these
    // entries; the cleanup stops DLL copies in ExeDir from leaking into later tests.
    for (const char* sub : {"xray", "data"}) fs::remove_all(ExeDir() / sub, ec);
    fs::remove(ExeDir() / "wintun.dll", ec);
  }
  void PlaceDll(const fs::path& at) {
    fs::create_directories(at.parent_path());
    // Overwriting is allowed because tests may place a copy at a path that already holds one.
    fs::copy_file(FakesDir() / "wintun.dll", at, fs::copy_options::overwrite_existing);
  }
};

// Copies in the current folder (where anyone may have put one) are never
// found; of the program's folders the first hit wins.
TEST_F(HolderTest, OnlyTheProgramFoldersAreSearchedFirstHitWins) {
  // None of these three paths is one of the program's own folders.
  for (const fs::path& planted : {cwd_ / "xray" / "wintun.dll", cwd_ / "wintun.dll",
                                  cwd_.parent_path() / "xray" / "wintun.dll"})
    PlaceDll(planted);
  {
    LogWatch log;
    WintunHolder holder;
    // An empty path means nothing was found, so LoadWintun fails and logs it.
    EXPECT_EQ(holder.FindWintunDll(), fs::path());
    EXPECT_FALSE(holder.LoadWintun());
    EXPECT_TRUE(log.Contains("WintunHolder: wintun.dll not found"));
  }
  std::vector<fs::path> places = WintunDllCandidates(ExeDir());
  ASSERT_EQ(places.size(), 3u);
  // Placing copies from last to first means each new copy sits at a higher-priority place than all
  // earlier ones, so finding it proves an earlier candidate beats any later one.
  for (auto it = places.rbegin(); it != places.rend(); ++it) {
    PlaceDll(*it);  // from the last candidate to the first: each new one takes precedence
    WintunHolder holder;
    EXPECT_EQ(holder.FindWintunDll(), *it);
  }
  // All three copies now exist, and loading takes the first candidate, the xray subfolder.
  LogWatch log;
  WintunHolder holder;
  EXPECT_TRUE(holder.LoadWintun());
  EXPECT_TRUE(log.Contains("WintunHolder: loaded " + (ExeDir() / "xray" / "wintun.dll").string()));
}

// The adapter lives as long as the holder's handle, as Wintun keeps it: every
// session of the process finds it, and it goes when the process lets go of it.
TEST_F(HolderTest, CreatesOnceKeepsTheAdapterForTheProcessAndNeverDeletes) {
  PlaceDll(ExeDir() / "xray" / "wintun.dll");
  LogWatch log;
  {
    WintunHolder holder;
    // The second call succeeds without creating again, so the ready message is logged only once.
    EXPECT_TRUE(holder.EnsureAdapter());
    EXPECT_TRUE(holder.EnsureAdapter());
    auto m = sim_.Load();
    const auto* a = m.FindByName("Morvane");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->guid, netsim::kMorvaneAdapterGuid);
    EXPECT_EQ(a->description, "Morvane WinTUN");
    EXPECT_EQ(log.Matching({"persistent Morvane adapter ready"}).size(), 1u) << "the second call logs nothing";
    {
      // A second holder only opens the existing adapter.
      WintunHolder second;  // another user of the machine: opens what is there
      EXPECT_TRUE(second.EnsureAdapter());
    }
    EXPECT_NE(sim_.Load().FindByName("Morvane"), nullptr) << "an opened handle's close leaves the adapter";
  }
  // The adapter was removed when the creating holder was destroyed.
  EXPECT_EQ(sim_.Load().FindByName("Morvane"), nullptr) << "the creator's handle took the adapter with it";
  std::vector<std::string> wintun;
  for (const auto& c : sim_.Commands())
    if (c.rfind("wintun ", 0) == 0) wintun.push_back(c.substr(0, c.find(' ', 7)));
  // The first holder's open fails and it creates; the second opens; then the second closes, and
  // the first closes last.
  EXPECT_EQ(wintun, (std::vector<std::string>{"wintun WintunOpenAdapter", "wintun WintunCreateAdapter",
                                              "wintun WintunOpenAdapter", "wintun WintunCloseAdapter",
                                              "wintun WintunCloseAdapter"}));
  // The second holder's successful open also logs ready, giving two in all.
  EXPECT_EQ(log.Matching({"persistent Morvane adapter ready"}).size(), 2u);
}

// An adapter goes with the process that created it: at its normal end, and
// for a killed one as soon as the next process asks for adapters.
TEST_F(HolderTest, AnAdapterGoesWithTheProcessThatCreatedIt) {
  const fs::path folder = dir_.path() / "t2s";
  fs::create_directories(folder);
  for (const char* f : {"tun2socks.exe", "wintun.dll"}) fs::copy_file(FakesDir() / f, folder / f);
  // The tun2socks double is run with its own wintun.dll and asked for an adapter named "Morvane
  // 7".
  const std::wstring cmd = L"\"" + (folder / "tun2socks.exe").wstring() + L"\" -device \"tun://Morvane 7\"";

  // This script makes the double end normally, and the record file shows its session came up
  // first.
  morvane::test::WriteFileBytes(folder / "tun2socks.script", "exit 0\n");
  auto r = morvane::test::RunProcess(cmd, 30000);
  ASSERT_TRUE(r.started);
  EXPECT_NE(morvane::test::ReadFileBytes(folder / "tun2socks.record").find("wintun session up"), std::string::npos);
  EXPECT_EQ(sim_.Load().FindByName("Morvane 7"), nullptr) << "gone with its creator's end";

  // With the script and the old record gone, the run below stays up until killed, and only its own
  // record is checked.
  fs::remove(folder / "tun2socks.script");
  fs::remove(folder / "tun2socks.record");
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  std::wstring line = cmd;
  // CreateProcessW may write into the command line, so it gets a writable copy.
  ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  bool up = false;
  // Polls up to 300 times with 50 ms sleeps, about 15 seconds, for the record to report the
  // session.
  for (int i = 0; i < 300 && !up; ++i) {
    std::error_code ec;
    up = fs::exists(folder / "tun2socks.record", ec) &&
         morvane::test::ReadFileBytes(folder / "tun2socks.record").find("wintun session up") != std::string::npos;
    if (!up) Sleep(50);
  }
  EXPECT_TRUE(up);
  EXPECT_NE(sim_.Load().FindByName("Morvane 7"), nullptr);
  // Killed with exit code 9, so the process gets no chance to remove the adapter itself.
  TerminateProcess(pi.hProcess, 9);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  PlaceDll(ExeDir() / "xray" / "wintun.dll");
  {
    WintunHolder holder;
    // The next request for adapters is what notices the killed creator and removes its adapter.
    EXPECT_TRUE(holder.EnsureAdapter());
  }
  EXPECT_EQ(sim_.Load().FindByName("Morvane 7"), nullptr) << "gone once its killed creator was noticed";
}

TEST_F(HolderTest, FailuresAreLoggedAndRetried) {
  LogWatch log;
  WintunHolder holder;
  // With no DLL the call fails and logs it, and nothing is cached: the same holder retries on each
  // later call.
  EXPECT_FALSE(holder.EnsureAdapter());
  EXPECT_TRUE(log.Contains("WintunHolder: wintun.dll not found"));
  PlaceDll(ExeDir() / "wintun.dll");
  // This setting makes the simulated create fail with error 5, which is logged.
  sim_.Update([](netsim::Machine& m) { m.settings["wintun_create_error"] = "5"; });
  EXPECT_FALSE(holder.EnsureAdapter());
  EXPECT_TRUE(log.Contains("WintunHolder: could not create/open Morvane adapter: 5"));
  // Removing the setting lets the very same holder succeed on its next call.
  sim_.Update([](netsim::Machine& m) { m.settings.erase("wintun_create_error"); });
  EXPECT_TRUE(holder.EnsureAdapter());
}

TEST_F(HolderTest, PurgeRemovesOnlyOrphans) {
  LogWatch log;
  WintunHolder holder;
  // The untouched machine has no orphans, and no "purged" summary is logged for zero.
  EXPECT_EQ(holder.PurgeOrphanAdapters(), 0);
  EXPECT_FALSE(log.Contains("WintunHolder: purged"));

  std::string keptGuidId = std::string("SWD\\Wintun\\") + netsim::kMorvaneAdapterGuid;
  sim_.Update([&](netsim::Machine& m) {
    // Of these four, only the default-id adapter and the brace-GUID one in upper case are orphans;
    // the non-GUID id and the system adapter's own GUID are kept.
    netsim::AddOrphanAdapter(m, "Morvane 2");
    netsim::AddOrphanAdapter(m, "Morvane 3", "SWD\\WINTUN\\{ABCDEF01-0000-0000-0000-000000000003}");
    netsim::AddOrphanAdapter(m, "Morvane 4", "SWD\\Wintun\\ExpressVPN{4}");
    netsim::AddOrphanAdapter(m, "Morvane", keptGuidId);  // the system's own adapter
  });
  const size_t before = sim_.Load().adapters.size();
  EXPECT_EQ(holder.PurgeOrphanAdapters(), 2);
  auto m = sim_.Load();
  EXPECT_EQ(m.adapters.size(), before - 2);
  EXPECT_EQ(m.FindByName("Morvane 2"), nullptr);
  EXPECT_EQ(m.FindByName("Morvane 3"), nullptr);
  EXPECT_NE(m.FindByName("Morvane 4"), nullptr);
  EXPECT_NE(m.FindByName("Morvane"), nullptr);
  EXPECT_NE(m.FindByName("Ethernet"), nullptr);
  // The log names the device by its instance id as stored, letter case included.
  EXPECT_TRUE(log.Contains("WintunHolder: removed orphan adapter SWD\\WINTUN\\{ABCDEF01-0000-0000-0000-000000000003}"));
  EXPECT_TRUE(log.Contains("WintunHolder: purged 2 orphan Wintun adapter(s)"));

  sim_.Update([](netsim::Machine& m2) {
    netsim::AddOrphanAdapter(m2, "Morvane 5", "SWD\\Wintun\\{5}");
    // This setting makes device removal fail with error 5, so nothing is counted and the failure
    // is logged with the id.
    m2.settings["device_remove_error"] = "5";
  });
  EXPECT_EQ(holder.PurgeOrphanAdapters(), 0);
  EXPECT_TRUE(log.Contains("WintunHolder: DIF_REMOVE failed for SWD\\Wintun\\{5} err=5"));
}

TEST_F(HolderTest, ProfilesOfTheTunnelAreRenamed) {
  // Adds five profiles after the machine's two existing ones, named Network and HomeWiFi; only
  // "Morvane" and "Morvane 3" pass ShouldRenameProfile.
  sim_.Update([](netsim::Machine& m) {
    for (const char* n : {"Morvane", "Morvane 3", "Morvane Network", "morvane", "Morvane 2a"})
      m.profiles.push_back(netsim::Profile{netsim::NewGuidText(m), n, n});
  });
  LogWatch log;
  WintunHolder holder;
  holder.RenameNetworkProfiles();
  std::vector<std::string> names;
  for (const auto& p : sim_.Load().profiles) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Network", "HomeWiFi", "Morvane Network", "Morvane Network",
                                             "Morvane Network", "morvane", "Morvane 2a"}));
  // Two renames are logged; the profile already named "Morvane Network" is not renamed again.
  EXPECT_EQ(log.Matching({"WintunHolder: renamed network profile to Morvane Network"}).size(), 2u);
}

TEST_F(HolderTest, RegistryProfileNamesAreRenamed) {
  const wchar_t* base = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";
  const std::wstring keys[] = {std::wstring(base) + L"\\{7A000001-0000-0000-0000-0000000000A1}",
                               std::wstring(base) + L"\\{7A000001-0000-0000-0000-0000000000A2}"};
  const wchar_t* values[] = {L"Morvane 2", L"Morvane Network 2"};
  for (int i = 0; i < 2; ++i) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keys[i].c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(k, L"ProfileName", 0, REG_SZ, reinterpret_cast<const BYTE*>(values[i]),
                   static_cast<DWORD>((wcslen(values[i]) + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  }
  LogWatch log;
  WintunHolder().RenameNetworkProfiles();
  for (int i = 0; i < 2; ++i) {
    wchar_t buf[64] = {};
    DWORD size = sizeof(buf);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, keys[i].c_str(), L"ProfileName", RRF_RT_REG_SZ, nullptr, buf, &size),
              ERROR_SUCCESS);
    // "Morvane 2" is renamed, while "Morvane Network 2" does not match the rule and is left as it
    // was.
    EXPECT_STREQ(buf, i == 0 ? L"Morvane Network" : L"Morvane Network 2");
    // The keys are deleted so later runs start without them.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, keys[i].c_str());
  }
  EXPECT_TRUE(log.Contains("WintunHolder: registry ProfileName set to Morvane Network"));
}

}  // namespace
