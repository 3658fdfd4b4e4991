// Threads, semaphores, wait lists and timers: the concurrency primitives every
// other layer synchronizes through.
//
// - Thread: the daemon's own thread object with a small sequential number that log
//   lines print, kept in a process-wide registry keyed by the kernel thread id.
// - Semaphore: a counting semaphore that is also a fair first-come first-served
//   reader/writer lock; every lock of the system is one (or a ShortLock, a Mutex,
//   or an RwLock where a free lock must go to whichever thread runs:
//   threads/RwLock.h). ExclusiveLock and SharedLock hold a Semaphore or an RwLock
//   for a scope.
// - Signal and Completion: a Semaphore used to wait for another thread (a
//   one-shot signal; the end of a set of participants) rather than as a lock.
// - Interruption: lets a stopper end another thread's semaphore wait.
// - WaitList: a condition queue over a guarding Semaphore.
// - Timer: an interruptible one-shot timer, served by one timer thread that exists
//   only while some timer is armed (threads/Timer.h, which includes this header).
//
// The locks are capabilities of Clang's thread-safety analysis (threads/ThreadSafety.h):
// what a lock guards and what a function needs held are checked at compile time.
// Signals and completions are not locks, and the analysis does not see them.
//
// Failures of the platform primitives inside a Semaphore are not recoverable: they
// print a message to standard output and end the process with status -1.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "threads/Mutex.h"
#include "threads/RwLock.h"
#include "threads/SparseIdTable.h"
#include "threads/ThreadSafety.h"

namespace corvane {

class Completion;
class Interruption;
class Semaphore;
class Signal;
class Thread;

// Error number set by a Semaphore wait whose time limit ran out.
inline constexpr int SemaphoreTimeout = ETIMEDOUT;
// Error number set by a Semaphore wait that an Interruption cut short.
inline constexpr int SemaphoreInterrupted = EINTR;

// Auto-reset event: set() lets exactly one wait() pass (the current one or the next
// one); a setting that nobody has consumed yet is remembered once. One thread
// waits on an event at a time; any thread may set it. A futex word: no
// allocation, nothing to fail at init.
class WakeEvent {
 public:
  WakeEvent() = default;
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  ~WakeEvent() = default;

  // 0: the event needs no platform resource.
  int init() { return 0; }
  // 0, or the platform error number.
  int set();
  // Waits until set, at most timeout milliseconds (-1: no limit). Returns 0 when the
  // event was set (and consumes it), ETIMEDOUT when the time ran out, or another
  // platform error number. Watches the event for up to spin_nanos (within the
  // time limit) before sleeping, and again after each poke; without
  // spin_first, only after a poke. A semaphore hand-off to a thread that is
  // running comes that soon, and a sleeping thread takes far longer to wake.
  int wait(int timeout, long long spin_nanos = 0, bool spin_first = true);
  // A poke wakes a sleeping waiter without setting the event: it watches the
  // event for its spin time again, then sleeps on (a semaphore rouses its next
  // waiters this way while the holder runs). In two steps: mark_poked(), while
  // something keeps the waiter alive, returns true when the waiter sleeps and
  // must be woken; then wake_word(word()), which touches no memory of the event
  // and so may follow even after the waiter and its event are gone. Every true
  // mark_poked() must be followed by its wake_word(), or the waiter sleeps
  // through the poke; set() wakes a poked waiter whether or not that came yet.
  bool mark_poked();
  const void* word() const { return &state_; }
  static void wake_word(const void* word);

 private:
  bool consume();
  bool spin_until_set(long long nanos);

