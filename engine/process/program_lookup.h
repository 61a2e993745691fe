// Where xray.exe, tun2socks.exe and Xray's data files are found: fixed lists
// of candidates around the current directory and the host program's folder,
// first hit wins. Nothing found is a normal answer (an empty optional).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

// The base folders of one lookup, read anew at every call. An empty path
// stands for a base that could not be obtained; its candidates are left out.
struct LookupBases {
  std::filesystem::path current_dir;
  std::filesystem::path host_dir;       // folder of the host executable
  std::filesystem::path roaming_appdata;
  std::filesystem::path program_files;
};

// The bases of this process. The tunnel service takes its children from its
// own folder only (ServiceLookupBases): the folder an administrator happens to
// stand in when starting it in a console is nobody's to fill for it.
LookupBases CurrentLookupBases();

// The bases the service program uses: the host folder alone.
LookupBases ServiceLookupBases(const LookupBases& all);

// Candidate lists in their order (plain functions of the bases).
std::vector<std::filesystem::path> VpnExecutableCandidates(const LookupBases& bases,
                                                           const std::wstring& fileName);
std::vector<std::filesystem::path> ProxyXrayCandidates(const LookupBases& bases);
std::vector<std::filesystem::path> ProxyAssetsDirCandidates(const LookupBases& bases,
                                                            const std::filesystem::path& xrayPath);

// The first candidate that exists and is a regular file (links followed).
std::optional<std::filesystem::path> FirstRegularFile(
    const std::vector<std::filesystem::path>& candidates);

// VPN mode: "xray.exe" or "tun2socks.exe"; writes "VpnService: using xray at "
// or "VpnService: using tun2socks at " and the quoted path to the standard
// error stream on a hit.
std::optional<std::filesystem::path> LocateVpnExecutable(const std::wstring& fileName);

// Proxy mode's xray.exe; writes "Found Xray executable: " and the quoted path.
std::optional<std::filesystem::path> FindProxyXrayExecutable();

// Proxy mode's data-file folder: the first candidate folder holding an entry
// named "geoip.dat". Writes nothing.
std::optional<std::filesystem::path> FindProxyAssetsDir(const std::filesystem::path& xrayPath);

}  // namespace morvane
