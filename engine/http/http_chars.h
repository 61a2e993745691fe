// Byte classes of the HTTP client's text: what a URL, a request line and a
// status line may hold.
#pragma once

#include <string>

namespace morvane::http {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes allowed in a request line and a Host header: printable ASCII, no blank.
inline bool PrintableNoBlank(const std::string& s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace morvane::http
