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

size_t FindCode(std::string_view s, char c, size_t from) {
  size_t i = from;
  while (i < s.size()) {
    char ch = s[i];
    if (ch == c) return i;
    if (ch == '"') {
      i = SkipJsonString(s, i);
      if (i == npos) return npos;
    } else {
      ++i;
    }
  }
  return npos;
}

size_t ValueEnd(std::string_view s, size_t at) {
  if (at >= s.size()) return npos;
  char c = s[at];
  if (c == '"') return SkipJsonString(s, at);
  if (c == '{' || c == '[') {
    long depth = 0;
    size_t i = at;
    while (i < s.size()) {
      char ch = s[i];
      if (ch == '"') {
        i = SkipJsonString(s, i);
        if (i == npos) return npos;
        continue;
      }
      if (ch == '{' || ch == '[') {
        ++depth;
      } else if ((ch == '}' || ch == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return npos;
  }
  size_t i = at;
  while (i < s.size()) {
    char ch = s[i];
    if (IsBlank(ch) || ch == ',' || ch == '}' || ch == ']' || ch == ':' || ch == '"' || ch == '{' ||
        ch == '[') {
      break;
    }
    ++i;
  }
  return i;
}

size_t FindDirectMemberKey(std::string_view s, size_t objOpen, std::string_view key) {
  Member m;
  return FindDirectMember(s, objOpen, key, &m) ? m.key : npos;
}

bool FindDirectMember(std::string_view s, size_t objOpen, std::string_view key, Member* out) {
  return ForEachMember(s, objOpen, [&](const Member& m) {
    if (m.Key(s) != key) return false;
    *out = m;
    return true;
  });
}

size_t FindTopLevelKey(std::string_view s, std::string_view key) {
  size_t open = TopLevelObject(s);
  return open == npos ? npos : FindDirectMemberKey(s, open, key);
}

bool FindTopLevelMember(std::string_view s, std::string_view key, Member* out) {
  size_t open = TopLevelObject(s);
  return open != npos && FindDirectMember(s, open, key, out);
}

bool FindTopLevelMemberNoCase(std::string_view s, std::string_view key, Member* out) {
  size_t open = TopLevelObject(s);
  return open != npos && ForEachMember(s, open, [&](const Member& m) {
           std::string_view k = m.Key(s);
           if (k.size() != key.size()) return false;
           for (size_t i = 0; i < k.size(); ++i) {
             if (LowerAscii(k[i]) != LowerAscii(key[i])) return false;
           }
           *out = m;
           return true;
         });
}

bool IsEmptyContainer(std::string_view s, size_t open) {
  if (open >= s.size()) return false;
  char close = s[open] == '{' ? '}' : s[open] == '[' ? ']' : 0;
  if (!close) return false;
  size_t i = SkipBlank(s, open + 1);
  return i < s.size() && s[i] == close;
}

bool StringInner(std::string_view s, size_t at, size_t end, std::string_view* inner) {
  if (at >= s.size() || s[at] != '"' || end < at + 2 || end > s.size() || s[end - 1] != '"') return false;
  *inner = s.substr(at + 1, end - at - 2);
  return true;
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

// \d{1,3}(\.\d{1,3}){3}, the whole text.
bool IsDottedIpv4(std::string_view s) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    while (i < s.size() && i - start < 3 && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

unsigned long DigitsValue(std::string_view digits, unsigned long cap) {
  // unsigned long is 32 bits on Windows: test before multiplying.
  unsigned long v = 0;
  for (char c : digits) {
    const unsigned long d = static_cast<unsigned long>(c - '0');
    if (cap < d || v > (cap - d) / 10) return cap + 1;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace morvane::scan
