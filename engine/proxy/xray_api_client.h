// Xray's command-line client as a short hidden child: the statistics query of
// the proxy-mode API and the core version.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace morvane {

// "host:port" cut at the first ':' (after the "]" of a bracketed IPv6
// host); the port is the number after it (leading blanks allowed, trailing
// bytes ignored), 10085 when there is none.
void ParseApiAddress(const std::string& address, std::string* host, int* port);

// The statistics of `xray api statsquery` output, name -> value. Values are
// read as the core prints them, a JSON string of digits ("value": "1234"),
// or a bare number; a counter whose value member is absent is 0.
std::map<std::string, int64_t> ParseStatsQueryOutput(const std::string& output);

// Sums of the statistics whose names contain "uplink" and, failing that,
// "downlink".
void SumTraffic(const std::map<std::string, int64_t>& stats, int64_t* uplink, int64_t* downlink);

// The bare "X.Y.Z" after "Xray" in a version output, or empty.
std::string ParseXrayVersionNumber(const std::string& output);

// The text up to the first line feed.
std::string FirstLine(const std::string& text);

// The version answers of one program file (its full path and last-write
// time), in either shape: the bare number of a "-version" run, and the first
// line of "xray version" that a proxy-mode session answers with. The same
// file prints the same version, and each run holds its caller for half a
// second or more. Only an answer that holds a version number is kept: a run
// that printed none (a busy machine, a broken copy) is asked again next time.
class CoreVersionMemo {
 public:
  enum class Shape { kNumber, kFirstLine };
  // The kept answer of this shape for this file, if it is the one last kept.
  std::optional<std::string> Find(Shape shape, const std::wstring& fullPath, uint64_t lastWrite) const;
  void Keep(Shape shape, const std::wstring& fullPath, uint64_t lastWrite, const std::string& answer);

 private:
  struct Kept {
    bool kept = false;
    std::wstring path;
    uint64_t last_write = 0;
    std::string answer;
  };
  mutable std::mutex mutex_;
  Kept kept_[2];
};

struct XrayCommandResult {
  bool started = false;
  bool timed_out = false;
  DWORD exit_code = 1;
  std::string output;  // standard output and standard error together
};

// Runs "<xray> <arguments>" hidden in the folder of `xrayPath`, its output on
// one pipe; after `timeoutMs` it is terminated and what it wrote is kept.
XrayCommandResult RunXrayCommand(const std::filesystem::path& xrayPath,
                                 const std::string& arguments, uint32_t timeoutMs);

}  // namespace morvane

// The proxy-mode Xray API: where it listens, and where xray.exe is, as the
// session that made the client finds it at each run.
class XrayApiClient {
 public:
  std::string host_;
  int port_ = 10085;
  std::function<std::filesystem::path()> xray_path_;

  // True when the command was started; `output` gets what it wrote.
  bool RunXrayApiCommand(const std::string& arguments, std::string& output);
  // True with the counters when the query answered; false when it could not
  // run, timed out or failed, so that the caller keeps what it had.
  bool QueryStats(std::map<std::string, int64_t>& stats);
  // The first line of "xray version", empty on failure.
  std::string GetVersion();

 private:
  morvane::XrayCommandResult Run(const std::string& arguments);
};
