// Lookup of xray.exe, tun2socks.exe and the data files over temporary trees.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "engine/common/text.h"
#include "engine/process/program_lookup.h"
#include "tests/support/test_support.h"

using namespace morvane;
using namespace morvane::test;
namespace fs = std::filesystem;

namespace {

// Within one test: a fresh tree as current directory (tree\cur, below tree),
// files below the host folder removed afterwards, standard error captured.
class LookupWorld {
 public:
  LookupWorld() : old_cwd_(fs::current_path()), old_err_(std::cerr.rdbuf(err_.rdbuf())) {
    cur_ = tree_.path() / L"cur";
    fs::create_directories(cur_);
    fs::current_path(cur_);
  }
  ~LookupWorld() {
    std::cerr.rdbuf(old_err_);
    fs::current_path(old_cwd_);
    std::error_code ec;
    for (const wchar_t* d : {L"xray", L"data", L"windows"}) fs::remove_all(ExeDir() / d, ec);
    for (const wchar_t* f : {L"xray.exe", L"tun2socks.exe", L"geoip.dat"}) fs::remove(ExeDir() / f, ec);
  }
  const fs::path& cur() const { return cur_; }
  fs::path parent() const { return cur_.parent_path(); }
  static fs::path host() { return ExeDir(); }
  static void Put(const fs::path& p) { WriteFileBytes(p, "x"); }
  std::string err() const { return err_.str(); }

 private:
  ScopedTempDir tree_{"lookup"};
  fs::path cur_;
  fs::path old_cwd_;
  std::ostringstream err_;
  std::streambuf* old_err_;
};

std::vector<std::wstring> Rel(const std::vector<fs::path>& paths) {
  std::vector<std::wstring> out;
  for (const fs::path& p : paths) out.push_back(p.wstring());
  return out;
}

}  // namespace

TEST(LookupLists, OrderOfTheCandidates) {
  LookupBases b;
  b.current_dir = L"C:\\c\\cur";
  b.host_dir = L"C:\\h";
  b.roaming_appdata = L"C:\\r";
  b.program_files = L"C:\\p";
  EXPECT_EQ(Rel(VpnExecutableCandidates(b, L"tun2socks.exe")),
            (std::vector<std::wstring>{
                L"C:\\c\\cur\\tun2socks.exe", L"C:\\c\\cur\\xray\\tun2socks.exe",
                L"C:\\c\\cur\\windows\\xray\\tun2socks.exe", L"C:\\c\\xray\\tun2socks.exe",
                L"C:\\h\\tun2socks.exe", L"C:\\h\\xray\\tun2socks.exe",
                L"C:\\h\\data\\flutter_assets\\tun2socks.exe",
                L"C:\\h\\data\\flutter_assets\\xray\\tun2socks.exe",
                L"C:\\h\\data\\flutter_assets\\windows\\xray\\tun2socks.exe"}));
  EXPECT_EQ(Rel(ProxyXrayCandidates(b)),
            (std::vector<std::wstring>{
                L"C:\\c\\cur\\xray.exe", L"C:\\c\\cur\\xray\\xray.exe",
                L"C:\\c\\cur\\windows\\xray\\xray.exe",
                L"C:\\c\\cur\\example\\windows\\xray\\xray.exe", L"C:\\c\\xray.exe",
                L"C:\\c\\xray\\xray.exe", L"C:\\c\\windows\\xray\\xray.exe",
                L"C:\\r\\flutter_vless\\xray.exe", L"C:\\p\\Xray\\xray.exe", L"C:\\h\\xray.exe",
                L"C:\\h\\xray\\xray.exe", L"C:\\h\\data\\flutter_assets\\xray.exe",
                L"C:\\h\\data\\flutter_assets\\xray\\xray.exe",
                L"C:\\h\\data\\flutter_assets\\assets\\xray.exe",
                L"C:\\h\\data\\flutter_assets\\assets\\xray\\xray.exe",
                L"C:\\h\\data\\flutter_assets\\windows\\xray\\xray.exe",
                L"C:\\h\\data\\flutter_assets\\windows\\runner\\xray\\xray.exe",
                L"C:\\h\\windows\\xray\\xray.exe"}));
  EXPECT_EQ(Rel(ProxyAssetsDirCandidates(b, L"C:\\x\\xray.exe")),
            (std::vector<std::wstring>{
                L"C:\\x", L"C:\\c\\cur", L"C:\\h\\data\\flutter_assets",
                L"C:\\h\\data\\flutter_assets\\assets", L"C:\\h\\data\\flutter_assets\\xray",
                L"C:\\h\\data\\flutter_assets\\assets\\xray",
                L"C:\\h\\data\\flutter_assets\\windows\\xray"}));

  // A base that could not be read leaves its candidates out.
  LookupBases noHost = b;
  noHost.host_dir.clear();
  noHost.roaming_appdata.clear();
  EXPECT_EQ(VpnExecutableCandidates(noHost, L"xray.exe").size(), 4u);
  EXPECT_EQ(ProxyXrayCandidates(noHost).size(), 8u);
}

