// The reading of configuration text that the service's checks share. It reads
// plain JSON: blanks between tokens, not comments ("//", "/* */" and "#" went
// before it reads, removed by the same rules as Xray's own reader). Members are
// found by position, keys and strings decoded from UTF-8 and their escapes,
// and names compared with the case folding Xray applies to member names.
// Defined in xray_json_reader.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xray_json {

// The refusal of a top-level object that cannot be read to its end.
inline constexpr char kUnreadableConfiguration[] = "The configuration could not be read as JSON.";

// One member of an object, by position in the text.
struct Member {
  std::size_t key;       // the key's opening quote
  std::size_t keyEnd;    // after its closing quote
  std::size_t value;     // the value's first byte
  std::size_t valueEnd;  // after its last byte
};

// Blanks from `i` on: the first position after them.
std::size_t SkipIgnorable(const std::string& s, std::size_t i);
// The position after the value that starts at `at`; npos when it does not end.
std::size_t SkipValue(const std::string& s, std::size_t at);
// The code points of the string between `at` (its quote) and `end` (after
// its closing quote), UTF-8 and escapes decoded.
std::vector<uint32_t> DecodeString(const std::string& s, std::size_t at, std::size_t end);
// Equal to the lower-case ASCII `word` under Xray's case folding of names.
bool FoldsTo(const std::vector<uint32_t>& key, const char* word);
// The member's key, decoded, folds to `word`.
bool KeyIs(const std::string& s, const Member& m, const char* word);
// Exactly `word`.
bool IsWord(const std::vector<uint32_t>& text, const char* word);
// The members of the object whose "{" stands at `open`; false when the
// object cannot be read to its end.
bool ReadMembers(const std::string& s, std::size_t open, std::vector<Member>* members);

}  // namespace xray_json
