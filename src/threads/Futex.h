// The few platform calls under the semaphore guard and the wake-up event: a
// private futex wait and wake on a 32-bit word, a pause for spin loops, and the
// spin budget of a waiter.
//
// A futex wait may return early for no reason (a signal, a stale wake-up of a
// word whose memory was reused): every caller re-checks its word in a loop.
// Internal to the threads layer.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace corvane {

namespace futex {

// Sleeps while *word == expected, until woken or until the absolute
// CLOCK_MONOTONIC deadline (null: none). 0 when woken (or spuriously),
// EAGAIN when the word had already changed, ETIMEDOUT, or EINTR.
// `word` is the address of a 32-bit word (possibly half of a larger atomic).
inline int wait(const void* word, uint32_t expected, const timespec* deadline) {
  long rc = syscall(SYS_futex, word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, deadline,
                    nullptr, FUTEX_BITSET_MATCH_ANY);
  return rc == 0 ? 0 : errno;
}

// Wakes up to n threads sleeping on word.
inline void wake(const void* word, int n) {
  syscall(SYS_futex, word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, n, nullptr, nullptr, 0);
}

// One step of a spin loop: tells the core that this thread is waiting.
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

inline long long monotonic_nanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// True when spinning can pay off: another processor may run the thread that
// will end the wait. Computed once.
inline bool spinning_helps() {
  static const bool multi = sysconf(_SC_NPROCESSORS_ONLN) > 1;
  return multi;
}

}  // namespace futex

}  // namespace corvane
