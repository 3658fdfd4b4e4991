// Semaphore and WaitList.
//
// Queue invariants (under the guard): the wait queue holds the waiting threads in
// arrival order, linked by next_/prev_, each with waiting_on_ = this semaphore.
// Consecutive shared waiters form one group: its leader has group_size_ >= 1 and
// group_ pointing at the group's last member (itself when alone); every other
// member has group_size_ 0 and group_ pointing at the leader. An exclusive waiter
// has group_ null. Two groups are never adjacent. When the semaphore is taken,
// -count_ is the number of waiting units (exclusive waiters plus groups).
//
// Hand-off: a release takes the first unit out of the queue and clears the
// waiting_on_ of its threads under the guard, then, after the guard is released,
// sets each thread's wake-up event. Each hand-off sets the event exactly once, and
// each queued wait consumes exactly one setting, so no stale wake-up survives: a
// waiter whose time ran out but which a release chose meanwhile waits for the
// setting that release is about to make.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "threads/Thread.h"

namespace {

std::atomic<void (*)(const Semaphore*)> timeout_hook{nullptr};

[[noreturn]] void fatal(const char* format, int a) {
  std::printf(format, a);
  std::fflush(stdout);
  std::exit(-1);
}

[[noreturn]] void fatal(const char* format, int a, int b) {
  std::printf(format, a, b);
  std::fflush(stdout);
  std::exit(-1);
}

}  // namespace

Semaphore::Semaphore(int count, int shared) : count_(count), shared_(shared) {
  if (count_ > 0 || shared_ < 0) shared_ = 0;
  int rc = pthread_mutex_init(&guard_, nullptr);
  if (rc != 0) fatal("Semaphore initialization failed!!!!! rc=%d\n", rc);
}

Semaphore::~Semaphore() { pthread_mutex_destroy(&guard_); }

void Semaphore::lock_guard(int timeout) const {
  int rc = pthread_mutex_lock(&guard_);
  if (rc != 0) fatal("Semaphore::p(%d) -> mutex lock failed!!!!!  rc=%d\n", timeout, rc);
}

void Semaphore::unlock_guard(int timeout) const {
  int rc = pthread_mutex_unlock(&guard_);
  if (rc != 0) fatal("Semaphore::p(%d) -> mutex unlock failed!!!!!  rc=%d\n", timeout, rc);
}

void Semaphore::append_locked(Thread* t) {
  t->waiting_on_ = this;
  t->next_ = nullptr;
  t->prev_ = tail_;
  if (tail_ != nullptr) {
    tail_->next_ = t;
  } else {
    head_ = t;
  }
  tail_ = t;
  ++queued_;
}

bool Semaphore::enter_exclusive_locked(Thread** self, int timeout) {
  if (count_ > 0) {
    --count_;
    return true;
  }
  if (timeout == 0) return false;  // a zero limit never queues
  --count_;
  Thread* t = current_thread();
  t->group_ = nullptr;
  t->group_size_ = 0;
  append_locked(t);
  *self = t;
  return false;
}

bool Semaphore::enter_shared_locked(Thread** self, int timeout) {
  if (count_ > 0) {
    if (count_ == 1) shared_ = 1;
    --count_;
    return true;
  }
  if (count_ == 0 && shared_ > 0) {  // join the readers (nobody waits)
    ++shared_;
    return true;
  }
  if (timeout == 0) return false;
  Thread* t = current_thread();
  if (tail_ != nullptr && tail_->group_ != nullptr) {
    Thread* leader = tail_->group_size_ > 0 ? tail_ : tail_->group_;
    leader->group_ = t;
    ++leader->group_size_;
    t->group_ = leader;
    t->group_size_ = 0;
  } else {
    --count_;
    t->group_ = t;
    t->group_size_ = 1;
  }
  append_locked(t);
  *self = t;
  return false;
}

Thread* Semaphore::release_locked() {
  if (shared_ > 0) {
    --shared_;
    if (shared_ > 0) return nullptr;
  }
  ++count_;
  if (count_ > 0 || head_ == nullptr) return nullptr;
  Thread* first = head_;
  Thread* last = first;
  if (first->group_size_ > 0) {
    shared_ = first->group_size_;
    last = first->group_;
  }
  head_ = last->next_;
  if (head_ != nullptr) {
    head_->prev_ = nullptr;
  } else {
    tail_ = nullptr;
  }
  last->next_ = nullptr;
  for (Thread* t = first; t != nullptr; t = t->next_) {
    t->waiting_on_ = nullptr;
    t->prev_ = nullptr;
    t->group_ = nullptr;
    t->group_size_ = 0;
    --queued_;
  }
  return first;  // a chain of next_ links
}

void Semaphore::unlink_locked(Thread* t) {
  if (t->prev_ != nullptr) {
    t->prev_->next_ = t->next_;
  } else {
    head_ = t->next_;
  }
  if (t->next_ != nullptr) {
    t->next_->prev_ = t->prev_;
  } else {
    tail_ = t->prev_;
  }
  t->next_ = t->prev_ = nullptr;
  t->waiting_on_ = nullptr;
  --queued_;
}

