// corvaned: the process entry. Blocks the daemon's signals, creates the one daemon
// object, starts the daemon's main thread and waits in the origin thread until it
// ends (in practice the process ends through the daemon's exit).
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/Corvane.h"
#include "daemon/ServiceNotify.h"
#include "daemon/Signals.h"
#include "util/Dprintf.h"

namespace corvane {

namespace {

struct MainArgs {
  Corvane* daemon;
  int argc;
  char** argv;
};

// The session threads are many (one per connection) and shallow: give every thread
// a modest stack unless a sanitizer needs the default's room.
void set_thread_stack_size() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, 512 * 1024) == 0) pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
#endif
}

void main_thread(void* data) {
  MainArgs* a = static_cast<MainArgs*>(data);
  Corvane* d = a->daemon;
  d->parse_args(a->argc, a->argv);
  // The inherited descriptors were closed in main: the notification socket is ours.
  service_notifier().open_from_environment();
  if (start_signal_thread(d) < 0)
    Dprintf(D_GENERAL, "Cannot start the signal thread, errno = %d: signals are ignored.\n", errno);
  d->configure();
  d->prepare();
  // The daemon never detaches from its console, with or without -fg.
  Dprintf(D_GENERAL, "%s started, pid = %d\n", d->name(), static_cast<int>(getpid()));
  d->run();
  d->startup_finished();
  // The process ends through the daemon's exit; nothing posts this.
  Signal forever;
  for (;;) forever.wait();
}

}  // namespace

}  // namespace corvane

using namespace corvane;

int main(int argc, char** argv) {
  // Inherited descriptors are closed while this is the only thread: a close running
  // beside another thread could take a descriptor that thread has just opened (or
  // is about to close) and leave it working on someone else's file.
  for (int fd = 3; fd <= 511; ++fd) close(fd);
  // Before any thread exists, so that every thread has them blocked.
  block_daemon_signals();
  set_thread_stack_size();
  // Every connection holds a descriptor: allow as many as the hard limit does. A
  // soft limit may always be raised up to the hard one, so this cannot fail in
  // practice; if it did, the daemon would run with the limit it was given.
  raise_descriptor_limit();
  MainArgs args{new Corvane, argc, argv};
  int rc = run_main_thread(&main_thread, &args, 0);
  if (rc < 0) {
    Dprintf(D_GENERAL, "Cannot start main thread. rc = %d\n", rc);
    end_process(rc);
  }
  return 0;
}
