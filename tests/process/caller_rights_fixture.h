// The test process stands for the service's caller: the session's rights are
// made from its own token with the system's calls, and `extra` is set in
// their environment block (so that a double started with them finds its
// script). Dropped again at the end of the scope.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/process/child_launch.h"
#include "engine/process/child_token.h"

namespace morvane::test {

class SessionRightsForTest {
 public:
  explicit SessionRightsForTest(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::shared_ptr<const CallerRights> made = MakeCallerRights(RealTokenCalls(), GetCurrentProcess(), &error);
    if (!made) return;
    auto rights = std::make_shared<CallerRights>();
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), made->token.get(), GetCurrentProcess(), &copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    rights->token.reset(copy);
    rights->environment = BuildEnvironmentBlock(made->environment, extra);
    rights->user_sid = made->user_sid;
    rights->source_pid = made->source_pid;
    rights->session_id = made->session_id;
    rights_ = rights;
    SetSessionCallerRights(rights_);
  }
  ~SessionRightsForTest() { SetSessionCallerRights(nullptr); }
  SessionRightsForTest(const SessionRightsForTest&) = delete;
  SessionRightsForTest& operator=(const SessionRightsForTest&) = delete;

  bool made() const { return rights_ != nullptr; }
  const CallerRights& rights() const { return *rights_; }
  std::string error;

 private:
  std::shared_ptr<const CallerRights> rights_;
};

}  // namespace morvane::test
