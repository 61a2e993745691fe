/*
 * Checks JSON text for the fuzz harness and reports where each top-level member's value lies.
 * ParseJson can first pass the text through XrayReading, which drops comments. It then runs
 * Parser, which moves one index through the text by recursive descent and records each member's
 * raw key, value text and offset, but only at depth 0 of an object root. The parsed text is kept
 * in a shared string so those views live as long as the result. DecodeString and KeyIs turn raw
 * string bytes into decoded bytes and compare them with a lowercase name.
 */
#include "tests/fuzz/json_parse.h"

#include <cstdint>

namespace morvane::fuzz {
namespace {

// What Xray's comment filter passes on, byte by byte. A "/" that opens no
// comment is passed with the byte after it, and the filter stays where it
// was: so every later byte gets a "/" in front until a "/" or "*" comes.
std::string XrayReading(std::string_view t) {
  // kCodeEsc and kStrEsc mean a backslash was just read; kLine drops bytes up to the newline;
  // kBlock and kBlockStar track a block comment and whether its last byte was "*".
  enum { kCode, kCodeEsc, kStr, kStrEsc, kSlash, kLine, kBlock, kBlockStar } st = kCode;
  char q = 0;
  std::string o;
  for (char c : t) {
    if (st == kCode) {
      if (c == '"' || c == '\'') { q = c; st = kStr; o += c; }
      else if (c == '\\') st = kCodeEsc;
      else if (c == '#') st = kLine;
      else if (c == '/') st = kSlash;
      else o += c;
    } else if (st == kCodeEsc || st == kStrEsc) {
      // An escape is passed on whole and its second byte is never acted on, so \" outside a string
      // opens none and \" inside one does not close it.
      o += '\\';
      o += c;
      st = st == kCodeEsc ? kCode : kStr;
    } else if (st == kStr) {
      if (c == '\\') { st = kStrEsc; continue; }
      if (c == q) st = kCode;
      o += c;
    } else if (st == kSlash) {
      if (c == '/') st = kLine;
      else if (c == '*') st = kBlock;
      else { o += '/'; o += c; }
    } else if (st == kLine) {
      if (c == '\n') { o += c; st = kCode; }
    } else {
      if (c == '\n') o += c;
      else if (c == '*') st = kBlockStar;
      else if (c == '/' && st == kBlockStar) st = kCode;
      else st = kBlock;
    }
  }
  return o;
}

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  ParsedJson Run(bool firstValue) {
    ParsedJson r;
    Ws();
    // objectRoot is set from the first byte alone, before the value is checked.
    r.objectRoot = i_ < t_.size() && t_[i_] == '{';
    members_ = r.objectRoot ? &r.members : nullptr;
    if (!Value(0)) return ParsedJson{};
    Ws();
    // With firstValue, bytes after the first value are ignored, so "{} x" passes.
    r.ok = (firstValue || i_ == t_.size()) && !bad_;
    if (!r.ok) r.members.clear();
    return r;
  }

