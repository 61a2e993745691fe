// Service-manager helpers shared by the client's request and identity code.
#pragma once

#include <windows.h>

namespace morvane::ipc {

// The connect-only service manager handle, kept for the process; null while
// it cannot be opened (the next call tries again).
SC_HANDLE KeptServiceManager();

// False only when the service manager says that no instance of the pipe can
// come: the service does not exist, or it is stopped or stopping. Any doubt
// answers true.
bool TunnelServiceMayServePipe();

}  // namespace morvane::ipc
