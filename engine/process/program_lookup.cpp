#include "engine/process/program_lookup.h"

#include <windows.h>
#include <shlobj.h>

#include <iostream>
#include <system_error>

#include "engine/common/engine_host.h"
#include "engine/common/text.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

fs::path ShellFolder(int csidl) {
  wchar_t buf[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, csidl, nullptr, 0, buf) != S_OK) return {};
  return fs::path(std::wstring(buf));
}

// Folder of the executable that started the process (not this library);
// empty when it cannot be read whole.
fs::path HostFolder() {
  std::wstring buf(260, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return fs::path(buf.substr(0, n)).parent_path();
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);  // a long path: read it again, whole
  }
}

}  // namespace

LookupBases CurrentLookupBases() {
  LookupBases b;
  std::error_code ec;
  b.current_dir = fs::current_path(ec);
  if (ec) b.current_dir.clear();
  b.host_dir = HostFolder();
  b.roaming_appdata = ShellFolder(CSIDL_APPDATA);
  b.program_files = ShellFolder(CSIDL_PROGRAM_FILES);
  return EngineHostedByService() ? ServiceLookupBases(b) : b;
}

LookupBases ServiceLookupBases(const LookupBases& all) {
  LookupBases b;
  b.host_dir = all.host_dir;
  return b;
}

std::vector<fs::path> VpnExecutableCandidates(const LookupBases& b, const std::wstring& f) {
  std::vector<fs::path> c;
  if (!b.current_dir.empty()) {
    const fs::path& cur = b.current_dir;
    c.push_back(cur / f);
    c.push_back(cur / L"xray" / f);
    c.push_back(cur / L"windows" / L"xray" / f);
    c.push_back(cur.parent_path() / L"xray" / f);
  }
  if (!b.host_dir.empty()) {
    const fs::path& host = b.host_dir;
    fs::path assets = host / L"data" / L"flutter_assets";
    c.push_back(host / f);
    c.push_back(host / L"xray" / f);
    c.push_back(assets / f);
    c.push_back(assets / L"xray" / f);
    c.push_back(assets / L"windows" / L"xray" / f);
  }
  return c;
}

std::vector<fs::path> ProxyXrayCandidates(const LookupBases& b) {
  std::vector<fs::path> folders;
  if (!b.current_dir.empty()) {
    const fs::path& cur = b.current_dir;
    fs::path parent = cur.parent_path();
    folders.push_back(cur);
    folders.push_back(cur / L"xray");
    folders.push_back(cur / L"windows" / L"xray");
    folders.push_back(cur / L"example" / L"windows" / L"xray");
    folders.push_back(parent);
    folders.push_back(parent / L"xray");
    folders.push_back(parent / L"windows" / L"xray");
  }
  if (!b.roaming_appdata.empty()) folders.push_back(b.roaming_appdata / L"flutter_vless");
  if (!b.program_files.empty()) folders.push_back(b.program_files / L"Xray");
  if (!b.host_dir.empty()) {
    const fs::path& host = b.host_dir;
    fs::path assets = host / L"data" / L"flutter_assets";
    folders.push_back(host);
    folders.push_back(host / L"xray");
    folders.push_back(assets);
    folders.push_back(assets / L"xray");
    folders.push_back(assets / L"assets");
    folders.push_back(assets / L"assets" / L"xray");
    folders.push_back(assets / L"windows" / L"xray");
    folders.push_back(assets / L"windows" / L"runner" / L"xray");
    folders.push_back(host / L"windows" / L"xray");
  }
  std::vector<fs::path> c;
  for (const fs::path& d : folders) c.push_back(d / L"xray.exe");
  return c;
}

std::vector<fs::path> ProxyAssetsDirCandidates(const LookupBases& b, const fs::path& xrayPath) {
  std::vector<fs::path> c;
  if (!xrayPath.empty()) c.push_back(xrayPath.parent_path());
  if (!b.current_dir.empty()) c.push_back(b.current_dir);
  if (!b.host_dir.empty()) {
    fs::path assets = b.host_dir / L"data" / L"flutter_assets";
    c.push_back(assets);
    c.push_back(assets / L"assets");
    c.push_back(assets / L"xray");
    c.push_back(assets / L"assets" / L"xray");
    c.push_back(assets / L"windows" / L"xray");
  }
  return c;
}

std::optional<fs::path> FirstRegularFile(const std::vector<fs::path>& candidates) {
  for (const fs::path& p : candidates) {
    // A candidate whose status cannot be read (absent, or a folder on the way
    // that may not be read) is a miss like an absent one.
    std::error_code ec;
    if (fs::is_regular_file(fs::status(p, ec)) && !ec) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> LocateVpnExecutable(const std::wstring& fileName) {
  auto hit = FirstRegularFile(VpnExecutableCandidates(CurrentLookupBases(), fileName));
  if (hit) {
    std::string what = fileName == L"tun2socks.exe" ? "tun2socks" : "xray";
    std::cerr << "VpnService: using " << what << " at " << QuotedPath(*hit) << std::endl;
  }
  return hit;
}

std::optional<fs::path> FindProxyXrayExecutable() {
  auto hit = FirstRegularFile(ProxyXrayCandidates(CurrentLookupBases()));
  if (hit) std::cerr << "Found Xray executable: " << QuotedPath(*hit) << std::endl;
  return hit;
}

std::optional<fs::path> FindProxyAssetsDir(const fs::path& xrayPath) {
  for (const fs::path& dir : ProxyAssetsDirCandidates(CurrentLookupBases(), xrayPath)) {
    std::error_code ec;
    if (fs::exists(dir / L"geoip.dat", ec) && !ec) return dir;
  }
  return std::nullopt;
}

}  // namespace morvane
