#include "engine/proxy/xray_api_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "engine/common/text.h"
#include "engine/config/api_address.h"
#include "engine/process/child_launch.h"
#include "engine/process/child_timing.h"

namespace morvane {

namespace {

constexpr uint32_t kApiCommandTimeoutMs = 3000;

// Decimal digits after optional blanks and an optional sign; false when none.
bool ReadInt64(const std::string& s, int64_t* out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
  if (i < s.size() && s[i] == '"') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = negative ? -v : v;
  return true;
}

// A bare "X.Y.Z", or a version line that names one.
bool HoldsVersionNumber(CoreVersionMemo::Shape shape, const std::string& answer) {
  if (shape == CoreVersionMemo::Shape::kFirstLine) return !ParseXrayVersionNumber(answer).empty();
  int parts = 0;
  size_t i = 0;
  while (i < answer.size()) {
    size_t start = i;
    while (i < answer.size() && answer[i] >= '0' && answer[i] <= '9') ++i;
    if (i == start) return false;
    ++parts;
    if (i == answer.size()) break;
    if (answer[i++] != '.' || i == answer.size()) return false;
  }
  return parts == 3;
}

}  // namespace

void ParseApiAddress(const std::string& address, std::string* host, int* port) {
  // A bracketed IPv6 host holds colons of its own: the port follows its "]".
  size_t colon = address.find(':');
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    colon = close == std::string::npos ? std::string::npos : address.find(':', close);
  }
  if (colon == std::string::npos) {
    *host = address;
    *port = 10085;
    return;
  }
  *host = address.substr(0, colon);
  std::string rest = address.substr(colon + 1);
  char* end = nullptr;
  long v = std::strtol(rest.c_str(), &end, 10);
  *port = end == rest.c_str() ? 10085 : static_cast<int>(v);
}

std::map<std::string, int64_t> ParseStatsQueryOutput(const std::string& output) {
  std::map<std::string, int64_t> stats;
  std::string pendingName;
  int64_t pendingValue = 0;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    size_t key = line.find("\"name\"");
    if (key != std::string::npos) {
      size_t colon = line.find(':', key + 6);
      size_t q1 = colon == std::string::npos ? colon : line.find('"', colon);
      size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
      if (q2 != std::string::npos) {
        pendingName = line.substr(q1 + 1, q2 - q1 - 1);
        pendingValue = 0;
      }
    }
    key = line.find("\"value\"");
    if (key != std::string::npos) {
      size_t colon = line.find(':', key + 7);
      if (colon != std::string::npos) {
        std::string rest = line.substr(colon + 1);
        size_t comma = rest.find(',');
        if (comma != std::string::npos) rest.erase(comma);
        int64_t v = 0;
        pendingValue = ReadInt64(rest, &v) ? v : 0;
      }
    }
    if (line.find('}') != std::string::npos && !pendingName.empty()) {
      stats[pendingName] = pendingValue;
      pendingName.clear();
      pendingValue = 0;
    }
  }
  return stats;
}

void SumTraffic(const std::map<std::string, int64_t>& stats, int64_t* uplink, int64_t* downlink) {
  int64_t up = 0;
  int64_t down = 0;
  for (const auto& kv : stats) {
    if (kv.first.find("uplink") != std::string::npos) {
      up += kv.second;
    } else if (kv.first.find("downlink") != std::string::npos) {
      down += kv.second;
    }
  }
  *uplink = up;
  *downlink = down;
}

std::string ParseXrayVersionNumber(const std::string& output) {
  // Only the first few hundred bytes: the version line comes first.
  std::string head = output.substr(0, 512);
  std::smatch m;
  if (std::regex_search(head, m, std::regex("Xray\\s+(\\d+\\.\\d+\\.\\d+)"))) return m[1].str();
  return {};
}

std::optional<std::string> CoreVersionMemo::Find(Shape shape, const std::wstring& fullPath,
                                                 uint64_t lastWrite) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Kept& k = kept_[shape == Shape::kNumber ? 0 : 1];
  if (!k.kept || k.path != fullPath || k.last_write != lastWrite) return std::nullopt;
  return k.answer;
}

void CoreVersionMemo::Keep(Shape shape, const std::wstring& fullPath, uint64_t lastWrite,
                           const std::string& answer) {
  if (!HoldsVersionNumber(shape, answer)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Kept& k = kept_[shape == Shape::kNumber ? 0 : 1];
  k.kept = true;
  k.path = fullPath;
  k.last_write = lastWrite;
  k.answer = answer;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

XrayCommandResult RunXrayCommand(const std::filesystem::path& xrayPath,
                                 const std::string& arguments, uint32_t timeoutMs) {
  XrayCommandResult result;
  ChildCallTimer timer(ChildCallKind::kXrayRun);
  std::error_code ec;
  if (xrayPath.empty() || !std::filesystem::exists(xrayPath, ec)) return result;
  ChildLaunchOptions options;
  options.executable = xrayPath;
  options.arguments = arguments;
  options.working_dir = xrayPath.parent_path();
  options.rights = XrayChildRights();
  CapturedRun run = RunCaptured(options, timeoutMs);
  if (!run.started) return result;
  result.started = true;
  result.output = run.output.substr(0, std::min(run.output.size(), run.output.find('\0')));
  result.timed_out = run.timed_out;
  result.exit_code = run.exit_code;
  if (run.timed_out) {
    std::fprintf(stderr, "RunXrayApiCommand: Timeout waiting for command: %s\n",
                 arguments.c_str());
  }
  return result;
}

}  // namespace morvane

morvane::XrayCommandResult XrayApiClient::Run(const std::string& arguments) {
  if (!xray_path_) return {};
  return morvane::RunXrayCommand(xray_path_(), arguments, morvane::kApiCommandTimeoutMs);
}

bool XrayApiClient::RunXrayApiCommand(const std::string& arguments, std::string& output) {
  morvane::XrayCommandResult r = Run(arguments);
  if (!r.started) return false;
  output = r.output;
  return true;
}

bool XrayApiClient::QueryStats(std::map<std::string, int64_t>& stats) {
  if (!xray_path_) return false;
  // The address goes onto the command line only in its parsed form: a host
  // that is no address asks nothing.
  const std::optional<std::string> address = morvane::CanonicalApiAddress(host_, port_);
  if (!address) return false;
  morvane::XrayCommandResult r = Run("api statsquery -s " + *address + " -pattern \"\"");
  if (!r.started || r.timed_out || r.exit_code != 0) return false;
  stats = morvane::ParseStatsQueryOutput(r.output);
  return true;
}

std::string XrayApiClient::GetVersion() {
  std::string output;
  if (!xray_path_ || !RunXrayApiCommand("version", output)) return {};
  return morvane::FirstLine(output);
}
