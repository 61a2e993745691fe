#include "tests/config/config_test_util.h"

#include "tests/support/test_support.h"

namespace morvane::test {

std::filesystem::path ConfigFixturesDir() {
  std::string unixPath = MORVANE_CONFIG_FIXTURES_UNIX;
  std::wstring w = L"Z:";
  for (char c : unixPath) w.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return std::filesystem::path(w);
}

std::string ReadFixture(const std::string& name) {
  return ReadFileBytes(ConfigFixturesDir() / Widen(name));
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace morvane::test