void Semaphore::withdraw_locked(Thread* t) {
  Thread* prev = t->prev_;
  Thread* next = t->next_;
  if (t->group_ == nullptr) {
    // An exclusive waiter gives its unit back. If it stood between two groups,
    // they become one: one waiting unit fewer again.
    unlink_locked(t);
    ++count_;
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
      ++count_;
    }
  } else if (t->group_size_ > 0) {
    // A leader: the next member takes the lead, or the group empties.
    if (t->group_size_ == 1) {
      unlink_locked(t);
      ++count_;
    } else {
      Thread* successor = next;
      Thread* last = t->group_;
      successor->group_size_ = t->group_size_ - 1;
      successor->group_ = last;
      for (Thread* m = successor->next_; m != nullptr && m != last->next_; m = m->next_) m->group_ = successor;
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
}

void Semaphore::wake(Thread* chain) {
  while (chain != nullptr) {
    Thread* next = chain->next_;  // read before the thread may run and requeue
    chain->next_ = nullptr;
    int rc = chain->wake_.set();
    if (rc != 0) fatal("Semaphore::v() -> mutex unlock failed!!!!!  rc=%d\n", rc);
    chain = next;
  }
}

int Semaphore::wait_queued(Thread* self, int timeout) {
  int rc = self->wake_.wait(timeout);
  if (rc == 0) return 0;
  if (rc != ETIMEDOUT) fatal("Semaphore::p(%d) -> mutex lock failed!!!!!  rc=%d\n", timeout, rc);
  if (auto hook = timeout_hook.load(std::memory_order_acquire)) hook(this);
  lock_guard(timeout);
  if (self->waiting_on_ == this) {
    withdraw_locked(self);
    unlock_guard(timeout);
    errno = SemaphoreTimeout;
    return -1;
  }
  unlock_guard(timeout);
  // A release chose this thread before it could withdraw: the semaphore is ours;
  // take the wake-up that release sets after leaving the guard.
  rc = self->wake_.wait(-1);
  if (rc != 0) fatal("Semaphore::p(%d) -> mutex lock failed!!!!!  rc=%d\n", timeout, rc);
  return 0;
}

int Semaphore::acquire(bool shared, Semaphore* other, int timeout) {
  if (timeout < -1) timeout = -1;
  Thread* self = nullptr;
  lock_guard(timeout);
  bool obtained = shared ? enter_shared_locked(&self, timeout) : enter_exclusive_locked(&self, timeout);
  unlock_guard(timeout);
  if (other != nullptr) other->v();
  if (obtained) return 0;
  if (self == nullptr) {  // zero limit: not queued
    errno = SemaphoreTimeout;
    return -1;
  }
  return wait_queued(self, timeout);
}

int Semaphore::p(int timeout) { return acquire(false, nullptr, timeout); }

int Semaphore::p_shared(int timeout) { return acquire(true, nullptr, timeout); }

int Semaphore::p_releasing(Semaphore& other, int timeout) { return acquire(false, &other, timeout); }

int Semaphore::p_shared_releasing(Semaphore& other, int timeout) { return acquire(true, &other, timeout); }

void Semaphore::v() {
  int rc = pthread_mutex_lock(&guard_);
  if (rc != 0) fatal("Semaphore::v() -> mutex lock failed!!!!!  rc=%d\n", rc);
  Thread* chain = release_locked();
  rc = pthread_mutex_unlock(&guard_);
  if (rc != 0) fatal("Semaphore::v() -> mutex unlock failed!!!!!  rc=%d\n", rc);
  wake(chain);
}

void Semaphore::set_timeout_hook(void (*hook)(const Semaphore*)) {
  timeout_hook.store(hook, std::memory_order_release);
}

int Semaphore::count() const {
  lock_guard(-1);
  int c = count_;
  unlock_guard(-1);
  return c;
}

int Semaphore::shared_holders() const {
  lock_guard(-1);
  int s = shared_;
  unlock_guard(-1);
  return s;
}

int Semaphore::queued() const {
  lock_guard(-1);
  int q = queued_;
  unlock_guard(-1);
  return q;
}

// ---- WaitList ----

void WaitList::wait() {
  Node node;
  if (tail_ != nullptr) {
    tail_->next = &node;
  } else {
    head_ = &node;
  }
  tail_ = &node;
  node.ready.p_releasing(guard_);
  guard_.p();
}

void WaitList::signal() {
  Node* node = head_;
  if (node == nullptr) return;
  head_ = node->next;
  if (head_ == nullptr) tail_ = nullptr;
  node->ready.v();  // the waiter may free node from here on
}

void WaitList::broadcast() {
  Node* node = head_;
  head_ = tail_ = nullptr;
  while (node != nullptr) {
    Node* next = node->next;
    node->ready.v();
    node = next;
  }
}
