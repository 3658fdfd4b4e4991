// Semaphore, ShortLock and WaitList.
//
// A semaphore's state is one 64-bit atomic word: bits 0-1 its guard (a
// ShortLock: held, sleepers), bits 2-31 the shared holder count, bits 32-63 the
// count. With the guard free and nobody to wake or join behind, p, p_shared and
// v are a single compare-and-swap on that word (the fast paths); everything
// else takes the guard, and a holder of the guard changes the counts only with
// atomic adds, which leave the guard bits that others may set intact. The fast
// paths never apply while the guard is held, so a guarded step sees counts that
// only it changes.
//
// Queue invariants (under the guard): the wait queue holds the waiting threads in
// arrival order, linked by next_ (null after the tail) and prev_ (the head's
// prev_ is the tail), each with waiting_on_ = this semaphore; the head is found
// through the head buckets below. Consecutive shared waiters form one group: its leader has
// group_size_ >= 1 and group_ pointing at the group's last member (itself when
// alone); every other member has group_size_ 0 and group_ pointing at the
// leader. An exclusive waiter has group_ null. Two groups are never adjacent.
// When the semaphore is taken, -count is the number of waiting units (exclusive
// waiters plus groups); so count > 0, or count == 0 with shared holders, means
// nobody waits, which is what the fast paths test.
//
// Hand-off: a release takes the first unit out of the queue and clears the
// waiting_on_ of its threads under the guard, then, after the guard is released,
// sets each thread's wake-up event. Each hand-off sets the event exactly once, and
// each queued wait consumes exactly one setting, so no stale wake-up survives: a
// waiter whose time ran out but which a release chose meanwhile waits for the
// setting that release is about to make. The semaphore passes to the oldest
// waiting unit even when a newcomer arrives before that waiter runs (strict
// first-come first-served). Because the semaphore stays idle until that waiter
// runs, the waiter next in line watches its event (spinning) for a while
// before it sleeps; when a unit leaves the head of the queue, the unit that
// becomes the head is poked to do the same: marked under the guard, woken
// after it, so the wake-up's system call delays neither the guard nor the
// thread that was handed the semaphore.
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "threads/Futex.h"
#include "threads/Thread.h"

