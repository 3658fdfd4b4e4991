// Semaphore under mixed load: many threads take one semaphore shared and
// exclusively, with and without time limits, for a bounded number of rounds.
//
// Mutual exclusion is checked on every entry. A watchdog fails the test when
// nobody obtains the semaphore for kStallLimit while no test thread is inside
// and some wait: a wake-up that a hand-off lost leaves the queue asleep behind
// a lock that no running thread holds. A stalled run cannot be joined, so the
// watchdog reports the semaphore's state and ends the process with a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "threads/Thread.h"

using namespace corvane;

namespace {

using Clock = std::chrono::steady_clock;

// Far beyond any hand-off, even on two loaded processors under a sanitizer.
constexpr auto kStallLimit = std::chrono::seconds(20);

struct Mix {
  const char* name;
  int threads;
  int rounds;         // per thread
  int exclusive_pct;  // share of exclusive takes, the rest shared
  int timed_pct;      // share of takes with a limit of 0 to 2 ms
};

// What the workers share; every field but plain_ is atomic.
struct Load {
  Semaphore lock{1, 0};
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> waiting{0};  // workers inside p / p_shared
  std::atomic<int> violations{0};
  std::atomic<int64_t> obtained{0};  // successful takes: the progress measure
  std::atomic<int64_t> timed_out{0};
  std::atomic<int> finished{0};
  // Written under lock held exclusively, read under it shared: a data race if
  // exclusion fails.
  int64_t plain_ GUARDED_BY(lock) = 0;
  std::mutex done_mutex;
  std::condition_variable done;
};

uint32_t next_random(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

void hold_briefly(int pauses) {
  for (int i = 0; i < pauses; ++i) asm volatile("" ::: "memory");
}

// A take that did not succeed: only a timed take may fail, and only by time-out.
void count_time_out(Load& run, int timeout, int error) {
  if (error != SemaphoreTimeout || timeout < 0) run.violations.fetch_add(1);
  run.timed_out.fetch_add(1);
}

void take_and_give(Load& run, bool exclusive, int timeout) {
  run.waiting.fetch_add(1);
  if (exclusive) {
    int rc = run.lock.p(timeout);
    int error = errno;
    run.waiting.fetch_sub(1);
    if (rc != 0) return count_time_out(run, timeout, error);
    ExclusiveLock hold(run.lock, std::adopt_lock);
    run.obtained.fetch_add(1);
    if (run.writers.fetch_add(1) != 0 || run.readers.load() != 0) run.violations.fetch_add(1);
    ++run.plain_;
    hold_briefly(400);
    run.writers.fetch_sub(1);
  } else {
    int rc = run.lock.p_shared(timeout);
    int error = errno;
    run.waiting.fetch_sub(1);
    if (rc != 0) return count_time_out(run, timeout, error);
    SharedLock hold(run.lock, std::adopt_lock);
    run.obtained.fetch_add(1);
    run.readers.fetch_add(1);
    if (run.writers.load() != 0) run.violations.fetch_add(1);
    volatile int64_t seen = run.plain_;
    (void)seen;
    hold_briefly(100);
    run.readers.fetch_sub(1);
  }
}

void worker(Load& run, const Mix& mix, int index) {
  uint32_t x = 0x9e3779b9u * static_cast<uint32_t>(index + 1);
  for (int round = 0; round < mix.rounds; ++round) {
    bool exclusive = static_cast<int>(next_random(x) % 100) < mix.exclusive_pct;
    int timeout = static_cast<int>(next_random(x) % 100) < mix.timed_pct
                      ? static_cast<int>(next_random(x) % 3)
                      : -1;
    take_and_give(run, exclusive, timeout);
  }
  std::lock_guard<std::mutex> hold(run.done_mutex);
  run.finished.fetch_add(1);
  run.done.notify_all();
}

[[noreturn]] void report_stall(Load& run, const Mix& mix) {
  std::fprintf(stderr,
               "%s: no thread obtained the semaphore for %lld s with nobody inside: "
               "count %d, shared holders %d, queued %d, waiting %d, finished %d of %d, "
               "obtained %lld\n",
               mix.name, static_cast<long long>(kStallLimit.count()), run.lock.count(),
               run.lock.shared_holders(), run.lock.queued(), run.waiting.load(),
               run.finished.load(), mix.threads, static_cast<long long>(run.obtained.load()));
  std::fflush(stderr);
  ADD_FAILURE() << mix.name << ": stalled with a free lock and sleeping waiters";
  std::fflush(stdout);
  std::_Exit(EXIT_FAILURE);  // the stalled workers cannot be joined
}

// Waits for every worker, checking progress every 100 ms.
void watch(Load& run, const Mix& mix) {
  int64_t last = -1;
  Clock::time_point since = Clock::now();
  std::unique_lock<std::mutex> hold(run.done_mutex);
  while (run.finished.load() < mix.threads) {
    run.done.wait_for(hold, std::chrono::milliseconds(100));
    int64_t now = run.obtained.load();
    bool idle = run.readers.load() == 0 && run.writers.load() == 0 && run.waiting.load() > 0;
    if (now != last || !idle) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since > kStallLimit) {
      report_stall(run, mix);
    }
  }
}

// Shared takes in runs, broken by exclusive ones, build long groups of sleeping
// readers behind each writer; limits of 0 to 2 ms make waiters leave from every
// place in the queue while hand-offs pick them.
TEST(SemaphoreMixedTest, MixedSharedExclusiveAndTimedTakesNeverStallOrOverlap) {
  const Mix mixes[] = {
      {"mostly shared, 64 threads", 64, 600, 10, 10},
      {"half exclusive, many limits, 24 threads", 24, 1000, 50, 30},
  };
  for (const Mix& mix : mixes) {
    Load run;
    std::vector<std::thread> threads;
    threads.reserve(mix.threads);
    for (int i = 0; i < mix.threads; ++i)
      threads.emplace_back(worker, std::ref(run), std::cref(mix), i);
    watch(run, mix);
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(run.violations.load(), 0) << mix.name;
    EXPECT_EQ(run.obtained.load() + run.timed_out.load(),
              static_cast<int64_t>(mix.threads) * mix.rounds)
        << mix.name;
    EXPECT_EQ(run.lock.count(), 1) << mix.name;
    EXPECT_EQ(run.lock.shared_holders(), 0) << mix.name;
    EXPECT_EQ(run.lock.queued(), 0) << mix.name;
  }
}

}  // namespace
