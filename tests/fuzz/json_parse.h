// A small strict JSON parser (RFC 8259) for the fuzz harness only: tells
// whether a text is one JSON value and, for a top-level object, where the
// value of each member lies. With `comments`, the text is first read
// through a comment filter of the harness's own that drops what Xray's
// configuration reader drops ("//" and "#" to the end of the line, "/* */",
// outside double- and single-quoted strings), so the parse sees what
// Xray's JSON decoder sees. The product code never parses JSON.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::fuzz {

struct TopMember {
  std::string key;             // raw bytes between the quotes
  std::string_view value;      // the member's value as written (in `text`)
  size_t valueAt = 0;          // its place in `text`
};

struct ParsedJson {
  bool ok = false;
  bool objectRoot = false;
  std::shared_ptr<const std::string> text;  // the text parsed (comments removed)
  std::vector<TopMember> members;           // top-level members in order (object root only)
};

// `firstValue`: as Xray's decoder reads, only the first value counts and
// whatever follows it is not looked at.
ParsedJson ParseJson(std::string_view text, bool comments = false, bool firstValue = false);

// The values of every top-level member named `key`, in order.
std::vector<std::string_view> TopValues(const ParsedJson& p, std::string_view key);

// The members of the object value `object` (which must be a valid JSON
// object): raw key bytes and value text.
std::vector<TopMember> ObjectMembers(std::string_view object);

// A JSON string's value as Xray reads it (escapes decoded, UTF-8 kept);
// false when `quoted` is no string.
bool DecodeString(std::string_view quoted, std::string* out);

// A key as Go's decoder matches it to a field name: escapes decoded, then
// compared ignoring case (with the two non-ASCII letters that fold to "k"
// and "s").
bool KeyIs(std::string_view rawKey, std::string_view lowerName);

}  // namespace morvane::fuzz
