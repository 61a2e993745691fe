// The connect sequence of a VPN-mode session, run on its connect thread.
#pragma once

class ConnectSteps;

// Every step in its order, then the watch over the two children until the
// session ends. A failed step cleans up and clears the running flag; a stop
// noticed on the way cleans up and leaves the flag to the stop. Exceptions
// pass to the caller.
void RunConnectSequence(ConnectSteps& steps);
