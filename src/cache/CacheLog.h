// The thread number that the engine's session log lines show (SESSION_LOG,
// util/Dprintf.h).
#pragma once

#include "threads/Thread.h"
#include "util/Dprintf.h"

namespace corvane {

// The number the calling thread's log lines show.
inline int LogThreadNumber() { return current_thread()->number(); }

}  // namespace corvane
