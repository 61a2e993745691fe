#include "service/xray_log_paths.h"

#include "service/xray_json_reader.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/config/comments.h"

using namespace xray_json;

namespace {
constexpr std::size_t npos = std::string::npos;
}  // namespace

std::string RemoveXrayLogFilePaths(const std::string& text) {
  // Read as Xray reads it: the comments go first (a text that came through
  // the dispatcher has none left, and stays as it is).
  const std::string config = morvane::StripXrayComments(text);
  const std::size_t top = SkipIgnorable(config, 0);
  if (top >= config.size() || config[top] != '{') return config;
  std::vector<Member> topMembers;
  if (!ReadMembers(config, top, &topMembers)) return config;

  // Value ranges to empty, in text order.
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  for (const Member& t : topMembers) {
    if (!KeyIs(config, t, "log")) continue;
    if (config[t.value] != '{') continue;
    std::vector<Member> logMembers;
    if (!ReadMembers(config, t.value, &logMembers)) return config;
    for (const Member& m : logMembers) {
      const std::vector<uint32_t> key = DecodeString(config, m.key, m.keyEnd);
      if (!FoldsTo(key, "access") && !FoldsTo(key, "error")) continue;
      if (config[m.value] == '"') {
        const std::vector<uint32_t> value = DecodeString(config, m.value, m.valueEnd);
        if (value.empty() || IsWord(value, "none")) continue;
      }
      cuts.emplace_back(m.value, m.valueEnd);
    }
  }
  if (cuts.empty()) return config;
  std::string out;
  out.reserve(config.size());
  std::size_t from = 0;
  for (const auto& cut : cuts) {
    out.append(config, from, cut.first - from);
    out += "\"\"";
    from = cut.second;
  }
  out.append(config, from, npos);
  return out;
}
