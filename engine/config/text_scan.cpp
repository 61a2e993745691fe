#include "engine/config/text_scan.h"

namespace morvane::scan {

namespace {

// Horspool's search; `fold` maps each byte before comparing.
template <class Fold>
size_t SkipSearch(std::string_view s, std::string_view lit, size_t from, Fold fold) {
  const size_t m = lit.size();
  if (from > s.size() || s.size() - from < m) return npos;
  if (m == 0) return from;
  size_t skip[256];
  for (size_t& k : skip) k = m;
  for (size_t i = 0; i + 1 < m; ++i) skip[static_cast<unsigned char>(fold(lit[i]))] = m - 1 - i;
  const char last = fold(lit[m - 1]);
  for (size_t i = from; i + m <= s.size();) {
    const char c = fold(s[i + m - 1]);
    if (c == last) {
      size_t k = 0;
      while (k + 1 < m && fold(s[i + k]) == fold(lit[k])) ++k;
      if (k + 1 == m) return i;
    }
    i += skip[static_cast<unsigned char>(c)];
  }
  return npos;
}

}  // namespace

size_t Find(std::string_view s, std::string_view lit, size_t from) {
  if (lit.size() < 4) return s.find(lit, from);
  return SkipSearch(s, lit, from, [](char c) { return c; });
}

size_t FindNoCase(std::string_view s, std::string_view lit, size_t from) {
  return SkipSearch(s, lit, from, LowerAscii);
}

size_t MatchKeyColon(std::string_view s, size_t at, std::string_view lit, bool noCase) {
  if (at > s.size() || s.size() - at < lit.size()) return npos;
  for (size_t k = 0; k < lit.size(); ++k) {
    char a = s[at + k], b = lit[k];
    if (noCase ? LowerAscii(a) != LowerAscii(b) : a != b) return npos;
  }
  size_t i = SkipSpace(s, at + lit.size());
  if (i >= s.size() || s[i] != ':') return npos;
  return SkipSpace(s, i + 1);
}

size_t MatchQuotedNonEmpty(std::string_view s, size_t at, size_t* innerBegin, size_t* innerEnd) {
  if (at >= s.size() || s[at] != '"') return npos;
  size_t close = s.find('"', at + 1);
  if (close == npos || close == at + 1) return npos;
  *innerBegin = at + 1;
  *innerEnd = close;
  return close + 1;
}

size_t SkipJsonString(std::string_view s, size_t at) {
  size_t i = at + 1;
  for (;;) {
    size_t q = s.find('"', i);
    if (q == npos) return npos;
    // A quote behind an odd run of backslashes is escaped.
    size_t b = q;
    while (b > at + 1 && s[b - 1] == '\\') --b;
    if ((q - b) % 2 == 0) return q + 1;
    i = q + 1;
  }
}

size_t FindDirectMemberKey(std::string_view s, size_t objOpen, std::string_view key) {
  if (objOpen >= s.size() || s[objOpen] != '{') return npos;
  int depth = 1;
  size_t i = objOpen + 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      size_t end = SkipJsonString(s, i);
      if (end == npos) return npos;
      if (depth == 1 && end - i - 2 == key.size() && s.compare(i + 1, key.size(), key) == 0) {
        size_t j = SkipSpace(s, end);
        if (j < s.size() && s[j] == ':') return i;
      }
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return npos;
    }
    ++i;
  }
  return npos;
}

size_t FindTopLevelKey(std::string_view s, std::string_view key) {
  size_t open = s.find('{');
  return open == npos ? npos : FindDirectMemberKey(s, open, key);
}

bool MatchPortMember(std::string_view s, size_t at, size_t* digitsBegin, size_t* digitsEnd) {
  size_t v = MatchKeyColon(s, at, "\"port\"");
  if (v == npos) return false;
  size_t e = MatchDigits(s, v);
  if (e == npos) return false;
  *digitsBegin = v;
  *digitsEnd = e;
  return true;
}

bool FindPortMember(std::string_view s, size_t from, size_t lastStart, size_t* keyPos,
                    size_t* digitsBegin, size_t* digitsEnd) {
  for (size_t q = FindBounded(s, "\"port\"", from, lastStart); q != npos;
       q = FindBounded(s, "\"port\"", q + 1, lastStart)) {
    if (MatchPortMember(s, q, digitsBegin, digitsEnd)) {
      *keyPos = q;
      return true;
    }
  }
  return false;
}

unsigned long DigitsValue(std::string_view digits, unsigned long cap) {
  unsigned long v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > cap) return cap + 1;
  }
  return v;
}

}  // namespace morvane::scan
