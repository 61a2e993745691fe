// The plugin's decisions and texts that need no Windows call: argument
// lookups and checks, the blocked-applications member, the status list, the
// tick's reading of failed status requests, the connected-time arithmetic.
#pragma once

#include <flutter/encodable_value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane::plugin {

// False when `out` is null, the key is absent or its value is not a string;
// otherwise copies the string to *out.
bool TryGetStringArg(const flutter::EncodableMap& args, const char* key, std::string* out);

// The part after the last backslash or "/", or the whole text.
std::string BasenameExe(const std::string& path);

// Folds the "blocked_apps" list of the arguments into the configuration as
// the member __morvane_blocked_apps, right after the first "{" Xray reads
// (InsertBlockedAppsMember).
std::string EmbedBlockedAppsMeta(const std::string& config, const flutter::EncodableMap* args);

// The argument check of a method (the first failing check's message), or
// nothing when the arguments pass. Methods without checks always pass.
std::optional<std::string> CheckArguments(const std::string& method, const flutter::EncodableValue* args);

// The "proxy_only" flag: the value when it is a bool, else false.
bool ProxyOnlyArg(const flutter::EncodableMap& args);

// The six-string event list: seconds, speeds, totals, state.
flutter::EncodableList BuildStatusList(int64_t seconds, int64_t upSpeed, int64_t downSpeed,
                                       int64_t upTotal, int64_t downTotal, const std::string& state);

// A failed status request on the service path, with the new count of
// failures in a row: end the session view (true), or wait for the next tick.
bool StatusFailureEndsSession(int failuresInRow, bool serviceRunning);

// Whole seconds between two steady-clock readings in nanoseconds, truncated
// toward zero.
int64_t WholeSecondsBetween(int64_t fromNs, int64_t toNs);

}  // namespace morvane::plugin
