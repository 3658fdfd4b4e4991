// RwLock (see RwLock.h).
//
// State word: bit 0 a writer holds; bits 1-16 readers holding; bits 17-31
// writers waiting; bits 32-47 readers waiting; bits 48-63 readers admitted.
// Rules, each a test of one state word:
//   - a writer takes the lock when nobody holds it and no admitted reader is
//     still to enter (waiting writers do not stop it: the first to come takes it);
//   - a reader that has not waited enters when no writer holds or waits;
//   - a waiting reader enters when no writer holds and either no writer waits
//     or an admission is left (it uses one up);
//   - a writer's release admits every reader waiting at that moment.
// Admissions never exceed the waiting readers, who all run (spinning or woken)
// once admitted, so they are used up and the writers go on.
//
// Sleep and wake-up: a sleeper counts itself asleep, reads its sequence word,
// tests the state once more and sleeps on the word only if still blocked. A
// release changes the state, then bumps the word, then looks for sleepers: in
// the single order of these sequentially consistent operations either the
// sleeper sees the new state, or its futex sees the new word, or the release
// sees it asleep and wakes it. Writers are woken one at a time (a writer that
// then finds the lock taken sleeps again, and the taker's release wakes the
// next); readers all at once.
#include "threads/RwLock.h"

#include <climits>

#include "threads/Futex.h"

namespace corvane {

namespace {

constexpr uint64_t kWriter = 1;
constexpr int kReaderShift = 1;
constexpr int kWriterWaitShift = 17;
constexpr int kReaderWaitShift = 32;
constexpr int kAdmitShift = 48;
constexpr uint64_t kReaderOne = uint64_t{1} << kReaderShift;
constexpr uint64_t kWriterWaitOne = uint64_t{1} << kWriterWaitShift;
constexpr uint64_t kReaderWaitOne = uint64_t{1} << kReaderWaitShift;
constexpr uint64_t kAdmitOne = uint64_t{1} << kAdmitShift;
constexpr uint64_t kReaderMask = uint64_t{0xFFFF} << kReaderShift;
constexpr uint64_t kWriterWaitMask = uint64_t{0x7FFF} << kWriterWaitShift;
constexpr uint64_t kReaderWaitMask = uint64_t{0xFFFF} << kReaderWaitShift;
constexpr uint64_t kAdmitMask = uint64_t{0xFFFF} << kAdmitShift;

// How long a waiter spins before it sleeps: a few times the length of the
// sections these locks guard, far less than a sleeper's wake-up.
constexpr long long kSpinNanos = 30000;
constexpr int kMaxBackoff = 64;

int readers_of(uint64_t s) { return static_cast<int>((s & kReaderMask) >> kReaderShift); }
int writers_waiting_of(uint64_t s) {
  return static_cast<int>((s & kWriterWaitMask) >> kWriterWaitShift);
}
int readers_waiting_of(uint64_t s) {
  return static_cast<int>((s & kReaderWaitMask) >> kReaderWaitShift);
}
bool admits(uint64_t s) { return (s & kAdmitMask) != 0; }

bool free_for_writer(uint64_t s) { return (s & (kWriter | kReaderMask | kAdmitMask)) == 0; }
bool free_for_new_reader(uint64_t s) { return (s & (kWriter | kWriterWaitMask)) == 0; }
bool free_for_waiting_reader(uint64_t s) {
  return (s & kWriter) == 0 && ((s & kWriterWaitMask) == 0 || admits(s));
}

// Spins until ready(state) holds and `take` succeeds, or the spin time is
// over; true when taken.
template <class Ready, class Take>
bool spin(const std::atomic<uint64_t>& state, Ready ready, Take take) {
  if (!futex::spinning_helps()) return false;
  long long end = 0;
  for (int backoff = 1;;) {
    uint64_t s = state.load(std::memory_order_relaxed);
    if (ready(s)) {
      if (take(s)) return true;
      continue;  // lost a race: the state changed, look again at once
    }
    for (int i = 0; i < backoff; ++i) futex::pause();
    if (backoff < kMaxBackoff) {
      backoff *= 2;
    } else {
      long long now = futex::monotonic_nanos();
      if (end == 0)
        end = now + kSpinNanos;
      else if (now >= end)
        return false;
    }
  }
}

}  // namespace

template <class Blocked>
void RwLock::sleep_on(std::atomic<uint32_t>& word, std::atomic<uint32_t>& sleepers,
                      Blocked blocked) {
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  uint32_t seq = word.load(std::memory_order_seq_cst);
  if (blocked(state_.load(std::memory_order_seq_cst))) futex::wait(&word, seq, nullptr);
  sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void RwLock::wake_writer() {
  writerSeq_.fetch_add(1, std::memory_order_seq_cst);
  if (writersAsleep_.load(std::memory_order_seq_cst) != 0) futex::wake(&writerSeq_, 1);
}

void RwLock::wake_readers() {
  readerSeq_.fetch_add(1, std::memory_order_seq_cst);
  if (readersAsleep_.load(std::memory_order_seq_cst) != 0) futex::wake(&readerSeq_, INT_MAX);
}

// ---- Writers ----

void RwLock::lock() NO_THREAD_SAFETY_ANALYSIS {
  uint64_t s = state_.load(std::memory_order_relaxed);
  if (free_for_writer(s) &&
      state_.compare_exchange_strong(s, s | kWriter, std::memory_order_acquire,
                                     std::memory_order_relaxed))
    return;
  lock_contended();
}

bool RwLock::try_lock() NO_THREAD_SAFETY_ANALYSIS {
  uint64_t s = state_.load(std::memory_order_relaxed);
  while (free_for_writer(s)) {
    if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire,
                                     std::memory_order_relaxed))
      return true;
  }
  return false;
}

