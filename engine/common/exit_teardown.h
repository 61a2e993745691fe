// Whether the engine's process-wide objects may still undo their work when
// they are destroyed at exit. A library that is being unloaded turns it off:
// its destructors run under the loader lock, where no thread or process may
// be started or waited for.
#pragma once

namespace morvane {

void DisableExitTeardown();
bool ExitTeardownDisabled();

}  // namespace morvane
