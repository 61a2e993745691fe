// The service's reading of configuration text that its checks share: a JSON
// text with no comments left (the dispatcher strips them with Xray's own
// rules before anything reads it), members by position, keys and strings with
// their escapes decoded, names folded as Xray matches them.
#include "service/xray_json_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xray_json {

constexpr std::size_t npos = std::string::npos;

bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Blanks (the text holds no comments: they went before it was read).
std::size_t SkipIgnorable(const std::string& s, std::size_t i) {
  while (i < s.size() && IsJsonBlank(s[i])) ++i;
  return i;
}

// The position after the string whose quote stands at `at`; npos when it never closes.
std::size_t SkipString(const std::string& s, std::size_t at) {
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

// The position after the value that starts at `at`; npos when it does not end.
std::size_t SkipValue(const std::string& s, std::size_t at) {
  if (at >= s.size()) return npos;
  if (s[at] == '"') return SkipString(s, at);
  if (s[at] == '{' || s[at] == '[') {
    int depth = 0;
    std::size_t i = at;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        if (i == npos) return npos;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return npos;
  }
  // A number or a literal: up to the next separator.
  std::size_t i = at;
  while (i < s.size() && !IsJsonBlank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') {
    ++i;
  }
  return i == at ? npos : i;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code points of the string whose quote stands at `at` (UTF-8 and
// escapes decoded).
std::vector<uint32_t> DecodeString(const std::string& s, std::size_t at, std::size_t end) {
  std::vector<uint32_t> out;
  for (std::size_t i = at + 1; i + 1 < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0xC0 && c < 0xF8) {
      // A UTF-8 sequence: its code point (a broken one counts as U+FFFD).
      const int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      uint32_t v = c & (0x3F >> more);
      bool ok = i + static_cast<std::size_t>(more) < end - 1;
      for (int k = 1; ok && k <= more; ++k) {
        const unsigned char t = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        ok = (t & 0xC0) == 0x80;
        v = (v << 6) | (t & 0x3F);
      }
      if (ok) i += static_cast<std::size_t>(more);
      out.push_back(ok ? v : 0xFFFD);
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i + 1 > end - 1) break;
    const char e = s[i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t v = 0;
        bool ok = i + 4 < end - 1;
        for (int k = 1; ok && k <= 4; ++k) {
          const int h = HexValue(s[i + k]);
          ok = h >= 0;
          v = v * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
        }
        if (!ok) {
          out.push_back(0xFFFD);
          break;
        }
        i += 4;
        out.push_back(v);
        break;
      }
      default: out.push_back(static_cast<unsigned char>(e)); break;
    }
  }
  return out;
}

// Equal to the lower-case ASCII `word` under the core's case folding (which
// also takes U+017F for "s" and U+212A for "k").
bool FoldsTo(const std::vector<uint32_t>& key, const char* word) {
  std::size_t n = 0;
  for (; word[n]; ++n) {
    if (n >= key.size()) return false;
    uint32_t c = key[n];
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (c == 0x017F) c = 's';
    if (c == 0x212A) c = 'k';
    if (c != static_cast<unsigned char>(word[n])) return false;
  }
  return n == key.size();
}

bool KeyIs(const std::string& s, const Member& m, const char* word) {
  return FoldsTo(DecodeString(s, m.key, m.keyEnd), word);
}

bool IsWord(const std::vector<uint32_t>& text, const char* word) {
  std::size_t n = 0;
  for (; word[n]; ++n) {
    if (n >= text.size() || text[n] != static_cast<unsigned char>(word[n])) return false;
  }
  return n == text.size();
}

// The members of the object whose "{" stands at `open`; false when the
// object cannot be read to its end.
bool ReadMembers(const std::string& s, std::size_t open, std::vector<Member>* members) {
  std::size_t i = SkipIgnorable(s, open + 1);
  if (i < s.size() && s[i] == '}') return true;
  while (i < s.size()) {
    if (s[i] != '"') return false;
    Member m{};
    m.key = i;
    m.keyEnd = SkipString(s, i);
    if (m.keyEnd == npos) return false;
    i = SkipIgnorable(s, m.keyEnd);
    if (i >= s.size() || s[i] != ':') return false;
    m.value = SkipIgnorable(s, i + 1);
    m.valueEnd = SkipValue(s, m.value);
    if (m.valueEnd == npos) return false;
    members->push_back(m);
    i = SkipIgnorable(s, m.valueEnd);
    if (i >= s.size()) return false;
    if (s[i] == '}') return true;
    if (s[i] != ',') return false;
    i = SkipIgnorable(s, i + 1);
  }
  return false;
}

}  // namespace xray_json