  static constexpr uint32_t kClear = 0;
  static constexpr uint32_t kSet = 1;
  static constexpr uint32_t kSleeping = 2;  // clear, and the waiter sleeps on the word
  static constexpr uint32_t kPoked = 3;     // clear, and the waiter is to spin again
  std::atomic<uint32_t> state_{kClear};
};

// The entry function of a thread, in one of three argument shapes, each in a form
// that discards the result and one that keeps it. Converts implicitly from the
// matching function pointer (write +[](void* d, int i) { ... } for a lambda).
//
//   kinds      entry receives             result
//   1          the Thread                 discarded
//   2, 4       the data pointer           discarded
//   3, 5, 6    the data and the integer   discarded
//   7          the Thread                 kept
//   8, 10      the data pointer           kept
//   9, 11, 12  the data and the integer   kept
//
// The kinds of a row differ only in how the platform calls the entry, which is the
// same for all of them here.
struct ThreadEntry {
  enum Shape { None, Self, Data, DataInt, SelfResult, DataResult, DataIntResult };

  ThreadEntry() = default;
  ThreadEntry(void (*f)(Thread*)) : shape(Self) { fn.self = f; }
  ThreadEntry(void (*f)(void*)) : shape(Data) { fn.data = f; }
  ThreadEntry(void (*f)(void*, int)) : shape(DataInt) { fn.data_int = f; }
  ThreadEntry(int (*f)(Thread*)) : shape(SelfResult) { fn.self_result = f; }
  ThreadEntry(int (*f)(void*)) : shape(DataResult) { fn.data_result = f; }
  ThreadEntry(int (*f)(void*, int)) : shape(DataIntResult) { fn.data_int_result = f; }

  // True when kind (1 to 12) is one of the kinds of this entry's shape.
  bool accepts(int kind) const;
  // The kind the daemon uses for this shape: 1, 4, 5, 7, 10 or 11.
  int default_kind() const;

  Shape shape = None;
  union {
    void (*self)(Thread*);
    void (*data)(void*);
    void (*data_int)(void*, int);
    int (*self_result)(Thread*);
    int (*data_result)(void*);
    int (*data_int_result)(void*, int);
  } fn = {};
};

// A thread of the daemon. Created by start_thread, registered when it starts
// running and destroyed by itself when its entry returns (Thread::key_distruct), so
// other threads must not keep a Thread pointer beyond the thread's life. The origin
// thread (the one that called run_main_thread) has number -1; every other thread
// gets the next value of a process-wide counter starting at 1. A thread that was not
// started here (a client program's own thread, a test's main thread) gets a Thread,
// with the next number, the first time it asks for current_thread(); that Thread
// lives until the platform thread ends.
class Thread {
 public:
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The number that log lines print. Constant after creation.
  int number() const { return number_; }
  // The kernel thread id (0 until the thread runs).
  pid_t id() const { return id_; }
  int kind() const { return kind_; }
  void* data() const { return data_; }
  int integer() const { return integer_; }
  // The entry's result, for the kinds that keep it (0 until the entry returned).
  int result() const { return result_; }

  // The body of every platform thread started by start_thread: registers the
  // thread, takes its own lock, runs the entry by kind, then key_distruct.
  static void* startup(void* thread);
  // The end of a started thread: unless the process is already ending, destroys
  // the Thread and its registry entry; when the main thread ends, sets the
  // process-ending flag and wakes the origin thread.
  static void key_distruct(Thread* thread);

 private:
  friend class Interruption;
  friend class Semaphore;
  friend int run_main_thread(ThreadEntry, void*, int);
  friend int start_thread(ThreadEntry, void*, int, int);
  friend Thread* current_thread();
  friend struct ThreadAdoption;

  Thread() = default;
  ~Thread();
  // Creates the own lock and the wake-up event: 0, or the platform error number
  // with which_failed set to "mutex" or "event".
  int init(const char** which_failed);
  // A new Thread with its lock and event made (origin: the one run_main_thread
  // makes), or null with errno set: ENOMEM, or the init error after its line.
  static Thread* create(bool origin);
  // Creates a Thread and starts its platform thread; main marks the thread that
  // run_main_thread starts. The number, or -1 with errno set.
  static int start(ThreadEntry entry, void* data, int integer, int kind, bool main);
  void run_entry();

  // Constant after creation (id_ and handle_ after the thread starts).
  int number_ = 0;
  pid_t id_ = 0;
  pthread_t handle_{};
  int kind_ = 0;
  ThreadEntry entry_;
  void* data_ = nullptr;
  int integer_ = 0;
  bool main_ = false;     // the thread that run_main_thread started
  bool adopted_ = false;  // not started here; freed when the platform thread ends

