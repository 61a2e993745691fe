#include "tests/config/json_check.h"

#include <cctype>
#include <vector>

namespace morvane::test {
namespace {

class Checker {
 public:
  explicit Checker(const std::string& t) : t_(t) {}

  JsonCheck Run() {
    JsonCheck r;
    Ws();
    if (Value(0)) {
      Ws();
      if (i_ == t_.size()) {
        r.ok = true;
        return r;
      }
      Fail("trailing bytes");
    }
    r.errorAt = i_;
    r.error = err_;
    return r;
  }

  // Top-level member keys, in order (only after a successful run).
  std::vector<std::string> keys;

 private:
  bool Fail(const char* what) {
    if (err_.empty()) err_ = what;
    return false;
  }
  void Ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool Lit(const char* w) {
    size_t n = std::char_traits<char>::length(w);
    if (t_.compare(i_, n, w) != 0) return Fail("bad literal");
    i_ += n;
    return true;
  }
  bool String(std::string* out) {
    if (i_ >= t_.size() || t_[i_] != '"') return Fail("string expected");
    ++i_;
    while (i_ < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return Fail("control byte in string");
      if (c == '\\') {
        if (++i_ >= t_.size()) break;
        char e = t_[i_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (i_ + k >= t_.size() || !isxdigit(static_cast<unsigned char>(t_[i_ + k]))) return Fail("bad \\u");
          }
          i_ += 4;
        } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
          return Fail("bad escape");
        }
        if (out) out->push_back(e);
      } else if (out) {
        out->push_back(static_cast<char>(c));
      }
      ++i_;
    }
    return Fail("open string");
  }
  bool Number() {
    size_t s = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    if (i_ >= t_.size() || !isdigit(static_cast<unsigned char>(t_[i_]))) return Fail("bad number");
    if (t_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < t_.size() && isdigit(static_cast<unsigned char>(t_[i_]))) ++i_;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (i_ >= t_.size() || !isdigit(static_cast<unsigned char>(t_[i_]))) return Fail("bad fraction");
      while (i_ < t_.size() && isdigit(static_cast<unsigned char>(t_[i_]))) ++i_;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (i_ >= t_.size() || !isdigit(static_cast<unsigned char>(t_[i_]))) return Fail("bad exponent");
      while (i_ < t_.size() && isdigit(static_cast<unsigned char>(t_[i_]))) ++i_;
    }
    return i_ > s;
  }
  bool Value(int depth) {
    if (depth > 200) return Fail("too deep");
    if (i_ >= t_.size()) return Fail("value expected");
    char c = t_[i_];
    if (c == '{') return Object(depth);
    if (c == '[') return Array(depth);
    if (c == '"') return String(nullptr);
    if (c == 't') return Lit("true");
    if (c == 'f') return Lit("false");
    if (c == 'n') return Lit("null");
    return Number();
  }
  bool Object(int depth) {
    ++i_;
    Ws();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      Ws();
      std::string key;
      if (!String(&key)) return false;
      if (depth == 0) keys.push_back(key);
      Ws();
      if (i_ >= t_.size() || t_[i_] != ':') return Fail("colon expected");
      ++i_;
      Ws();
      if (!Value(depth + 1)) return false;
      Ws();
      if (i_ < t_.size() && t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < t_.size() && t_[i_] == '}') {
        ++i_;
        return true;
      }
      return Fail("comma or } expected");
    }
  }
  bool Array(int depth) {
    ++i_;
    Ws();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      Ws();
      if (!Value(depth + 1)) return false;
      Ws();
      if (i_ < t_.size() && t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < t_.size() && t_[i_] == ']') {
        ++i_;
        return true;
      }
      return Fail("comma or ] expected");
    }
  }

  const std::string& t_;
  size_t i_ = 0;
  std::string err_;
};

}  // namespace

JsonCheck CheckJson(const std::string& text) { return Checker(text).Run(); }

int CountTopLevelKey(const std::string& text, const std::string& key) {
  Checker c(text);
  if (!c.Run().ok) return -1;
  int n = 0;
  for (const std::string& k : c.keys) n += (k == key) ? 1 : 0;
  return n;
}

}  // namespace morvane::test
