#include "tests/plugin/json_value.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace hosttest {

namespace {

class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  std::optional<flutter::EncodableValue> Document() {
    std::optional<flutter::EncodableValue> v = Value(0);
    Blank();
    if (!v || pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void Blank() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }
  bool Take(char c) {
    Blank();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Word(const char* w) {
    size_t n = std::char_traits<char>::length(w);
    if (s_.compare(pos_, n, w) != 0) return false;
    pos_ += n;
    return true;
  }

  std::optional<flutter::EncodableValue> Value(int depth) {
    if (depth > 64) return std::nullopt;
    Blank();
    if (pos_ >= s_.size()) return std::nullopt;
    char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      flutter::EncodableMap map;
      if (Take('}')) return flutter::EncodableValue(map);
      do {
        Blank();
        std::optional<std::string> key = String();
        if (!key || !Take(':')) return std::nullopt;
        std::optional<flutter::EncodableValue> v = Value(depth + 1);
        if (!v) return std::nullopt;
        map[flutter::EncodableValue(*key)] = *v;
      } while (Take(','));
      if (!Take('}')) return std::nullopt;
      return flutter::EncodableValue(map);
    }
    if (c == '[') {
      ++pos_;
      flutter::EncodableList list;
      if (Take(']')) return flutter::EncodableValue(list);
      do {
        std::optional<flutter::EncodableValue> v = Value(depth + 1);
        if (!v) return std::nullopt;
        list.push_back(*v);
      } while (Take(','));
      if (!Take(']')) return std::nullopt;
      return flutter::EncodableValue(list);
    }
    if (c == '"') {
      std::optional<std::string> text = String();
      if (!text) return std::nullopt;
      return flutter::EncodableValue(*text);
    }
    if (Word("true")) return flutter::EncodableValue(true);
    if (Word("false")) return flutter::EncodableValue(false);
    if (Word("null")) return flutter::EncodableValue();
    return Number();
  }

  std::optional<std::string> String() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return std::nullopt;
    ++pos_;
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (pos_ + 4 > s_.size()) return std::nullopt;
          unsigned cp = static_cast<unsigned>(std::strtoul(s_.substr(pos_, 4).c_str(), nullptr, 16));
          pos_ += 4;
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<flutter::EncodableValue> Number() {
    size_t start = pos_;
    bool integer = true;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c >= '0' && c <= '9') {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        integer = false;
        ++pos_;
      } else {
        break;
      }
    }
    std::string text = s_.substr(start, pos_ - start);
    if (text.empty() || text == "-") return std::nullopt;
    if (integer) {
      errno = 0;
      long long v = std::strtoll(text.c_str(), nullptr, 10);
      if (errno == 0) {
        if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
          return flutter::EncodableValue(static_cast<int32_t>(v));
        return flutter::EncodableValue(static_cast<int64_t>(v));
      }
    }
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    if (!end || *end != '\0') return std::nullopt;
    return flutter::EncodableValue(d);
  }

  const std::string& s_;
  size_t pos_ = 0;
};

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

template <typename N>
std::string Array(const std::vector<N>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ",";
    out += ToJson(flutter::EncodableValue(values[i]));
  }
  return out + "]";
}

}  // namespace

std::optional<flutter::EncodableValue> ParseJson(const std::string& text) { return Parser(text).Document(); }

std::string ToJson(const flutter::EncodableValue& value) {
  if (value.IsNull()) return "null";
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const int32_t* i = std::get_if<int32_t>(&value)) return std::to_string(*i);
  if (const int64_t* l = std::get_if<int64_t>(&value)) return std::to_string(*l);
  if (const double* d = std::get_if<double>(&value)) {
    if (!std::isfinite(*d)) return "null";
    char buf[40];
    std::snprintf(buf, sizeof(buf), "%.17g", *d);
    return buf;
  }
  if (const std::string* s = std::get_if<std::string>(&value)) return Quote(*s);
  if (const auto* u8 = std::get_if<std::vector<uint8_t>>(&value)) {
    std::vector<int32_t> wide(u8->begin(), u8->end());
    return Array(wide);
  }
  if (const auto* l32 = std::get_if<std::vector<int32_t>>(&value)) return Array(*l32);
  if (const auto* l64 = std::get_if<std::vector<int64_t>>(&value)) return Array(*l64);
  if (const auto* f64 = std::get_if<std::vector<double>>(&value)) return Array(*f64);
  if (const auto* f32 = std::get_if<std::vector<float>>(&value)) {
    std::vector<double> wide(f32->begin(), f32->end());
    return Array(wide);
  }
  if (const auto* list = std::get_if<flutter::EncodableList>(&value)) {
    std::string out = "[";
    for (size_t i = 0; i < list->size(); ++i) {
      if (i) out += ",";
      out += ToJson((*list)[i]);
    }
    return out + "]";
  }
  if (const auto* map = std::get_if<flutter::EncodableMap>(&value)) {
    std::string out = "{";
    bool first = true;
    for (const auto& entry : *map) {
      if (!first) out += ",";
      first = false;
      const std::string* key = std::get_if<std::string>(&entry.first);
      out += key ? Quote(*key) : Quote(ToJson(entry.first));
      out += ":" + ToJson(entry.second);
    }
    return out + "}";
  }
  return "null";
}

}  // namespace hosttest