  // Written only by the thread itself.
  int result_ = 0;
  pthread_mutex_t own_lock_;  // held by the thread from its start to its end
  bool own_lock_ready_ = false;
  bool own_lock_held_ = false;

  // Set by whoever hands this thread a semaphore, consumed by the thread.
  WakeEvent wake_;

  // Guarded by the guard of the semaphore this thread is queued on.
  Semaphore* waiting_on_ = nullptr;
  Thread* next_ = nullptr;   // queue links, in arrival order; the tail's next_ is null
  Thread* prev_ = nullptr;   // the head's prev_ is the tail
  Thread* group_ = nullptr;  // leader: the group's last member; member: the leader
  int group_size_ = 0;       // members of the group this thread leads, else 0
  // Guarded by the lock of the semaphores' head bucket this thread is in: set
  // while it heads the queue of heads_.
  const Semaphore* heads_ = nullptr;
  Thread* bucket_next_ = nullptr;
};

// Prepares the origin record (the calling thread becomes the origin thread, number
// -1), starts the main thread with entry, data and integer (kind by the entry's
// shape: 1, 4, 5, 7, 10 or 11), then blocks until the main thread's entry returns
// and returns 0. Returns -1 with errno set when the preparation fails. Call once,
// from the process's first thread.
int run_main_thread(ThreadEntry entry, void* data, int integer);

// Starts a detached platform thread running entry as kind (1 to 12, which must
// match the entry's shape). Returns the new thread's number, or -1 with errno set
// (EINVAL for a kind that does not fit the entry, else the platform error). The
// thread frees itself when its entry returns. Thread-safe.
int start_thread(ThreadEntry entry, void* data, int integer, int kind);

// The calling thread's Thread. Never null (short of memory exhaustion): a thread
// not started here is given one. Cheap after the first call on a thread (no lock).
Thread* current_thread();

// A lock for sections of a few dozen instructions (a list move, a semaphore's
// guard): not fair and never queues a Thread. lock() spins briefly, then sleeps
// on a futex until unlock() wakes it. 4 bytes, no allocation, cannot fail.
// Thread-safe; not recursive. LockGuard holds one for a scope.
class CAPABILITY("mutex") ShortLock {
 public:
  // The lock bits, which a Semaphore's state word shares.
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kSleepers = 2;  // a thread sleeps waiting for the lock

  ShortLock() = default;
  ShortLock(const ShortLock&) = delete;
  ShortLock& operator=(const ShortLock&) = delete;

  void lock() ACQUIRE();
  void unlock() RELEASE();

 private:
  std::atomic<uint32_t> word_{0};
};

// Counting semaphore and fair reader/writer lock.
//
// count > 0: units free. count <= 0: taken, and -count waiting units (an exclusive
// waiter, or a group of consecutive shared waiters, is one unit). Waiters are served
// strictly first-come first-served; consecutive shared waiters are woken together;
// readers that queued behind a writer wait for that writer even while other readers
// hold the semaphore.
//
// A wait without a limit returns 0 once the semaphore is obtained. A wait with a
// limit in milliseconds (-1: none; 0: never stays queued) returns 0 when the
// semaphore was obtained, or -1 with errno = SemaphoreTimeout; the analysis
// takes it as held only where the result was checked to be 0.
// An uncontended p or v is one compare-and-swap and allocates nothing. A queued waiter watches its
// wake-up event for a few microseconds before it sleeps, so a hand-off to a waiter that is still
// running costs no wake-up. All operations are thread-safe; the guard is never held while waiting.
// 8 bytes: the queue's head is kept aside (in a table of the semaphores that have waiters) while
// anyone waits.
//
// As a lock, a Semaphore is a capability: hold it with ExclusiveLock or
// SharedLock (or p/v where the hold cannot be one scope). The counting uses that
// are not locks have their own types, Signal and Completion, so that a wait for
// another thread never reads as a lock held.
class CAPABILITY("semaphore") Semaphore {
 public:
  // (1, 0) is a lock; (0, 0) counts signals (see Signal). shared is reset to 0
  // when count > 0 or shared < 0.
  explicit Semaphore(int count = 1, int shared = 0);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  // No thread may be queued on the semaphore when it is destroyed.
  ~Semaphore() = default;