// The service program takes its children from its own folder only: no
// current directory, no parent of it, no shell folders.
TEST(LookupLists, TheServicesOwnFolderOnly) {
  LookupBases all;
  all.current_dir = L"C:\\c\\cur";
  all.host_dir = L"C:\\h";
  all.roaming_appdata = L"C:\\r";
  all.program_files = L"C:\\p";
  const LookupBases b = ServiceLookupBases(all);
  struct Row {
    const char* what;
    std::vector<fs::path> candidates;
    size_t count;
  } rows[] = {
      {"VPN xray", VpnExecutableCandidates(b, L"xray.exe"), 5},
      {"VPN tun2socks", VpnExecutableCandidates(b, L"tun2socks.exe"), 5},
      {"proxy xray", ProxyXrayCandidates(b), 9},
      {"proxy data files", ProxyAssetsDirCandidates(b, L"C:\\h\\xray.exe"), 6},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.candidates.size(), r.count) << r.what;
    for (const fs::path& p : r.candidates)
      EXPECT_EQ(p.wstring().rfind(L"C:\\h", 0), 0u) << r.what << ": " << Narrow(p.wstring());
  }
  EXPECT_EQ(Rel(VpnExecutableCandidates(b, L"xray.exe")).front(), L"C:\\h\\xray.exe");
}

TEST(LookupBasesNow, CurrentDirectoryAndHostFolder) {
  LookupBases b = CurrentLookupBases();
  EXPECT_EQ(b.current_dir, fs::current_path());
  EXPECT_EQ(b.host_dir, ExeDir());
  EXPECT_FALSE(b.roaming_appdata.empty());
  EXPECT_FALSE(b.program_files.empty());
}

TEST(Lookup, CurrentDirectoryWinsOverHostFolder) {
  LookupWorld w;
  w.Put(w.cur() / L"xray.exe");
  w.Put(w.host() / L"xray" / L"xray.exe");
  w.Put(w.host() / L"xray" / L"tun2socks.exe");
  EXPECT_EQ(LocateVpnExecutable(L"xray.exe"), w.cur() / L"xray.exe");
  EXPECT_EQ(FindProxyXrayExecutable(), w.cur() / L"xray.exe");
  EXPECT_EQ(LocateVpnExecutable(L"tun2socks.exe"), w.host() / L"xray" / L"tun2socks.exe");
  EXPECT_EQ(w.err(),
            "VpnService: using xray at " + QuotedPath(w.cur() / L"xray.exe") + "\n" +
                "Found Xray executable: " + QuotedPath(w.cur() / L"xray.exe") + "\n" +
                "VpnService: using tun2socks at " +
                QuotedPath(w.host() / L"xray" / L"tun2socks.exe") + "\n");
}

TEST(Lookup, AFolderNamedLikeTheProgramIsSkipped) {
  LookupWorld w;
  fs::create_directories(w.cur() / L"xray.exe");
  w.Put(w.cur() / L"xray" / L"xray.exe");
  EXPECT_EQ(LocateVpnExecutable(L"xray.exe"), w.cur() / L"xray" / L"xray.exe");
  EXPECT_EQ(FindProxyXrayExecutable(), w.cur() / L"xray" / L"xray.exe");
}

TEST(Lookup, ParentOfTheCurrentDirectory) {
  LookupWorld w;
  w.Put(w.parent() / L"xray.exe");  // proxy mode only
  EXPECT_FALSE(LocateVpnExecutable(L"xray.exe"));
  EXPECT_EQ(FindProxyXrayExecutable(), w.parent() / L"xray.exe");
  w.Put(w.parent() / L"xray" / L"xray.exe");
  EXPECT_EQ(LocateVpnExecutable(L"xray.exe"), w.parent() / L"xray" / L"xray.exe");
}

TEST(Lookup, ProxyOnlyFolderBelowTheHost) {
  LookupWorld w;
  fs::path only = w.host() / L"data" / L"flutter_assets" / L"assets" / L"xray" / L"xray.exe";
  w.Put(only);
  EXPECT_EQ(FindProxyXrayExecutable(), only);
  EXPECT_FALSE(LocateVpnExecutable(L"xray.exe"));
  EXPECT_FALSE(LocateVpnExecutable(L"tun2socks.exe"));
}

TEST(Lookup, NothingFoundWritesNothing) {
  LookupWorld w;
  EXPECT_FALSE(LocateVpnExecutable(L"xray.exe"));
  EXPECT_FALSE(LocateVpnExecutable(L"tun2socks.exe"));
  EXPECT_FALSE(FindProxyXrayExecutable());
  EXPECT_EQ(w.err(), "");
}

TEST(Lookup, AssetsFolder) {
  LookupWorld w;
  fs::path xrayDir = w.cur() / L"xray";
  w.Put(xrayDir / L"xray.exe");
  EXPECT_FALSE(FindProxyAssetsDir(xrayDir / L"xray.exe"));

  w.Put(w.cur() / L"geoip.dat");
  EXPECT_EQ(FindProxyAssetsDir(xrayDir / L"xray.exe"), w.cur());

  fs::create_directories(xrayDir / L"geoip.dat");  // any kind of entry counts
  EXPECT_EQ(FindProxyAssetsDir(xrayDir / L"xray.exe"), xrayDir);

  fs::path hostAssets = w.host() / L"data" / L"flutter_assets" / L"xray";
  w.Put(hostAssets / L"geoip.dat");
  fs::remove(w.cur() / L"geoip.dat");
  EXPECT_EQ(FindProxyAssetsDir(w.parent() / L"elsewhere" / L"xray.exe"), hostAssets);
  EXPECT_EQ(w.err(), "");
}
