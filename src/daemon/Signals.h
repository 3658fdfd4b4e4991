// The daemon's signals.
//
// No signal handler runs in the daemon: SIGTERM, SIGINT and SIGHUP are blocked in
// every thread and taken by one thread of their own with sigwait(), which then does
// the work in ordinary code:
//   SIGTERM, SIGINT  the shutdown of the shutdown command (Corvane::stop_signal);
//                    a second one while the daemon stops ends the process at once,
//                    with a log line and status 1;
//   SIGHUP           the log file is reopened (Corvane::reopen_log), nothing else.
// SIGPIPE is ignored: a write to a vanished peer fails with EPIPE instead.
#pragma once

namespace corvane {

class Corvane;

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every thread it
// starts afterwards, and ignores SIGPIPE. Call first in main, before any thread.
void block_daemon_signals();

// Starts the thread that takes the blocked signals for daemon. Returns its thread
// number, or -1 with errno set (the signals then stay blocked and are not acted on).
int start_signal_thread(Corvane* daemon);

}  // namespace corvane
