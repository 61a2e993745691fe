// JSON text <-> standard codec values, for the test host's script and output:
// objects are maps with string keys, arrays lists, integers int32 when they
// fit and int64 otherwise, other numbers doubles.
#pragma once

#include <flutter/encodable_value.h>

#include <optional>
#include <string>

namespace hosttest {

// Nothing when the text is not one JSON value.
std::optional<flutter::EncodableValue> ParseJson(const std::string& text);

// Compact JSON; typed arrays are written as arrays, map keys that are not
// strings as their JSON text.
std::string ToJson(const flutter::EncodableValue& value);

}  // namespace hosttest