void RwLock::lock_contended() {
  // Counted as waiting from here on: readers that come later stay out.
  state_.fetch_add(kWriterWaitOne, std::memory_order_relaxed);
  auto take = [this](uint64_t s) {
    return state_.compare_exchange_weak(s, s - kWriterWaitOne + kWriter, std::memory_order_acquire,
                                        std::memory_order_relaxed);
  };
  for (;;) {
    if (spin(state_, free_for_writer, take)) return;
    uint64_t s = state_.load(std::memory_order_relaxed);
    if (free_for_writer(s) && take(s)) return;
    sleep_on(writerSeq_, writersAsleep_, [](uint64_t st) { return !free_for_writer(st); });
  }
}

void RwLock::unlock() NO_THREAD_SAFETY_ANALYSIS {
  uint64_t s = state_.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    // Admissions are 0 here: no writer takes the lock while any is left.
    next = (s - kWriter) | (static_cast<uint64_t>(readers_waiting_of(s)) << kAdmitShift);
  } while (
      !state_.compare_exchange_weak(s, next, std::memory_order_seq_cst, std::memory_order_relaxed));
  if (readers_waiting_of(s) != 0)
    wake_readers();
  else if (writers_waiting_of(s) != 0)
    wake_writer();
}

// ---- Readers ----

void RwLock::lock_shared() NO_THREAD_SAFETY_ANALYSIS {
  uint64_t s = state_.load(std::memory_order_relaxed);
  while (free_for_new_reader(s)) {
    if (state_.compare_exchange_weak(s, s + kReaderOne, std::memory_order_acquire,
                                     std::memory_order_relaxed))
      return;
  }
  lock_shared_contended();
}

bool RwLock::try_lock_shared() NO_THREAD_SAFETY_ANALYSIS {
  uint64_t s = state_.load(std::memory_order_relaxed);
  while (free_for_new_reader(s)) {
    if (state_.compare_exchange_weak(s, s + kReaderOne, std::memory_order_acquire,
                                     std::memory_order_relaxed))
      return true;
  }
  return false;
}

void RwLock::lock_shared_contended() {
  state_.fetch_add(kReaderWaitOne, std::memory_order_relaxed);
  auto take = [this](uint64_t s) {
    uint64_t next = s - kReaderWaitOne + kReaderOne;
    if (admits(s)) next -= kAdmitOne;
    return state_.compare_exchange_weak(s, next, std::memory_order_acquire,
                                        std::memory_order_relaxed);
  };
  for (;;) {
    if (spin(state_, free_for_waiting_reader, take)) return;
    uint64_t s = state_.load(std::memory_order_relaxed);
    if (free_for_waiting_reader(s) && take(s)) return;
    sleep_on(readerSeq_, readersAsleep_, [](uint64_t st) { return !free_for_waiting_reader(st); });
  }
}

void RwLock::unlock_shared() NO_THREAD_SAFETY_ANALYSIS {
  uint64_t s = state_.fetch_sub(kReaderOne, std::memory_order_seq_cst) - kReaderOne;
  if (readers_of(s) == 0 && writers_waiting_of(s) != 0 && !admits(s)) wake_writer();
}

void RwLock::v() NO_THREAD_SAFETY_ANALYSIS {
  // While a writer holds the lock no reader does, so the bit names the hold.
  if (state_.load(std::memory_order_relaxed) & kWriter)
    unlock();
  else
    unlock_shared();
}

// ---- Snapshots ----

bool RwLock::held_exclusive() const {
  return (state_.load(std::memory_order_relaxed) & kWriter) != 0;
}

int RwLock::shared_holders() const { return readers_of(state_.load(std::memory_order_relaxed)); }

int RwLock::queued() const {
  uint64_t s = state_.load(std::memory_order_relaxed);
  return writers_waiting_of(s) + readers_waiting_of(s);
}

}  // namespace corvane
