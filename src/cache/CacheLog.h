// The engine's log lines: "%-11s[%c]: (%3d) (%-10s) " (category, trace letter,
// thread number, cache name) followed by the message, through Dprintf.
//
// CACHE_LOG tests the logger's mask before anything else, so a line whose flag is
// masked out costs one atomic load: no formatting, no thread lookup.
#pragma once

#include "threads/Thread.h"
#include "util/Dprintf.h"

// The number the calling thread's log lines show.
inline int LogThreadNumber() { return current_thread()->number(); }

#define CACHE_LOG(flag, category, cacheName, fmt, ...)                                  \
  do {                                                                                  \
    if (global_logger()->enabled(flag))                                                 \
      Dprintf((flag), "%-11s[%c]: (%3d) (%-10s) " fmt, (category), flag_letter(flag),   \
              LogThreadNumber(), (cacheName), ##__VA_ARGS__);                           \
  } while (0)
