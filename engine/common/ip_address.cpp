#include "engine/common/ip_address.h"

#include <cstdio>

namespace morvane {
namespace {

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseIpv4Address(std::string_view s, uint8_t (&out)[4]) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    size_t b = i;
    unsigned v = 0;
    while (i < s.size() && IsDigitChar(s[i]) && i - b < 3) v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    if (i == b || v > 255 || (i - b > 1 && s[b] == '0')) return false;
    out[part] = static_cast<uint8_t>(v);
  }
  return i == s.size();
}

bool ParseIpv6Address(std::string_view s, uint8_t (&out)[16]) {
  uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // the group index where "::" stands
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    i = 2;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t end = i;
    while (end < s.size() && s[end] != ':') ++end;
    if (s.substr(i, end - i).find('.') != std::string_view::npos) {
      // A dotted tail: the last 32 bits, and the end of the text.
      uint8_t v4[4];
      if (end != s.size() || count > 6 || !ParseIpv4Address(s.substr(i, end - i), v4)) return false;
      groups[count++] = static_cast<uint16_t>((v4[0] << 8) | v4[1]);
      groups[count++] = static_cast<uint16_t>((v4[2] << 8) | v4[3]);
      break;
    }
    if (count == 8 || end == i || end - i > 4) return false;
    unsigned v = 0;
    for (size_t k = i; k < end; ++k) {
      const int h = HexValue(s[k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    groups[count++] = static_cast<uint16_t>(v);
    i = end;
    if (i == s.size()) break;
    ++i;  // past the ':'
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++i;
    } else if (i == s.size()) {
      return false;  // a single trailing colon
    }
  }
  if (gap < 0 ? count != 8 : count > 7) return false;
  uint16_t full[8] = {};
  if (gap < 0) {
    for (int k = 0; k < 8; ++k) full[k] = groups[k];
  } else {
    const int tail = count - gap;
    for (int k = 0; k < gap; ++k) full[k] = groups[k];
    for (int k = 0; k < tail; ++k) full[8 - tail + k] = groups[gap + k];
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(full[k] & 0xFF);
  }
  return true;
}

bool IsIpv4Address(std::string_view text) {
  uint8_t ip[4];
  return ParseIpv4Address(text, ip);
}

bool IsIpv6Address(std::string_view text) {
  uint8_t ip[16];
  return ParseIpv6Address(text, ip);
}

std::string FormatIpv4Address(const uint8_t (&ip)[4]) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", unsigned{ip[0]}, unsigned{ip[1]}, unsigned{ip[2]},
                unsigned{ip[3]});
  return buf;
}

std::string FormatIpv6Address(const uint8_t (&ip)[16]) {
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>((ip[2 * k] << 8) | ip[2 * k + 1]);
  // The longest run of two or more zero groups (the first of equal runs) is written "::".
  int best = -1, bestLen = 1;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int e = k;
    while (e < 8 && g[e] == 0) ++e;
    if (e - k > bestLen) {
      best = k;
      bestLen = e - k;
    }
    k = e;
  }
  std::string out;
  char buf[8];
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      k += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof(buf), "%x", static_cast<unsigned>(g[k]));
    out += buf;
  }
  return out;
}

}  // namespace morvane
