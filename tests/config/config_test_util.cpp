#include "tests/config/config_test_util.h"

#include <gtest/gtest.h>

#include "engine/config/api_ports.h"
#include "tests/support/test_support.h"

namespace morvane::test {
namespace {

// The texts here are the shipped program's: its API ports, not the ones of
// this test's own that the test main chose.
class ShippedApiPorts : public ::testing::Environment {
 public:
  void SetUp() override { SetDefaultApiPortsForTesting(ApiPorts{}); }
};

const ::testing::Environment* const kShippedApiPorts = ::testing::AddGlobalTestEnvironment(new ShippedApiPorts);

}  // namespace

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