  // Takes one unit exclusively.
  int p() ACQUIRE();
  int p(int timeout) TRY_ACQUIRE(0);
  // Takes the semaphore in shared mode.
  int p_shared() ACQUIRE_SHARED();
  int p_shared(int timeout) TRY_ACQUIRE_SHARED(0);
  // Queues on (or takes) this semaphore, then v() on other, then waits if queued:
  // a v() on this semaphore made after other was released cannot be missed.
  // other is given back whether or not this semaphore is obtained in time.
  int p_releasing(Semaphore& other) ACQUIRE() RELEASE_GENERIC(other);
  int p_releasing(Semaphore& other, int timeout) TRY_ACQUIRE(0) RELEASE_GENERIC(other);
  int p_shared_releasing(Semaphore& other) ACQUIRE_SHARED() RELEASE_GENERIC(other);
  int p_shared_releasing(Semaphore& other, int timeout) TRY_ACQUIRE_SHARED(0)
      RELEASE_GENERIC(other);
  // The same, and another thread may end the wait through `interruption` (see
  // Interruption): -1 with errno = SemaphoreInterrupted, the semaphore not obtained
  // and other given back. An interruption that came before the call fails it at
  // once unless the semaphore is free.
  int p_releasing(Semaphore& other, int timeout, Interruption* interruption) TRY_ACQUIRE(0)
      RELEASE_GENERIC(other);
  int p_shared_releasing(Semaphore& other, int timeout, Interruption* interruption)
      TRY_ACQUIRE_SHARED(0) RELEASE_GENERIC(other);
  // The same giving back an RwLock (either hold).
  int p_releasing(RwLock& other) ACQUIRE() RELEASE_GENERIC(other);
  int p_releasing(RwLock& other, int timeout) TRY_ACQUIRE(0) RELEASE_GENERIC(other);
  int p_shared_releasing(RwLock& other) ACQUIRE_SHARED() RELEASE_GENERIC(other);
  int p_shared_releasing(RwLock& other, int timeout) TRY_ACQUIRE_SHARED(0) RELEASE_GENERIC(other);
  int p_releasing(RwLock& other, int timeout, Interruption* interruption) TRY_ACQUIRE(0)
      RELEASE_GENERIC(other);
  int p_shared_releasing(RwLock& other, int timeout, Interruption* interruption)
      TRY_ACQUIRE_SHARED(0) RELEASE_GENERIC(other);
  // Gives back one unit or one shared hold and wakes whoever is next.
  void v() RELEASE_GENERIC();

  // Snapshots taken under the guard, for diagnostics and tests.
  int count() const;
  int shared_holders() const;
  int queued() const;  // threads in the wait queue (counted: not for hot paths)

  // For tests: when set, called by a waiter whose time ran out, before it takes
  // the guard to leave the queue (the window in which a v() may still choose it).
  // The hook must not wait on a Semaphore.
  static void set_timeout_hook(void (*hook)(const Semaphore*));

 private:
  friend class Completion;
  friend class Interruption;
  friend class Signal;
  // Wake-ups of poked waiters, collected under the guard, made after it.
  struct Pokes;

