// Threads: numbers, the registry and the start-up and end-of-process hand-shake.
//
// Invariants: a Thread is in the registry (under its kernel id) from the moment it
// runs until Thread::key_distruct removes and frees it, or, once the process is
// ending, until the process ends. The process-wide records below are allocated once
// and never freed, so that threads still running while the process exits never
// touch destroyed objects.
//
// The origin lock is the origin Thread's own lock: the origin never holds it for
// long, it guards the end-of-process hand-shake. Numbers come from an atomic
// counter, so no lock is needed to assign them.
//
// Lock order: registry mutex and origin lock are leaves; neither is held while
// taking any other lock. A semaphore guard may be held while the registry mutex is
// taken (a thread's first wait registers it).
#include "threads/Thread.h"

#include "threads/Futex.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace corvane {

namespace {

// Messages of the primitives go to standard output, flushed at once: the process
// may end right after them.
void print(const char* format, int value) {
  std::printf(format, value);
  std::fflush(stdout);
}

pid_t kernel_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

struct Registry {
  Mutex mutex;
  SparseIdTable<Thread> table GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

struct Origin {
  Thread* thread = nullptr;  // set once by run_main_thread
  std::atomic<bool> prepared{false};
  std::atomic<bool> ending{false};  // the process-ending flag
};

Origin& origin() {
  static Origin* o = new Origin();
  return *o;
}

// Thread numbers: the origin has -1, every other thread the next value from 1.
std::atomic<int> next_number{1};

// The calling thread's Thread, so that current_thread() takes no lock.
thread_local Thread* tls_current = nullptr;

void register_thread(Thread* t) {
  Registry& r = registry();
  LockGuard hold(r.mutex);
  r.table.set(static_cast<uint32_t>(t->id()), t);
}

void unregister_thread(Thread* t) {
  Registry& r = registry();
  LockGuard hold(r.mutex);
  if (r.table.find(static_cast<uint32_t>(t->id())) == t)
    r.table.set(static_cast<uint32_t>(t->id()), nullptr);
}

Thread* lookup_thread(pid_t id) {
  Registry& r = registry();
  LockGuard hold(r.mutex);
  return r.table.find(static_cast<uint32_t>(id));
}

struct timespec monotonic_deadline(int timeout) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += timeout / 1000;
  ts.tv_nsec += static_cast<long>(timeout % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace

// ---- WakeEvent ----

// set() publishes kSet and wakes the waiter only when it sleeps; wait() consumes
// kSet, or marks kSleeping and sleeps on the word. A poke turns kSleeping into
// kPoked and wakes the waiter, which clears it and spins once more before it
// sleeps again; set() wakes a waiter that is sleeping or poked, so a setting
// never depends on a poke's wake-up. The release of set() and the acquire of consume() order what
// the setter wrote before the setting.

bool WakeEvent::consume() {
  uint32_t expected = kSet;
  return state_.compare_exchange_strong(expected, kClear, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

bool WakeEvent::spin_until_set(long long nanos) {
  long long end = futex::monotonic_nanos() + nanos;
  for (unsigned i = 1;; ++i) {
    if (state_.load(std::memory_order_relaxed) == kSet && consume()) return true;
    futex::pause();
    if ((i & 63) == 0 && futex::monotonic_nanos() >= end) return false;
  }
}

int WakeEvent::set() {
  // A poked waiter may still sleep: the poke's wake-up comes after its
  // semaphore's guard and may not have been made yet.
  uint32_t old = state_.exchange(kSet, std::memory_order_release);
  if (old == kSleeping || old == kPoked) futex::wake(&state_, 1);
  return 0;
}

bool WakeEvent::mark_poked() {
  uint32_t sleeping = kSleeping;
  return state_.compare_exchange_strong(sleeping, kPoked, std::memory_order_relaxed);
}

void WakeEvent::wake_word(const void* word) { futex::wake(word, 1); }

int WakeEvent::wait(int timeout, long long spin_nanos, bool spin_first) {
  if (consume()) return 0;
  if (timeout == 0) return ETIMEDOUT;
  if (!futex::spinning_helps()) spin_nanos = 0;
  long long end = timeout > 0 ? futex::monotonic_nanos() + timeout * 1000000LL : 0;
  auto spin = [&]() {
    long long nanos = spin_nanos;
    if (timeout > 0 && nanos > end - futex::monotonic_nanos())
      nanos = end - futex::monotonic_nanos();
    return nanos > 0 && spin_until_set(nanos);
  };
  if (spin_first && spin()) return 0;
  struct timespec deadline {};
  if (timeout > 0) deadline = monotonic_deadline(timeout);
  for (;;) {
    uint32_t s = state_.load(std::memory_order_relaxed);
    if (s == kSet) {
      if (consume()) return 0;
      continue;
    }
    if (s == kPoked) {
      if (!state_.compare_exchange_weak(s, kClear, std::memory_order_relaxed)) continue;
      if (spin()) return 0;
      continue;
    }
    if (s == kClear && !state_.compare_exchange_weak(s, kSleeping, std::memory_order_relaxed))
      continue;
    int rc = futex::wait(&state_, kSleeping, timeout > 0 ? &deadline : nullptr);
    if (rc == ETIMEDOUT) {
      if (consume()) return 0;
      // Clear a sleeping or poked mark (a poke may land meanwhile); keep a setting.
      uint32_t now = state_.load(std::memory_order_relaxed);
      while (now != kSet && !state_.compare_exchange_weak(now, kClear, std::memory_order_relaxed)) {
      }
      return ETIMEDOUT;
    }
  }
}

// ---- ThreadEntry ----

bool ThreadEntry::accepts(int kind) const {
  switch (shape) {
    case Self: return kind == 1;
    case Data: return kind == 2 || kind == 4;
    case DataInt: return kind == 3 || kind == 5 || kind == 6;
    case SelfResult: return kind == 7;
    case DataResult: return kind == 8 || kind == 10;
    case DataIntResult: return kind == 9 || kind == 11 || kind == 12;
    case None: break;
  }
  return false;
}

int ThreadEntry::default_kind() const {
  switch (shape) {
    case Self: return 1;
    case Data: return 4;
    case DataInt: return 5;
    case SelfResult: return 7;
    case DataResult: return 10;
    case DataIntResult: return 11;
    case None: break;
  }
  return 0;
}

// ---- Thread ----

Thread::~Thread() {
  if (own_lock_ready_) pthread_mutex_destroy(&own_lock_);
}

int Thread::init(const char** which_failed) {
  int rc = pthread_mutex_init(&own_lock_, nullptr);
  if (rc != 0) {
    *which_failed = "mutex";
    return rc;
  }
  own_lock_ready_ = true;
  rc = wake_.init();
  if (rc != 0) {
    *which_failed = "event";
    return rc;
  }
  return 0;
}

Thread* Thread::create(bool origin) {
  Thread* t = new (std::nothrow) Thread();
  if (t == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  const char* which = "";
  int rc = t->init(&which);
  if (rc == 0) return t;
  bool mutex = which[0] == 'm';
  print(origin ? (mutex ? "Could not initialize origin thread mutex.  error id = %d\n"
                        : "Could not initialize origin thread event.  error id = %d\n")
               : (mutex ? "Could not initialize new thread mutex.  error id = %d\n"
                        : "Could not initialize new thread event.  error id = %d\n"),
        rc);
  delete t;
  errno = rc;
  return nullptr;
}

// Creates and starts a thread; main marks the one run_main_thread starts.
int Thread::start(ThreadEntry entry, void* data, int integer, int kind, bool main) {
  if (!entry.accepts(kind)) {
    errno = EINVAL;
    return -1;
  }
  Thread* t = create(false);
  if (t == nullptr) return -1;
  int number = next_number.fetch_add(1);
  t->number_ = number;
  t->entry_ = entry;
  t->data_ = data;
  t->integer_ = integer;
  t->kind_ = kind;
  t->main_ = main;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t handle;
    rc = pthread_create(&handle, &attr, &Thread::startup, t);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    delete t;  // the platform thread never ran: t is still ours
    errno = rc;
    return -1;
  }
  return number;  // t may be gone already
}

void* Thread::startup(void* arg) {
  Thread* t = static_cast<Thread*>(arg);
  t->id_ = kernel_thread_id();
  t->handle_ = pthread_self();
  register_thread(t);
  tls_current = t;
  int rc = pthread_mutex_lock(&t->own_lock_);
  if (rc != 0) {
    print(
        "Thread::startup() -> unable to obtain Thread's main mutex lock - aborted start.  error_id "
        "= %d\n",
        rc);
  } else {
    t->own_lock_held_ = true;
    t->run_entry();
  }
  key_distruct(t);
  return nullptr;
}

void Thread::run_entry() {
  switch (entry_.shape) {
    case ThreadEntry::Self: entry_.fn.self(this); break;
    case ThreadEntry::Data: entry_.fn.data(data_); break;
    case ThreadEntry::DataInt: entry_.fn.data_int(data_, integer_); break;
    case ThreadEntry::SelfResult: result_ = entry_.fn.self_result(this); break;
    case ThreadEntry::DataResult: result_ = entry_.fn.data_result(data_); break;
    case ThreadEntry::DataIntResult: result_ = entry_.fn.data_int_result(data_, integer_); break;
    case ThreadEntry::None: break;
  }
}

void Thread::key_distruct(Thread* t) {
  Origin& o = origin();
  if (o.ending.load()) return;  // the process is ending: leave everything as it is
  bool main = t->main_;
  unregister_thread(t);
  if (tls_current == t) tls_current = nullptr;
  if (t->own_lock_held_) pthread_mutex_unlock(&t->own_lock_);
  delete t;
  if (!o.prepared.load()) return;  // no origin waits for this process
  Thread* origin_thread = o.thread;
  int rc = pthread_mutex_lock(&origin_thread->own_lock_);
  if (rc != 0) {
    print("Thread::key_distruct() -> Could not lock the origin mutex.  rc=%d\n", rc);
    return;
  }
  if (main) {
    o.ending.store(true);
    rc = origin_thread->wake_.set();
    if (rc != 0)
      print("Thread::key_distruct() -> Could not signal origin thread.  error_id = %d\n", rc);
  }
  rc = pthread_mutex_unlock(&origin_thread->own_lock_);
  if (rc != 0)
    print("Thread::key_distruct() -> Could not unlock the origin mutex.  error_id = %d\n", rc);
}

// Frees the Thread of a platform thread that was not started here when that
// thread ends.
struct ThreadAdoption {
  Thread* thread = nullptr;
  ~ThreadAdoption() {
    if (thread == nullptr || origin().ending.load()) return;
    unregister_thread(thread);
    if (tls_current == thread) tls_current = nullptr;
    delete thread;
  }
};

Thread* current_thread() {
  if (tls_current != nullptr) return tls_current;
  pid_t id = kernel_thread_id();
  Thread* t = lookup_thread(id);
  if (t != nullptr) {
    tls_current = t;
    return t;
  }
  t = Thread::create(false);
  if (t == nullptr) {
    if (errno == ENOMEM) return nullptr;
    std::exit(-1);  // a thread without a wake-up event cannot wait on anything
  }
  t->number_ = next_number.fetch_add(1);
  t->id_ = id;
  t->handle_ = pthread_self();
  t->adopted_ = true;
  register_thread(t);
  tls_current = t;
  static thread_local ThreadAdoption adoption;
  adoption.thread = t;
  return t;
}

int start_thread(ThreadEntry entry, void* data, int integer, int kind) {
  return Thread::start(entry, data, integer, kind, false);
}

int run_main_thread(ThreadEntry entry, void* data, int integer) {
  Origin& o = origin();
  if (o.prepared.load() || entry.shape == ThreadEntry::None) {
    errno = o.prepared.load() ? EBUSY : EINVAL;
    return -1;
  }
  // No socket library needs starting on this platform.
  Thread* t = Thread::create(true);
  if (t == nullptr) return -1;
  t->number_ = -1;
  t->id_ = kernel_thread_id();
  t->handle_ = pthread_self();
  if (tls_current != nullptr) {
    // Adopted earlier (it logged before starting the daemon): it becomes the
    // origin, and gives its number back if no thread has taken one since, so
    // that the main thread is still number 1.
    unregister_thread(tls_current);
    int expected = tls_current->number_ + 1;
    next_number.compare_exchange_strong(expected, tls_current->number_);
  }
  register_thread(t);
  tls_current = t;
  o.thread = t;
  o.prepared.store(true);

  if (Thread::start(entry, data, integer, entry.default_kind(), true) < 0) return -1;

  while (!o.ending.load()) {
    int rc = t->wake_.wait(-1);
    if (rc != 0) {
      print("origin thread wait failed.  error id = %d\n", rc);
      std::exit(-1);
    }
  }
  return 0;
}

}  // namespace corvane
