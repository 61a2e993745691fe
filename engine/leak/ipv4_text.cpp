#include "engine/leak/ipv4_text.h"

bool IsDottedIPv4(const std::string& text) {
  if (text.empty()) return false;
  int value = 0;
  bool hasDigit = false;
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      if (!hasDigit || dots >= 3) return false;
      ++dots;
      value = 0;
      hasDigit = false;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (value > 255) return false;
      hasDigit = true;
    } else {
      return false;
    }
  }
  return hasDigit && dots == 3;
}
