#include "plugin/plugin_text.h"

#include <variant>
#include <vector>

#include "plugin/blocked_apps_text.h"

namespace morvane::plugin {

namespace {

const flutter::EncodableValue* Find(const flutter::EncodableMap& args, const char* key) {
  auto it = args.find(flutter::EncodableValue(key));
  return it == args.end() ? nullptr : &it->second;
}

bool IsString(const flutter::EncodableValue* v) { return v && std::holds_alternative<std::string>(*v); }

struct Check {
  const char* method;
  const char* message;
  bool (*passes)(const flutter::EncodableMap&);
};

}  // namespace

bool TryGetStringArg(const flutter::EncodableMap& args, const char* key, std::string* out) {
  if (!out) return false;
  const flutter::EncodableValue* v = Find(args, key);
  if (!IsString(v)) return false;
  *out = std::get<std::string>(*v);
  return true;
}

std::string BasenameExe(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string EmbedBlockedAppsMeta(const std::string& config, const flutter::EncodableMap* args) {
  if (!args) return config;
  const flutter::EncodableValue* v = Find(*args, "blocked_apps");
  const auto* list = v ? std::get_if<flutter::EncodableList>(v) : nullptr;
  if (!list) return config;
  std::vector<std::string> names;
  for (const flutter::EncodableValue& item : *list) {
    const auto* text = std::get_if<std::string>(&item);
    if (!text || text->empty()) continue;
    std::string name = BasenameExe(*text);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return InsertBlockedAppsMember(config, names);
}

std::optional<std::string> CheckArguments(const std::string& method, const flutter::EncodableValue* args) {
  const auto* map = args ? std::get_if<flutter::EncodableMap>(args) : nullptr;
  static const Check kChecks[] = {
      {"initializeVless", "Invalid arguments for initializeVless", nullptr},
      {"startVless", "Invalid arguments for startVless", nullptr},
      {"startVless", "Missing remark or config",
       [](const flutter::EncodableMap& m) { return Find(m, "remark") && Find(m, "config"); }},
      {"startVless", "remark/config must be strings for startVless",
       [](const flutter::EncodableMap& m) { return IsString(Find(m, "remark")) && IsString(Find(m, "config")); }},
      {"restartVless", "Invalid arguments for restartVless", nullptr},
      {"restartVless", "Missing remark or config",
       [](const flutter::EncodableMap& m) { return Find(m, "remark") && Find(m, "config"); }},
      {"restartVless", "config must be a string for restartVless",
       [](const flutter::EncodableMap& m) { return IsString(Find(m, "config")); }},
      {"getServerDelay", "Invalid arguments for getServerDelay",
       [](const flutter::EncodableMap& m) { return Find(m, "config") && Find(m, "url"); }},
      {"getServerDelay", "config/url must be strings for getServerDelay",
       [](const flutter::EncodableMap& m) { return IsString(Find(m, "config")) && IsString(Find(m, "url")); }},
      {"getConnectedServerDelay", "Invalid arguments for getConnectedServerDelay",
       [](const flutter::EncodableMap& m) { return Find(m, "url") != nullptr; }},
      {"getConnectedServerDelay", "url must be a string for getConnectedServerDelay",
       [](const flutter::EncodableMap& m) { return IsString(Find(m, "url")); }},
  };
  for (const Check& check : kChecks) {
    if (method != check.method) continue;
    // The first check of every method with arguments: a map.
    if (!map) return std::string(check.message);
    if (check.passes && !check.passes(*map)) return std::string(check.message);
  }
  return std::nullopt;
}

bool ProxyOnlyArg(const flutter::EncodableMap& args) {
  const flutter::EncodableValue* v = Find(args, "proxy_only");
  const bool* flag = v ? std::get_if<bool>(v) : nullptr;
  return flag && *flag;
}

flutter::EncodableList BuildStatusList(int64_t seconds, int64_t upSpeed, int64_t downSpeed,
                                       int64_t upTotal, int64_t downTotal, const std::string& state) {
  return flutter::EncodableList{
      flutter::EncodableValue(std::to_string(seconds)), flutter::EncodableValue(std::to_string(upSpeed)),
      flutter::EncodableValue(std::to_string(downSpeed)), flutter::EncodableValue(std::to_string(upTotal)),
      flutter::EncodableValue(std::to_string(downTotal)), flutter::EncodableValue(state)};
}

bool StatusFailureEndsSession(int failuresInRow, bool serviceRunning) {
  return failuresInRow >= 3 || !serviceRunning;
}

int64_t WholeSecondsBetween(int64_t fromNs, int64_t toNs) { return (toNs - fromNs) / 1000000000; }

}  // namespace morvane::plugin