namespace corvane {

static_assert(std::endian::native == std::endian::little,
              "the guard's futex is the low half of the semaphore's state word");

namespace {

std::atomic<void (*)(const Semaphore*)> timeout_hook{nullptr};

// Pauses a thread spends on a held ShortLock before it sleeps, between tries
// that back off from 1 to kMaxBackoff pauses: the lock is held for a few dozen
// instructions, so a short spin nearly always gets it.
constexpr int kGuardSpins = 1024;
constexpr int kMaxBackoff = 64;

// Only waiters near the head of the queue spin: a hand-off to a sleeping
// thread leaves the semaphore idle for the tens of microseconds its wake-up
// takes, while many spinning waiters would take processors from the holder.
// The first kAwakeUnits waiting units spin for up to kSpinNext each; those
// behind sleep, and each is poked (woken to spin) when it moves up among them,
// so its wake-up overlaps the holders ahead of it.
constexpr long long kSpinNext = 50000;
constexpr int kAwakeUnits = 3;

constexpr uint64_t kHeld = ShortLock::kHeld;
constexpr uint64_t kSleepers = ShortLock::kSleepers;
constexpr uint64_t kSharedOne = uint64_t{1} << 2;
constexpr uint64_t kCountOne = uint64_t{1} << 32;
// Fast-path attempts before a thread falls back to the guard.
constexpr int kFastTries = 4;

int count_of(uint64_t s) { return static_cast<int32_t>(static_cast<uint32_t>(s >> 32)); }
int shared_of(uint64_t s) { return static_cast<int>(static_cast<uint32_t>(s) >> 2); }
uint64_t count_delta(int d) { return static_cast<uint64_t>(static_cast<int64_t>(d)) << 32; }
uint64_t shared_delta(int d) { return static_cast<uint64_t>(static_cast<int64_t>(d)) << 2; }

// The 32-bit word a futex sleeps on: the whole word, or the low half (which
// holds the lock bits) of a 64-bit one.
template <class Word>
const void* futex_word(const std::atomic<Word>& word) {
  static_assert(sizeof(std::atomic<Word>) == sizeof(Word));
  return &word;
}

template <class Word>
void lock_contended(std::atomic<Word>& word) {
  // Spin with a growing back-off: contenders that all retry at once when the
  // lock comes free would keep its cache line moving instead of running.
  bool spin = futex::spinning_helps();
  for (int i = 0, backoff = 1; spin && i < kGuardSpins; i += backoff) {
    Word w = word.load(std::memory_order_relaxed);
    if ((w & kHeld) == 0 && word.compare_exchange_weak(w, w | kHeld, std::memory_order_acquire,
                                                       std::memory_order_relaxed))
      return;
    for (int p = 0; p < backoff; ++p) futex::pause();
    if (backoff < kMaxBackoff) backoff *= 2;
  }
  // Sleep. A thread that slept takes the lock with kSleepers set, since other
  // sleepers may remain; the cost is at most one needless wake.
  for (;;) {
    Word w = word.load(std::memory_order_relaxed);
    if ((w & kHeld) == 0) {
      if (word.compare_exchange_weak(w, w | kHeld | kSleepers, std::memory_order_acquire,
                                     std::memory_order_relaxed))
        return;
      continue;
    }
    if ((w & kSleepers) == 0) {
      if (!word.compare_exchange_weak(w, w | kSleepers, std::memory_order_relaxed)) continue;
      w |= kSleepers;
    }
    futex::wait(futex_word(word), static_cast<uint32_t>(w), nullptr);
  }
}

template <class Word>
void lock_word(std::atomic<Word>& word) {
  Word w = word.load(std::memory_order_relaxed);
  if ((w & kHeld) == 0 && word.compare_exchange_weak(w, w | kHeld, std::memory_order_acquire,
                                                     std::memory_order_relaxed))
    return;
  lock_contended(word);
}

template <class Word>
void unlock_word(std::atomic<Word>& word) {
  Word old = word.fetch_and(~static_cast<Word>(kHeld | kSleepers), std::memory_order_release);
  if (old & kSleepers) futex::wake(futex_word(word), 1);
}

[[noreturn]] void fatal(const char* format, int a, int b) {
  std::printf(format, a, b);
  std::fflush(stdout);
  std::exit(-1);
}

}  // namespace

// ---- ShortLock ----

// The implementations of the locks are where the analysis's model of them is
// made: it does not check them (NO_THREAD_SAFETY_ANALYSIS here and below).
void ShortLock::lock() NO_THREAD_SAFETY_ANALYSIS { lock_word(word_); }

void ShortLock::unlock() NO_THREAD_SAFETY_ANALYSIS { unlock_word(word_); }

// ---- Semaphore: state and guard ----

Semaphore::Semaphore(int count, int shared) {
  if (count > 0 || shared < 0) shared = 0;
  state_.store(count_delta(count) + shared_delta(shared), std::memory_order_relaxed);
}

void Semaphore::lock_guard() const { lock_word(state_); }

void Semaphore::unlock_guard() const { unlock_word(state_); }

int Semaphore::count_locked() const { return count_of(state_.load(std::memory_order_relaxed)); }

int Semaphore::shared_locked() const { return shared_of(state_.load(std::memory_order_relaxed)); }

void Semaphore::add_count_locked(int delta) {
  state_.fetch_add(count_delta(delta), std::memory_order_relaxed);
}

void Semaphore::add_shared_locked(int delta) {
  state_.fetch_add(shared_delta(delta), std::memory_order_relaxed);
}

bool Semaphore::try_acquire_fast(bool shared) {
  uint64_t s = state_.load(std::memory_order_relaxed);
  for (int i = 0; i < kFastTries; ++i) {
    if (s & kHeld) return false;
    int count = count_of(s);
    uint64_t next;
    if (count > 0) {
      next = s - kCountOne;  // no shared holders while units are free
      if (shared && count == 1) next += kSharedOne;
    } else if (shared && count == 0 && shared_of(s) > 0) {
      next = s + kSharedOne;  // join the readers: nobody waits
    } else {
      return false;
    }
    if (state_.compare_exchange_weak(s, next, std::memory_order_acquire, std::memory_order_relaxed))
      return true;
  }
  return false;
}

bool Semaphore::try_release_fast() {
  uint64_t s = state_.load(std::memory_order_relaxed);
  for (int i = 0; i < kFastTries; ++i) {
    if (s & kHeld) return false;
    int shared = shared_of(s);
    uint64_t next;
    if (shared > 1) {
      next = s - kSharedOne;
    } else if (count_of(s) >= 0) {  // nobody waits: nothing to hand over
      next = s + kCountOne - (shared == 1 ? kSharedOne : 0);
    } else {
      return false;
    }
    if (state_.compare_exchange_weak(s, next, std::memory_order_release, std::memory_order_relaxed))
      return true;
  }
  return false;
}

// ---- The queue (under the guard) ----

// The queue heads of all semaphores that have waiters, hashed by the
// semaphore's address: a semaphore keeps no queue pointer of its own, so that
// it is one word. A bucket's lock is taken only under a semaphore's guard, on
// the paths that queue, hand over or withdraw (never on the fast paths), and is
// held for a short walk: few semaphores have waiters at any time.
struct Semaphore::HeadBucket {
  ShortLock lock;
  Thread* first GUARDED_BY(lock) = nullptr;  // chained through bucket_next_
};

namespace {
constexpr size_t kHeadBuckets = 256;
}  // namespace

Semaphore::HeadBucket& Semaphore::bucket() const {
  static HeadBucket buckets[kHeadBuckets];
  uintptr_t a = reinterpret_cast<uintptr_t>(this);
  return buckets[((a >> 3) ^ (a >> 11)) % kHeadBuckets];
}

Thread* Semaphore::head_locked() const {
  HeadBucket& b = bucket();
  LockGuard hold(b.lock);
  Thread* t = b.first;
  while (t != nullptr && t->heads_ != this) t = t->bucket_next_;
  return t;
}

void Semaphore::replace_head_locked(Thread* old_head, Thread* new_head) {
  HeadBucket& b = bucket();
  LockGuard hold(b.lock);
  Thread** link = &b.first;
  if (old_head != nullptr) {
    while (*link != old_head) link = &(*link)->bucket_next_;
    *link = old_head->bucket_next_;
    old_head->heads_ = nullptr;
    old_head->bucket_next_ = nullptr;
  }
  if (new_head != nullptr) {
    new_head->heads_ = this;
    new_head->bucket_next_ = *link;
    *link = new_head;
  }
}

// The head's prev_ is the tail, whose next_ is null; anyone else's prev_ links
// back to it.
bool Semaphore::is_head(const Thread* t) { return t->prev_->next_ != t; }

void Semaphore::append_locked(Thread* t, Thread* head) {
  t->waiting_on_ = this;
  t->next_ = nullptr;
  if (head == nullptr) {
    t->prev_ = t;
    replace_head_locked(nullptr, t);
    return;
  }
  Thread* tail = head->prev_;
  tail->next_ = t;
  t->prev_ = tail;
  head->prev_ = t;
}

void Semaphore::unlink_locked(Thread* t) {
  if (is_head(t)) {
    Thread* next = t->next_;
    if (next != nullptr) next->prev_ = t->prev_;
    replace_head_locked(t, next);
  } else {
    t->prev_->next_ = t->next_;
    if (t->next_ != nullptr) {
      t->next_->prev_ = t->prev_;
    } else {
      head_locked()->prev_ = t->prev_;  // t was the tail
    }
  }
  t->next_ = t->prev_ = nullptr;
  t->waiting_on_ = nullptr;
}

bool Semaphore::enter_exclusive_locked(Thread** self, int timeout) {
  if (count_locked() > 0) {
    add_count_locked(-1);
    return true;
  }
  if (timeout == 0) return false;  // a zero limit never queues
  add_count_locked(-1);
  Thread* t = current_thread();
  t->group_ = nullptr;
  t->group_size_ = 0;
  append_locked(t, head_locked());
  *self = t;
  return false;
}

bool Semaphore::enter_shared_locked(Thread** self, int timeout) {
  int count = count_locked();
  if (count > 0) {
    if (count == 1) add_shared_locked(1 - shared_locked());
    add_count_locked(-1);
    return true;
  }
  if (count == 0 && shared_locked() > 0) {  // join the readers (nobody waits)
    add_shared_locked(1);
    return true;
  }
  if (timeout == 0) return false;
  Thread* t = current_thread();
  Thread* head = head_locked();
  Thread* tail = head != nullptr ? head->prev_ : nullptr;
  if (tail != nullptr && tail->group_ != nullptr) {
    Thread* leader = tail->group_size_ > 0 ? tail : tail->group_;
    leader->group_ = t;
    ++leader->group_size_;
    t->group_ = leader;
    t->group_size_ = 0;
  } else {
    add_count_locked(-1);
    t->group_ = t;
    t->group_size_ = 1;
  }
  append_locked(t, head);
  *self = t;
  return false;
}

Thread* Semaphore::release_locked(Pokes& pokes) {
  int shared = shared_locked();
  if (shared > 0) {
    add_shared_locked(-1);
    if (shared > 1) return nullptr;
  }
  add_count_locked(1);
  if (count_locked() > 0) return nullptr;
  Thread* first = head_locked();
  if (first == nullptr) return nullptr;
  Thread* last = first;
  if (first->group_size_ > 0) {
    add_shared_locked(first->group_size_);
    last = first->group_;
  }
  Thread* rest = last->next_;
  if (rest != nullptr) rest->prev_ = first->prev_;
  replace_head_locked(first, rest);
  last->next_ = nullptr;
  // The units now within kAwakeUnits of the head get ready; all but the last
  // of them were poked before.
  Thread* unit = rest;
  for (int i = 1; unit != nullptr && i < kAwakeUnits; ++i) unit = unit_after(unit);
  if (unit != nullptr) poke_unit(unit, pokes);
  for (Thread* t = first; t != nullptr; t = t->next_) {
    t->waiting_on_ = nullptr;
    t->prev_ = nullptr;
    t->group_ = nullptr;
    t->group_size_ = 0;
  }
  return first;  // a chain of next_ links
}

void Semaphore::withdraw_locked(Thread* t, Pokes& pokes) {
  Thread* prev = is_head(t) ? nullptr : t->prev_;
  Thread* next = t->next_;
  if (t->group_ == nullptr) {
    // An exclusive waiter gives its unit back. If it stood between two groups,
    // they become one: one waiting unit fewer again.
    unlink_locked(t);
    add_count_locked(1);
    if (prev != nullptr && prev->group_ != nullptr && next != nullptr && next->group_size_ > 0) {
      Thread* leader = prev->group_size_ > 0 ? prev : prev->group_;
      Thread* last = next->group_;
      leader->group_size_ += next->group_size_;
      leader->group_ = last;
      next->group_size_ = 0;
      for (Thread* m = next;; m = m->next_) {
        m->group_ = leader;
        if (m == last) break;
      }
      add_count_locked(1);
    }
  } else if (t->group_size_ > 0) {
    // A leader: the next member takes the lead, or the group empties.
    if (t->group_size_ == 1) {
      unlink_locked(t);
      add_count_locked(1);
    } else {
      Thread* successor = next;
      Thread* last = t->group_;
      successor->group_size_ = t->group_size_ - 1;
      successor->group_ = last;
      for (Thread* m = successor->next_; m != nullptr && m != last->next_; m = m->next_)
        m->group_ = successor;
      unlink_locked(t);
    }
  } else {
    Thread* leader = t->group_;
    --leader->group_size_;
    if (leader->group_ == t) leader->group_ = prev;
    unlink_locked(t);
  }
  t->group_ = nullptr;
  t->group_size_ = 0;
  // Units behind t moved up; those now among the first kAwakeUnits get ready.
  Thread* unit = head_locked();
  for (int i = 0; unit != nullptr && i < kAwakeUnits; ++i) unit = poke_unit(unit, pokes);
}

// ---- Waiting and waking ----

void Semaphore::wake(Thread* chain) {
  while (chain != nullptr) {
    Thread* next = chain->next_;  // read before the thread may run and requeue
    chain->next_ = nullptr;
    chain->wake_.set();
    chain = next;
  }
}

// A waiter is marked only when its wake-up fits: a marked waiter must be woken,
// or it would sleep through the poke. Beyond kMax, sleepers stay unmarked and
// wait for their hand-off as they are.
struct Semaphore::Pokes {
  static constexpr int kMax = 8;
  const void* words[kMax];
  int n = 0;