  // The lock an acquire gives back once it has queued (or taken): none, a
  // Semaphore or an RwLock.
  struct Handback {
    Semaphore* semaphore = nullptr;
    RwLock* rwlock = nullptr;
    void operator()() const;
  };
  // p and v without the analysis's bookkeeping, for the methods above and for
  // the uses that are not locks.
  int acquire(bool shared, Handback other, int timeout, Interruption* interruption = nullptr);
  int acquire(bool shared, Semaphore* other, int timeout, Interruption* interruption = nullptr) {
    return acquire(shared, Handback{other, nullptr}, timeout, interruption);
  }
  void release();
  // One compare-and-swap each, when the guard is free and nobody waits; false
  // when the guarded path must decide.
  bool try_acquire_fast(bool shared);
  bool try_release_fast();
  void lock_guard() const;
  void unlock_guard() const;
  // Under the guard.
  int count_locked() const;
  int shared_locked() const;
  void add_count_locked(int delta);
  void add_shared_locked(int delta);
  // Under the guard: take, or queue the calling thread (*self) unless timeout is
  // 0; true when obtained at once.
  bool enter_exclusive_locked(Thread** self, int timeout);
  bool enter_shared_locked(Thread** self, int timeout);
  // The queue's head (null: nobody waits); its prev_ is the tail.
  Thread* head_locked() const;
  void replace_head_locked(Thread* old_head, Thread* new_head);
  static bool is_head(const Thread* t);
  void append_locked(Thread* t, Thread* head);
  void unlink_locked(Thread* t);
  // Under the guard: the threads a release hands the semaphore to, as a chain of
  // next_ links (nullptr: none).
  Thread* release_locked(Pokes& pokes);
  // Under the guard: takes a timed-out waiter out of the queue.
  void withdraw_locked(Thread* t, Pokes& pokes);
  // Under the guard: pokes the threads of the unit that head leads (while
  // queued they cannot leave, so they are alive); returns the next unit.
  static Thread* poke_unit(Thread* head, Pokes& pokes);
  // Under the guard: the first thread of the unit after head's unit, or null.
  static Thread* unit_after(Thread* head);
  // Without the guard: sets the wake-up event of every thread of the chain.
  static void wake(Thread* chain);
  // After the guard was released: waits until obtained or timed out, with
  // `ahead` waiting units in front of it when it queued.
  int wait_queued(Thread* self, int timeout, int ahead, Interruption* interruption);

  // Bits 0-1 the guard (ShortLock bits), 2-31 the shared holders, 32-63 the
  // count; the counts change by compare-and-swap while the guard is free, and
  // only under the guard otherwise (see Semaphore.cpp).
  struct HeadBucket;
  HeadBucket& bucket() const;

  mutable std::atomic<uint64_t> state_;
};

// Lets other threads end the semaphore waits that one thread makes with it
// (Semaphore::p_releasing and p_shared_releasing with an interruption): a stopper
// cuts a waiter loose without knowing what it waits for. interrupt() ends the wait
// in progress, if any, and every later one that would have to queue; it stays in
// force (a stopped waiter is not to wait again). One thread waits with an
// Interruption at a time; any thread may interrupt it.
//
// Lock order: the interruption's lock, then the guard of the semaphore waited on.
// The waiter holds the lock only to register and unregister its wait (never while
// it waits or takes a guard), so the semaphore it waits on, and the waiting thread,
// live as long as the interrupter can reach them.
class Interruption {
 public:
  Interruption() = default;
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  void interrupt();
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

 private:
  friend class Semaphore;

  ShortLock lock_;
  std::atomic<bool> interrupted_{false};
  Semaphore* waitingOn_ GUARDED_BY(lock_) = nullptr;  // the registered wait
  Thread* waiter_ GUARDED_BY(lock_) = nullptr;
  // Set by interrupt() under the semaphore's guard when it took the waiter out of
  // the queue; read by the waiter after the wake-up that follows.
  std::atomic<bool> withdrawn_{false};
};

// Holds a lock (a Semaphore or an RwLock) exclusively from construction to the
// end of the scope. unlock() gives the hold back early, lock() takes it again;
// the destructor gives it back when it is held.
//   ExclusiveLock hold(s);            // p()
//   ExclusiveLock hold(s, other);     // p_releasing(other): queues on s (a
//                                     // Semaphore), gives other back, then waits
//   ExclusiveLock hold(s, std::adopt_lock);  // takes over a hold the caller
//                                     // has, as after `if (s.p(timeout) != 0)`
template <class Lock>
class SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(Lock& s) ACQUIRE(s) : s_(s) { s_.p(); }
  template <class Released>
  ExclusiveLock(Lock& s, Released& released) ACQUIRE(s) RELEASE_GENERIC(released) : s_(s) {
    s_.p_releasing(released);
  }
  ExclusiveLock(Lock& s, std::adopt_lock_t) REQUIRES(s) : s_(s) {}
  ~ExclusiveLock() RELEASE() {
    if (held_) s_.v();
  }
  void lock() ACQUIRE() {
    s_.p();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    s_.v();
  }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  Lock& s_;
  bool held_ = true;
};

