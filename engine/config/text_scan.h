// Small matchers over configuration text, shared by the rewriting code.
// Each one looks at a fixed place or scans forward once: no backtracking,
// no recursion, so cost is linear in the text and stack use is constant.
// The character classes follow the regular-expression classes they stand
// for: a "space" is any of blank, \t, \n, \v, \f, \r.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvane::scan {

constexpr size_t npos = std::string::npos;

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// Blank, tab, carriage return, line feed: the whitespace of JSON.
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}
inline size_t SkipBlank(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

inline bool StartsAt(std::string_view s, size_t at, std::string_view lit) {
  return at <= s.size() && s.size() - at >= lit.size() && s.compare(at, lit.size(), lit) == 0;
}

size_t Find(std::string_view s, std::string_view lit, size_t from);

// First occurrence of `lit` starting in [from, lastStart]; npos when none.
inline size_t FindBounded(std::string_view s, std::string_view lit, size_t from, size_t lastStart) {
  if (from >= s.size()) return npos;
  if (lastStart == npos || lastStart >= s.size()) return Find(s, lit, from);
  if (lastStart < from) return npos;
  size_t len = lastStart - from + lit.size();
  size_t r = Find(s.substr(from, len), lit, 0);
  return r == npos ? npos : from + r;
}

// First occurrence of `lit` at or after `from` (a skip search: long texts
// are read in strides, not byte by byte). npos when none.
size_t Find(std::string_view s, std::string_view lit, size_t from = 0);

// Case-insensitive (ASCII letters) search for `lit`.
size_t FindNoCase(std::string_view s, std::string_view lit, size_t from);

// `lit` at `at` (compared exactly, or ignoring ASCII case), then spaces, a
// colon and spaces: the position after them, or npos.
size_t MatchKeyColon(std::string_view s, size_t at, std::string_view lit, bool noCase = false);

// One or more digits at `at`: the end of the run, or npos.
inline size_t MatchDigits(std::string_view s, size_t at) {
  size_t i = at;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i == at ? npos : i;
}

// A double quote, one or more bytes other than a double quote, a double
// quote. Returns the end (after the closing quote) and the inside.
size_t MatchQuotedNonEmpty(std::string_view s, size_t at, size_t* innerBegin, size_t* innerEnd);

// The end of the JSON string whose opening quote stands at `at` (the
// position after its closing quote), a backslash escaping the next byte;
// npos when the string never closes.
size_t SkipJsonString(std::string_view s, size_t at);

// A member key at the first level of the object whose "{" stands at
// `objOpen`, followed by spaces and a colon: the position of the key's
// opening quote, or npos. Strings are skipped and both bracket kinds
// count as depth, so nested objects and arrays are not searched.
size_t FindDirectMemberKey(std::string_view s, size_t objOpen, std::string_view key);

// The member key of the top-level object (the first "{" of the text).
size_t FindTopLevelKey(std::string_view s, std::string_view key);

// "port" spaces ":" spaces digits, at `at`. Sets the digit range.
bool MatchPortMember(std::string_view s, size_t at, size_t* digitsBegin, size_t* digitsEnd);

// The first "port": N whose key starts in [from, lastStart].
bool FindPortMember(std::string_view s, size_t from, size_t lastStart, size_t* keyPos,
                    size_t* digitsBegin, size_t* digitsEnd);

// Decimal text without sign to an unsigned value, saturating at `cap`+1.
unsigned long DigitsValue(std::string_view digits, unsigned long cap);

}  // namespace morvane::scan