 private:
  void Ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool Eat(char c) {
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  static bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  bool String() {
    if (!Eat('"')) return false;
    while (i_ < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ >= t_.size()) return false;
        char e = t_[i_++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (i_ >= t_.size() || !Hex(t_[i_])) return false;
            ++i_;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
    }
    return false;
  }
  bool Digits() {
    size_t s = i_;
    while (i_ < t_.size() && Digit(t_[i_])) ++i_;
    return i_ > s;
  }
  bool Number() {
    Eat('-');
    if (i_ >= t_.size() || !Digit(t_[i_])) return false;
    // A leading "0" takes no more digits: in "01" the "1" is left over, so the text fails unless
    // firstValue is set.
    if (t_[i_] == '0') {
      ++i_;
    } else {
      Digits();
    }
    if (Eat('.') && !Digits()) return false;
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }
  bool Literal(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool Value(int depth) {
    // The outermost value is depth 0, so a 66th nested container fails.
    if (depth > 64 || i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '{': return Object(depth);
      case '[': return Array(depth);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }
  bool Object(int depth) {
    ++i_;
    Ws();
    if (Eat('}')) return true;
    for (;;) {
      Ws();
      size_t k = i_;
      if (!String()) return false;
      // k is the opening quote and i_ is past the closing one: for "ab" at k=5, i_ is 9 and the
      // key is substr(6, 2). Escapes stay undecoded.
      std::string key(t_.substr(k + 1, i_ - k - 2));
      Ws();
      if (!Eat(':')) return false;
      Ws();
      size_t v = i_;
      if (!Value(depth + 1)) return false;
      // Only depth-0 members of the root object are recorded; duplicate keys each get an entry, in
      // order.
      if (depth == 0 && members_) members_->push_back({key, t_.substr(v, i_ - v), v});
      Ws();
      if (Eat(',')) continue;
      return Eat('}');
    }
  }
  bool Array(int depth) {
    ++i_;
    Ws();
    if (Eat(']')) return true;
    for (;;) {
      Ws();
      if (!Value(depth + 1)) return false;
      Ws();
      if (Eat(',')) continue;
      return Eat(']');
    }
  }

  std::string_view t_;
  bool bad_ = false;
  size_t i_ = 0;
  std::vector<TopMember>* members_ = nullptr;
};

}  // namespace

ParsedJson ParseJson(std::string_view text, bool comments, bool firstValue) {
  // The members' views point into this shared string, so they stay valid while r.text lives.
  auto owned = std::make_shared<const std::string>(comments ? XrayReading(text) : std::string(text));
  ParsedJson r = Parser(*owned).Run(firstValue);
  r.text = owned;
  return r;
}

std::vector<TopMember> ObjectMembers(std::string_view object) {
  // No copy is made, so the returned views point into the caller's buffer.
  ParsedJson r = Parser(object).Run(false);
  return r.objectRoot ? r.members : std::vector<TopMember>{};
}

namespace {

void AppendUtf8(std::string* out, uint32_t cp) {
  // Encodes cp in one to four bytes by range, e.g. 0xE9 gives 0xC3 0xA9.
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

uint32_t Hex4(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    char c = s[at + k];
    // (c | 0x20) lowercases A-F; the four bytes must already be hex digits, as String() checks.
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

}  // namespace

bool DecodeString(std::string_view q, std::string* out) {
  // Only the surrounding quotes are checked; the escapes inside are taken to be as String()
  // accepts them.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  out->clear();
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] != '\\') {
      *out += q[i];
      continue;
    }
    char e = q[++i];
    switch (e) {
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case 'u': {
        uint32_t cp = Hex4(q, i + 1);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < q.size() && q[i + 1] == '\\' && q[i + 2] == 'u') {
          uint32_t lo = Hex4(q, i + 3);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        // A surrogate with no valid partner becomes U+FFFD.
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        AppendUtf8(out, cp);
        break;
      }
      default: *out += e; break;
    }
  }
  return true;
}

bool KeyIs(std::string_view rawKey, std::string_view lowerName) {
  std::string key;
  // The raw key is wrapped in quotes so its escapes decode as a JSON string.
  if (!DecodeString("\"" + std::string(rawKey) + "\"", &key)) return false;
  size_t i = 0, n = 0;
  for (; n < lowerName.size(); ++n) {
    if (i >= key.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    char folded = 0;
    if (c < 0x80) {
      folded = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      i += 1;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {  // U+017F, long s
      folded = 's';
      i += 2;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A, Kelvin sign
      folded = 'k';
      i += 3;
    } else {
      return false;
    }
    if (folded != lowerName[n]) return false;
  }
  // The whole key must be used: "keys" does not match "key".
  return i == key.size();
}

std::vector<std::string_view> TopValues(const ParsedJson& p, std::string_view key) {
  std::vector<std::string_view> out;
  for (const TopMember& m : p.members) {
    // Keys compare as raw bytes, so an escaped or differently cased spelling is not found here.
    if (m.key == key) out.push_back(m.value);
  }
  return out;
}

}  // namespace morvane::fuzz
