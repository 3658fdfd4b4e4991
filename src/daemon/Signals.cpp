#include "daemon/Signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "daemon/Corvane.h"

namespace corvane {

namespace {

sigset_t daemon_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void signal_thread(void* data) {
  Corvane* daemon = static_cast<Corvane*>(data);
  const sigset_t set = daemon_signals();
  int stops = 0;
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) continue;
    if (signal_number == SIGHUP) {
      daemon->reopen_log();
    } else if (++stops == 1) {
      daemon->stop_signal(signal_number);
    } else {
      daemon->signal_log("Received %s again while shutting down: exiting at once.\n",
                         signal_number == SIGINT ? "SIGINT" : "SIGTERM");
      // Not end_process: its flush of every stdio stream would wait for a stream that
      // the stuck shutdown may hold. Log lines are flushed as they are written.
      _exit(1);
    }
  }
}

}  // namespace

void block_daemon_signals() {
  const sigset_t set = daemon_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  // A file-size limit makes a write fail (EFBIG), as a full disk does, instead of
  // ending the process.
  sigaction(SIGXFSZ, &ignore, nullptr);
}

int start_signal_thread(Corvane* daemon) { return start_thread(&signal_thread, daemon, 0, 4); }

}  // namespace corvane
