#include "engine/common/exit_teardown.h"

#include <atomic>

namespace morvane {

namespace {
std::atomic<bool> g_exit_teardown_disabled{false};
}

void DisableExitTeardown() { g_exit_teardown_disabled = true; }

bool ExitTeardownDisabled() { return g_exit_teardown_disabled; }

}  // namespace morvane
