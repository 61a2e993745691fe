#include "tests/fuzz/json_parse.h"

namespace morvane::fuzz {
namespace {

class Parser {
 public:
  Parser(std::string_view t, bool comments) : t_(t), comments_(comments) {}

  ParsedJson Run() {
    ParsedJson r;
    Ws();
    r.objectRoot = i_ < t_.size() && t_[i_] == '{';
    members_ = r.objectRoot ? &r.members : nullptr;
    if (!Value(0)) return ParsedJson{};
    Ws();
    r.ok = i_ == t_.size() && !bad_;
    if (!r.ok) r.members.clear();
    return r;
  }

 private:
  void Ws() {
    for (;;) {
      while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
      if (!comments_ || i_ + 1 >= t_.size() || t_[i_] != '/') return;
      if (t_[i_ + 1] == '/') {
        size_t nl = t_.find('\n', i_ + 2);
        i_ = nl == std::string_view::npos ? t_.size() : nl + 1;
      } else if (t_[i_ + 1] == '*') {
        size_t close = t_.find("*/", i_ + 2);
        if (close == std::string_view::npos) {
          bad_ = true;  // an unclosed comment is no valid text
          i_ = t_.size();
          return;
        }
        i_ = close + 2;
      } else {
        return;
      }
    }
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
      std::string key(t_.substr(k + 1, i_ - k - 2));
      Ws();
      if (!Eat(':')) return false;
      Ws();
      size_t v = i_;
      if (!Value(depth + 1)) return false;
      if (depth == 0 && members_) members_->push_back({key, t_.substr(v, i_ - v)});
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
  bool comments_ = false;
  bool bad_ = false;
  size_t i_ = 0;
  std::vector<TopMember>* members_ = nullptr;
};

}  // namespace

ParsedJson ParseJson(std::string_view text, bool comments) { return Parser(text, comments).Run(); }

std::vector<std::string_view> TopValues(const ParsedJson& p, std::string_view key) {
  std::vector<std::string_view> out;
  for (const TopMember& m : p.members) {
    if (m.key == key) out.push_back(m.value);
  }
  return out;
}

}  // namespace morvane::fuzz
