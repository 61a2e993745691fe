// The text work and small decisions of VPN mode: command lines of the
// connect sequence and of the two children, the reading of the statistics
// query, the filter of tun2socks output, the split of a probe URL.
// Plain functions; nothing here calls Windows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::vpn {

// Arguments after the quoted executable path.
std::string XrayRunArguments(const std::string& configPath);
std::string XrayTestArguments(const std::string& configPath);
std::string Tun2SocksArguments(uint16_t socksPort);
std::string StatsQueryArguments(const std::string& apiAddress);

// Where a session asks its statistics, for the text Xray runs: the
// canonical address of that text's API (its own listen address, or the
// inbound carrying its tag), as proxy mode reads it; empty when the text
// has no API that can be asked, and then no query runs.
std::string VpnStatisticsAddress(const std::string& runningConfig);

// The uplink and downlink sums of the proxy outbound in the output of
// "xray api statsquery". Values are read whether the core prints them bare
// or as a JSON string of digits; a value too large for 64 bits counts 0.
struct TrafficTotals {
  int64_t uplink = 0;
  int64_t downlink = 0;
};
TrafficTotals ParseVpnStatsOutput(const std::string& output);

// What the tun2socks reader writes for one chunk: false when the chunk is an
// info or debug record, or empty once its trailing line ends are cut.
bool Tun2SocksChunkText(const std::string& chunk, std::string* text);

// The port of a line of Xray's output that says a listen failed: the port
// or address after the first "failed to listen on", "failed to listen TCP
// on" or "failed to listen UDP on" (any case) that names one
// ("...inbound: failed to listen TCP on 10809 > ...", "app/commander:
// failed to listen on 127.0.0.1:10085 > ..."); 0 when the line says no such
// thing.
uint16_t XrayListenFailurePort(std::string_view line);

// One stream of an Xray's output as it arrives in chunks: the port of the
// first line that says a listen failed (a line cut at 8 KB is read as ended
// there).
class XrayListenFailureScan {
 public:
  void Feed(std::string_view chunk);
  // A last line without its line end.
  void End();
  uint16_t port() const { return port_; }

 private:
  void Line();
  std::string partial_;
  uint16_t port_ = 0;
};

// A probe URL split: "https://" or no scheme is secure, "http://" is not;
// the host ends at the first '/', a ":" in it gives the port (decimal, as
// std::stoi reads it), else 443 or 80.
struct ProbeTarget {
  bool secure = true;
  std::string host;
  uint16_t port = 443;
  std::string path = "/";
};
bool SplitProbeUrl(const std::string& url, ProbeTarget* out);

// The syntax check of a start request: the first character that is not a
// blank, tab, carriage return or line feed is "{" or "[".
bool LooksLikeJsonConfig(const std::string& config);

// Whole milliseconds of an elapsed time in microseconds, at least 1.
int ProbeMilliseconds(int64_t elapsedUs);

}  // namespace morvane::vpn