  bool full() const { return n == kMax; }
  void poke(WakeEvent& event) {
    if (n < kMax && event.mark_poked()) words[n++] = event.word();
  }
  void wake() const {
    for (int i = 0; i < n; ++i) WakeEvent::wake_word(words[i]);
  }
};

Thread* Semaphore::poke_unit(Thread* head, Pokes& pokes) {
  Thread* last = head->group_size_ > 0 ? head->group_ : head;
  for (Thread* t = head;; t = t->next_) {
    pokes.poke(t->wake_);
    if (t == last || pokes.full()) return last->next_;
  }
}

Thread* Semaphore::unit_after(Thread* head) {
  Thread* last = head->group_size_ > 0 ? head->group_ : head;
  return last->next_;
}

namespace {
// After the wake-up of a queued waiter: whether it came from an interruption
// (which withdrew the waiter) rather than a hand-over.
bool withdrawn(const std::atomic<bool>* flag) {
  return flag != nullptr && flag->load(std::memory_order_acquire);
}
}  // namespace

int Semaphore::wait_queued(Thread* self, int timeout, int ahead, Interruption* interruption) {
  const std::atomic<bool>* cut = interruption != nullptr ? &interruption->withdrawn_ : nullptr;
  int rc = self->wake_.wait(timeout, kSpinNext, ahead < kAwakeUnits);
  if (rc == 0) {
    if (!withdrawn(cut)) return 0;
    errno = SemaphoreInterrupted;
    return -1;
  }
  if (rc != ETIMEDOUT) fatal("Semaphore::p(%d) -> mutex lock failed!!!!!  rc=%d\n", timeout, rc);
  if (auto hook = timeout_hook.load(std::memory_order_acquire)) hook(this);
  lock_guard();
  if (self->waiting_on_ == this) {
    Pokes pokes;
    withdraw_locked(self, pokes);
    unlock_guard();
    pokes.wake();
    errno = SemaphoreTimeout;
    return -1;
  }
  unlock_guard();
  // A release chose this thread before it could withdraw (the semaphore is ours),
  // or an interruption withdrew it: take the wake-up either sets after leaving the
  // guard.
  rc = self->wake_.wait(-1, kSpinNext);
  if (rc != 0) fatal("Semaphore::p(%d) -> mutex lock failed!!!!!  rc=%d\n", timeout, rc);
  if (!withdrawn(cut)) return 0;
  errno = SemaphoreInterrupted;
  return -1;
}

void Semaphore::Handback::operator()() const NO_THREAD_SAFETY_ANALYSIS {
  if (semaphore != nullptr)
    semaphore->release();
  else if (rwlock != nullptr)
    rwlock->v();
}

int Semaphore::acquire(bool shared, Handback other, int timeout, Interruption* interruption) {
  if (try_acquire_fast(shared)) {
    other();
    return 0;
  }
  if (timeout < -1) timeout = -1;
  if (interruption != nullptr) {
    // Registered before it can queue: an interrupt() from here on either finds it
    // queued (and withdraws it) or is seen under the guard below.
    LockGuard hold(interruption->lock_);
    interruption->waitingOn_ = this;
    interruption->waiter_ = current_thread();
    interruption->withdrawn_.store(false, std::memory_order_relaxed);
  }
  Thread* self = nullptr;
  lock_guard();
  bool cut = interruption != nullptr && interruption->interrupted();
  bool obtained = shared ? enter_shared_locked(&self, cut ? 0 : timeout)
                         : enter_exclusive_locked(&self, cut ? 0 : timeout);
  int ahead = obtained || self == nullptr ? 0 : -count_locked() - 1;
  unlock_guard();
  other();
  int rc = 0;
  if (obtained) {
    rc = 0;
  } else if (self == nullptr) {  // zero limit, or interrupted: not queued
    errno = cut ? SemaphoreInterrupted : SemaphoreTimeout;
    rc = -1;
  } else {
    rc = wait_queued(self, timeout, ahead, interruption);
  }
  if (interruption != nullptr) {
    int err = errno;
    LockGuard hold(interruption->lock_);
    interruption->waitingOn_ = nullptr;
    interruption->waiter_ = nullptr;
    errno = err;
  }
  return rc;
}

void Interruption::interrupt() NO_THREAD_SAFETY_ANALYSIS {
  LockGuard hold(lock_);
  interrupted_.store(true, std::memory_order_release);
  Semaphore* s = waitingOn_;
  Thread* t = waiter_;
  if (s == nullptr) return;
  Semaphore::Pokes pokes;
  s->lock_guard();
  bool queued = t->waiting_on_ == s;
  if (queued) {
    s->withdraw_locked(t, pokes);
    withdrawn_.store(true, std::memory_order_release);
  }
  s->unlock_guard();
  pokes.wake();
  if (queued) t->wake_.set();
}

int Semaphore::p() NO_THREAD_SAFETY_ANALYSIS { return acquire(false, nullptr, -1); }

int Semaphore::p(int timeout) NO_THREAD_SAFETY_ANALYSIS { return acquire(false, nullptr, timeout); }

int Semaphore::p_shared() NO_THREAD_SAFETY_ANALYSIS { return acquire(true, nullptr, -1); }

int Semaphore::p_shared(int timeout) NO_THREAD_SAFETY_ANALYSIS {
  return acquire(true, nullptr, timeout);
}

int Semaphore::p_releasing(Semaphore& other) NO_THREAD_SAFETY_ANALYSIS {
  return acquire(false, &other, -1);
}

int Semaphore::p_releasing(Semaphore& other, int timeout) NO_THREAD_SAFETY_ANALYSIS {
  return acquire(false, &other, timeout);
}

int Semaphore::p_shared_releasing(Semaphore& other) NO_THREAD_SAFETY_ANALYSIS {
  return acquire(true, &other, -1);
}

int Semaphore::p_shared_releasing(Semaphore& other, int timeout) NO_THREAD_SAFETY_ANALYSIS {
  return acquire(true, &other, timeout);
}

int Semaphore::p_releasing(Semaphore& other, int timeout,
                           Interruption* interruption) NO_THREAD_SAFETY_ANALYSIS {
  return acquire(false, &other, timeout, interruption);
}

int Semaphore::p_shared_releasing(Semaphore& other, int timeout,
                                  Interruption* interruption) NO_THREAD_SAFETY_ANALYSIS {
  return acquire(true, &other, timeout, interruption);
}

int Semaphore::p_releasing(RwLock& other) NO_THREAD_SAFETY_ANALYSIS {
  return acquire(false, Handback{nullptr, &other}, -1);
}

int Semaphore::p_releasing(RwLock& other, int timeout) NO_THREAD_SAFETY_ANALYSIS {
  return acquire(false, Handback{nullptr, &other}, timeout);
}

int Semaphore::p_shared_releasing(RwLock& other) NO_THREAD_SAFETY_ANALYSIS {
  return acquire(true, Handback{nullptr, &other}, -1);
}

int Semaphore::p_shared_releasing(RwLock& other, int timeout) NO_THREAD_SAFETY_ANALYSIS {
  return acquire(true, Handback{nullptr, &other}, timeout);
}

int Semaphore::p_releasing(RwLock& other, int timeout,
                           Interruption* interruption) NO_THREAD_SAFETY_ANALYSIS {
  return acquire(false, Handback{nullptr, &other}, timeout, interruption);
}

int Semaphore::p_shared_releasing(RwLock& other, int timeout,
                                  Interruption* interruption) NO_THREAD_SAFETY_ANALYSIS {
  return acquire(true, Handback{nullptr, &other}, timeout, interruption);
}

void Semaphore::v() NO_THREAD_SAFETY_ANALYSIS { release(); }

void Semaphore::release() {
  if (try_release_fast()) return;
  Pokes pokes;
  lock_guard();
  Thread* chain = release_locked(pokes);
  unlock_guard();
  wake(chain);
  pokes.wake();
}

void Semaphore::set_timeout_hook(void (*hook)(const Semaphore*)) {
  timeout_hook.store(hook, std::memory_order_release);
}

int Semaphore::count() const {
  lock_guard();
  int c = count_locked();
  unlock_guard();
  return c;
}

int Semaphore::shared_holders() const {
  lock_guard();
  int s = shared_locked();
  unlock_guard();
  return s;
}

int Semaphore::queued() const {
  lock_guard();
  int q = 0;
  for (const Thread* t = head_locked(); t != nullptr; t = t->next_) ++q;
  unlock_guard();
  return q;
}

// ---- Signal ----

int Signal::wait_releasing(Semaphore& lock, int timeout) NO_THREAD_SAFETY_ANALYSIS {
  return sem_.acquire(false, &lock, timeout);
}

// ---- WaitList ----

// Gives the guard up while it waits and takes it again: a hold of a guard the
// analysis cannot name (see Thread.h).
void WaitList::wait() NO_THREAD_SAFETY_ANALYSIS {
  Node node;
  if (tail_ != nullptr) {
    tail_->next = &node;
  } else {
    head_ = &node;
  }
  tail_ = &node;
  node.ready.wait_releasing(guard_);
  guard_.p();
}

void WaitList::signal() {
  Node* node = head_;
  if (node == nullptr) return;
  head_ = node->next;
  if (head_ == nullptr) tail_ = nullptr;
  node->ready.post();  // the waiter may free node from here on
}

void WaitList::broadcast() {
  Node* node = head_;
  head_ = tail_ = nullptr;
  while (node != nullptr) {
    Node* next = node->next;
    node->ready.post();
    node = next;
  }
}

}  // namespace corvane
