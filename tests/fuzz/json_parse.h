// A small strict JSON parser (RFC 8259) for the fuzz harness only: tells
// whether a text is one JSON value and, for a top-level object, where the
// value of each member lies. With `comments`, // and /* */ comments count
// as blanks, as Xray reads its configuration. The product code never
// parses JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::fuzz {

struct TopMember {
  std::string key;             // raw bytes between the quotes
  std::string_view value;      // the member's value as written
};

struct ParsedJson {
  bool ok = false;
  bool objectRoot = false;
  std::vector<TopMember> members;  // top-level members in order (object root only)
};

ParsedJson ParseJson(std::string_view text, bool comments = false);

// The values of every top-level member named `key`, in order.
std::vector<std::string_view> TopValues(const ParsedJson& p, std::string_view key);

}  // namespace morvane::fuzz
