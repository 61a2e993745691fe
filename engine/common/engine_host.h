// Which program the engine runs in. The tunnel service runs the engine with
// the rights of the machine's service account on behalf of whichever user
// sends it a configuration; what the engine lets that configuration do, and
// which settings of its own account it may change, depends on it.
#pragma once

namespace morvane {

// Called once by the tunnel service program before it serves anything.
void MarkEngineHostedByService();
bool EngineHostedByService();

}  // namespace morvane
