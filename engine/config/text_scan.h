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

// The texts these helpers read hold no comments: a configuration is read
// through StripXrayComments (engine/config/comments.h) once, when it
// arrives, so that the scanners read it as plain JSON, as Xray's decoder
// does. The structural helpers below never look inside a string.

// The first `c` at or after `from` that stands outside strings; npos when none.
size_t FindCode(std::string_view s, char c, size_t from = 0);

// The end of the JSON value that begins at `at` (the position after it):
// an object or array up to its matching bracket (both kinds counted), a
// string up to its closing quote, anything else up to the next blank,
// comma, bracket, colon or quote. npos when a bracket or string never closes.
size_t ValueEnd(std::string_view s, size_t at);

// One member of an object: key quotes included, value as ValueEnd reads it.
struct Member {
  size_t key = 0, keyEnd = 0;  // the opening quote, the position after the closing one
  size_t value = 0, valueEnd = 0;
  std::string_view Key(std::string_view s) const { return s.substr(key + 1, keyEnd - key - 2); }
};

// Calls fn(const Member&) for each member of the object whose "{" stands at
// `objOpen`, in order, until fn returns true; stops at the first byte that
// does not fit an object. True when fn stopped it.
template <class Fn>
bool ForEachMember(std::string_view s, size_t objOpen, Fn fn);

// Calls fn(begin, end) for each element of the array whose "[" stands at
// `arrOpen`, until fn returns true. True when fn stopped it.
template <class Fn>
bool ForEachElement(std::string_view s, size_t arrOpen, Fn fn);

// The member named `key` at the first level of the object whose "{" stands
// at `objOpen`: the position of the key's opening quote, or npos.
size_t FindDirectMemberKey(std::string_view s, size_t objOpen, std::string_view key);
// The same member, whole; false when there is none.
bool FindDirectMember(std::string_view s, size_t objOpen, std::string_view key, Member* out);

// The first "{" of the text outside strings: the top-level object.
inline size_t TopLevelObject(std::string_view s) { return FindCode(s, '{'); }

// The member key of the top-level object.
size_t FindTopLevelKey(std::string_view s, std::string_view key);
bool FindTopLevelMember(std::string_view s, std::string_view key, Member* out);
// The same, the key (raw bytes) compared ignoring ASCII case, as Xray's
// decoder matches its own member names.
bool FindTopLevelMemberNoCase(std::string_view s, std::string_view key, Member* out);

// True when the object or array opened at `open` has no member or element.
bool IsEmptyContainer(std::string_view s, size_t open);

// The string value at `at` without its quotes; false when no string stands there.
bool StringInner(std::string_view s, size_t at, size_t end, std::string_view* inner);

// "port" spaces ":" spaces digits, at `at`. Sets the digit range.
bool MatchPortMember(std::string_view s, size_t at, size_t* digitsBegin, size_t* digitsEnd);

// The first "port": N whose key starts in [from, lastStart].
bool FindPortMember(std::string_view s, size_t from, size_t lastStart, size_t* keyPos,
                    size_t* digitsBegin, size_t* digitsEnd);

// \d{1,3}(\.\d{1,3}){3}, the whole text.
bool IsDottedIpv4(std::string_view s);

// Decimal text without sign to an unsigned value, saturating at `cap`+1.
unsigned long DigitsValue(std::string_view digits, unsigned long cap);

// ---- template bodies ----

template <class Fn>
bool ForEachMember(std::string_view s, size_t objOpen, Fn fn) {
  if (objOpen >= s.size() || s[objOpen] != '{') return false;
  size_t i = SkipBlank(s, objOpen + 1);
  while (i < s.size() && s[i] == '"') {
    Member m;
    m.key = i;
    m.keyEnd = SkipJsonString(s, i);
    if (m.keyEnd == npos) return false;
    size_t c = SkipBlank(s, m.keyEnd);
    if (c >= s.size() || s[c] != ':') return false;
    m.value = SkipBlank(s, c + 1);
    m.valueEnd = ValueEnd(s, m.value);
    if (m.valueEnd == npos || m.valueEnd == m.value) return false;
    if (fn(static_cast<const Member&>(m))) return true;
    i = SkipBlank(s, m.valueEnd);
    if (i >= s.size() || s[i] != ',') return false;
    i = SkipBlank(s, i + 1);
  }
  return false;
}

template <class Fn>
bool ForEachElement(std::string_view s, size_t arrOpen, Fn fn) {
  if (arrOpen >= s.size() || s[arrOpen] != '[') return false;
  size_t i = SkipBlank(s, arrOpen + 1);
  while (i < s.size() && s[i] != ']') {
    size_t e = ValueEnd(s, i);
    if (e == npos || e == i) return false;
    if (fn(i, e)) return true;
    i = SkipBlank(s, e);
    if (i >= s.size() || s[i] != ',') return false;
    i = SkipBlank(s, i + 1);
  }
  return false;
}

}  // namespace morvane::scan
