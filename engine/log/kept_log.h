// The process's open tunnel.log, kept between lines, and the mutex that
// orders this process's threads around it. For engine/log only.
#pragma once

#include <mutex>

#include "engine/common/win_handle.h"

namespace TunnelLog {

// The process's open tunnel.log, kept between lines. `mutex` orders the
// threads of this process and is taken before the log mutex, which orders
// the processes. Never destroyed: exit-time destructors elsewhere still log.
struct KeptLog {
  // Timed: a thread that ended in the middle of a line (every other thread is
  // ended abruptly when the process exits) never lets go of it.
  std::timed_mutex mutex;
  morvane::UniqueHandle file;
};

KeptLog& Kept();

}  // namespace TunnelLog
