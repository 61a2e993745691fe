// A strict JSON validator for the tests: tells whether a text is one JSON
// value (RFC 8259) and where it first goes wrong. Duplicate keys are valid
// JSON and accepted. Recursion follows nesting depth only.
#pragma once

#include <cstddef>
#include <string>

namespace morvane::test {

struct JsonCheck {
  bool ok = false;
  size_t errorAt = 0;
  std::string error;
};

JsonCheck CheckJson(const std::string& text);

// How many members the top-level object has under `key`.
int CountTopLevelKey(const std::string& text, const std::string& key);

}  // namespace morvane::test