// The same in shared mode (p_shared, p_shared_releasing).
template <class Lock>
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(Lock& s) ACQUIRE_SHARED(s) : s_(s) { s_.p_shared(); }
  template <class Released>
  SharedLock(Lock& s, Released& released) ACQUIRE_SHARED(s) RELEASE_GENERIC(released) : s_(s) {
    s_.p_shared_releasing(released);
  }
  SharedLock(Lock& s, std::adopt_lock_t) REQUIRES_SHARED(s) : s_(s) {}
  ~SharedLock() RELEASE() {
    if (held_) s_.v();
  }
  void lock() ACQUIRE_SHARED() {
    s_.p_shared();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    s_.v();
  }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  Lock& s_;
  bool held_ = true;
};

// A one-shot signal between threads: post() lets one wait() pass, the one
// waiting now or the next to come; posts nobody waited for are counted, so n
// posts let n waits pass. A wait holds nothing once it returns, so a Signal is
// not a lock and the analysis does not see it. To wake every waiter of a signal
// that is posted once (a gate), each waiter posts again after its wait.
// A Semaphore (0, 0) underneath: waits are first-come first-served. Thread-safe.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void post() { sem_.release(); }
  // 0 once posted, or -1 with errno = SemaphoreTimeout when timeout milliseconds
  // (-1: no limit; 0: only a post already made) passed first.
  int wait(int timeout = -1) { return sem_.acquire(false, nullptr, timeout); }
  // Queues for the signal, gives `lock` back, then waits: a post made after the
  // lock was given back cannot be missed. The lock is given back in any case.
  int wait_releasing(Semaphore& lock, int timeout = -1) RELEASE_GENERIC(lock);

 private:
  Semaphore sem_{0, 0};
};

// Waits until a set of participants has finished: each join()s before the wait
// begins and leave()s once it has finished, and wait() returns when every
// participant that joined has left. A participant may join on another's behalf
// and leave from another thread (a thread that stops joins for the thread it
// stops, which leaves as its last act). Not a lock: the analysis does not see
// it. A Semaphore (1, 0) underneath: a join is a shared hold and the wait an
// exclusive one, so a join made after the wait began waits for the wait to end.
// Thread-safe.
class Completion {
 public:
  Completion() = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  void join() { sem_.acquire(true, nullptr, -1); }
  void leave() { sem_.release(); }
  // Returns 0 once nobody who joined is left (the completion can be used again),
  // or -1 with errno = SemaphoreTimeout when timeout milliseconds (-1: no limit)
  // passed first.
  int wait(int timeout = -1) {
    if (sem_.acquire(false, nullptr, timeout) != 0) return -1;
    sem_.release();
    return 0;
  }

 private:
  Semaphore sem_{1, 0};
};

// A condition queue: threads wait until signalled, each on a private Signal
// node, while giving up the guard atomically. Every call is made with the
// guard held. The list does not own the guard; the guard outlives the list.
// The guard is chosen at run time, so the analysis cannot tie a caller's lock
// to it: the calls say "guard held" in prose only.
class WaitList {
 public:
  explicit WaitList(Semaphore& guard) : guard_(guard) {}
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Releases the guard, waits for signal() or broadcast(), takes the guard again.
  void wait();
  // Wakes the first waiter, if any.
  void signal();
  // Wakes every waiter.
  void broadcast();
  bool empty() const { return head_ == nullptr; }
  Semaphore& guard() { return guard_; }

 private:
  struct Node {
    Signal ready;
    Node* next = nullptr;
  };
  Semaphore& guard_;
  // Guarded by guard_.
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

}  // namespace corvane
