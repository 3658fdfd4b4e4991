// The trace flags: the bits a log message carries and a logger's mask holds.
//
// A message is written when its flags share a bit with the mask. Every flag is
// defined once, in CORVANE_TRACE_FLAGS below, with its value, the letter that the
// session log lines show for it ("[%c]") and whether the configuration's
// "trace-flags" list and corvanectl accept its name. The enumeration TraceFlag and
// the table kTraceFlags are both made from that list, so a name, its value and its
// letter cannot drift apart. Log calls name their flags (Dprintf(D_READ, ...)).
//
// Everything here is constant; safe from any thread.
#pragma once

namespace corvane {

// X(name, value, letter, configurable). Letter '?' marks a value with no letter of
// its own (D_NONE, D_ALL and D_FRAMEWORK are accepted by name but print '?').
// The configurable names keep their order: corvanectl lists them in it.
#define CORVANE_TRACE_FLAGS(X)                                                        \
  X(D_NONE, 0, '?', true)                                                             \
  X(D_ALL, -7, '?', true)        /* every bit but 2 and 4 */                          \
  X(D_FRAMEWORK, 0x8, '?', true) /* connections, listeners, outbound progress */      \
  X(D_WRITE, 0x10, 'W', true)                                                         \
  X(D_READ, 0x20, 'R', true)                                                          \
  X(D_OPEN, 0x40, 'O', true)                                                          \
  X(D_CLOSE, 0x80, 'C', true)                                                         \
  X(D_PURGE, 0x100, 'P', true)       /* purge and dependency commands */              \
  X(D_TRANSACTION, 0x200, 'T', true) /* session start and end, command dispatch */    \
  X(D_MANAGER, 0x400, 'M', true)     /* expiration, synchronization, restore */       \
  X(D_ALLOCATE, 0x800, 'L', true)    /* memory and disk space accounting */           \
  X(D_API, 0x1000, 'I', true)                                                         \
  X(D_STATISTICS, 0x2000, 'S', true)                                                  \
  X(D_TIMING, 0x4000, 'M', true)    /* transaction timing lines */                    \
  X(D_ADMIN, 0x8000, 'N', true)     /* administration commands */                     \
  X(D_GENERAL, 0x1, 'A', false)     /* errors, start-up and shutdown; default mask */ \
  X(D_NO_STAMP, 0x2, '?', false)    /* no time stamp in front of the line */          \
  X(D_TRANLOG, 0x10000, '?', false) /* transaction-log lines */                       \
  X(D_PAGE, 0x20000, 'G', false)    /* the page command */

enum TraceFlag : int {
#define CORVANE_TRACE_FLAG_ENUM(name, value, letter, configurable) name = (value),
  CORVANE_TRACE_FLAGS(CORVANE_TRACE_FLAG_ENUM)
#undef CORVANE_TRACE_FLAG_ENUM
};

struct TraceFlagInfo {
  const char* name;  // "D_READ"
  int value;
  char letter;        // '?' when the value has none
  bool configurable;  // accepted by name in "trace-flags" and by corvanectl
};

inline constexpr TraceFlagInfo kTraceFlags[] = {
#define CORVANE_TRACE_FLAG_ROW(name, value, letter, configurable) \
  {#name, (value), (letter), (configurable)},
    CORVANE_TRACE_FLAGS(CORVANE_TRACE_FLAG_ROW)
#undef CORVANE_TRACE_FLAG_ROW
};

// The trace letter of a single flag in the low byte ('?' for a value without one
// and for combinations); the bits of flag above the lowest eight are kept. Print it
// with %c.
constexpr int flag_letter(int flag) noexcept {
  int letter = '?';
  for (const TraceFlagInfo& f : kTraceFlags)
    if (f.value == flag) letter = f.letter;
  return (flag & ~0xff) | letter;
}

}  // namespace corvane
