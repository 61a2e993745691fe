// The rotation of a tunnel.log that a reader keeps from being renamed: copied
// to tunnel.log.old and cut in place. For engine/log only.
#pragma once

namespace TunnelLog {

// The rotation for a tunnel.log that cannot be renamed (a reader holds it
// without delete sharing: a C runtime fopen, std::ifstream, many log
// viewers), which such readers still allow: with the log mutex held (the
// caller's) and the range lock (every writer takes it), copy the file to
// tunnel.log.old and cut it to nothing in place. Every writer's handle stays
// good: they append at the new end. Runs with both folders pinned. False,
// with nothing cut, when any step fails (an account that may only append to
// tunnel.log cannot cut it).
bool CopyAndCut();

}  // namespace TunnelLog
