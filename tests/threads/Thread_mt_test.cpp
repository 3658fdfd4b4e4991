// Threads: kinds, numbers, current_thread, and the origin/main hand-shake.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/Eventually.h"
#include "threads/Thread.h"

using namespace corvane;

namespace {

// What an entry saw, reported back through done.
struct Probe {
  Signal done;
  bool saw_self = false;  // the Thread handed in is current_thread()
  int number = 0;
  int kind = 0;
  void* data = nullptr;
  int integer = -1;
};

void report(Probe* p, Thread* handed, int integer) {
  Thread* me = current_thread();
  p->saw_self = handed == nullptr || handed == me;
  p->number = me->number();
  p->kind = me->kind();
  p->data = me->data();
  p->integer = integer;
  p->done.post();
}

void self_entry(Thread* t) { report(static_cast<Probe*>(t->data()), t, t->integer()); }
// The -1 stands for "no integer was handed in" and is what the test expects for kinds without one.
void data_entry(void* d) { report(static_cast<Probe*>(d), nullptr, -1); }
void data_int_entry(void* d, int i) { report(static_cast<Probe*>(d), nullptr, i); }
int self_result_entry(Thread* t) {
  report(static_cast<Probe*>(t->data()), t, t->integer());
  return 1;
}
int data_result_entry(void* d) {
  report(static_cast<Probe*>(d), nullptr, -1);
  return 2;
}
int data_int_result_entry(void* d, int i) {
  report(static_cast<Probe*>(d), nullptr, i);
  return 3;
}

TEST(ThreadTest, EveryKindRunsItsEntryWithItsArguments) {
  struct Case {
    int kind;
    ThreadEntry entry;
    bool gets_integer;
  } cases[] = {
      {1, &self_entry, true},
      {2, &data_entry, false},
      {3, &data_int_entry, true},
      {4, &data_entry, false},
      {5, &data_int_entry, true},
      {6, &data_int_entry, true},
      {7, &self_result_entry, true},
      {8, &data_result_entry, false},
      {9, &data_int_result_entry, true},
      {10, &data_result_entry, false},
      {11, &data_int_result_entry, true},
      {12, &data_int_result_entry, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Probe probe;
    int number = start_thread(c.entry, &probe, 77, c.kind);
    ASSERT_GT(number, 0);
    ASSERT_EQ(0, probe.done.wait(kWaitBoundMs)) << "the entry did not run";
    EXPECT_TRUE(probe.saw_self);
    EXPECT_EQ(probe.number, number);
    EXPECT_EQ(probe.kind, c.kind);
    EXPECT_EQ(probe.data, &probe);
    EXPECT_EQ(probe.integer, c.gets_integer ? 77 : -1);
  }
}

TEST(ThreadTest, KindThatDoesNotFitTheEntryIsRefused) {
  struct Case {
    int kind;
    ThreadEntry entry;
  } cases[] = {{0, &data_entry}, {13, &data_entry},    {2, &self_entry},
               {1, &data_entry}, {7, &self_entry},     {1, &self_result_entry},
               {5, &data_entry}, {9, &data_int_entry}, {4, ThreadEntry()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    errno = 0;
    EXPECT_EQ(start_thread(c.entry, nullptr, 0, c.kind), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(ThreadTest, ThreadsStartedInARowGetConsecutiveNumbers) {
  current_thread();  // this thread's own number is taken before the two below
  Probe a, b;
  int first = start_thread(&data_entry, &a, 0, 4);
  int second = start_thread(&data_entry, &b, 0, 4);
  EXPECT_GT(first, 0);
  EXPECT_EQ(second, first + 1);
  ASSERT_EQ(0, a.done.wait(kWaitBoundMs));
  ASSERT_EQ(0, b.done.wait(kWaitBoundMs));
  EXPECT_EQ(a.number, first);
  EXPECT_EQ(b.number, second);
}

TEST(ThreadTest, ForeignThreadsAreGivenAThreadOfTheirOwn) {
  Thread* seen[2] = {nullptr, nullptr};
  int numbers[2] = {0, 0};
  bool stable[2] = {false, false};
  pid_t ids[2] = {0, 0}, kernel[2] = {0, 0};
  // Each thread writes only its own index, and the join before the checks makes the plain arrays
  // readable.
  auto body = [&](int i) {
    seen[i] = current_thread();
    stable[i] = current_thread() == seen[i];
    numbers[i] = seen[i]->number();
    ids[i] = seen[i]->id();
    kernel[i] = static_cast<pid_t>(syscall(SYS_gettid));
  };
  std::thread t0(body, 0);
  // The first thread has ended before the second one starts, so the differing numbers below also
  // show that a finished thread's number is not handed to the next.
  t0.join();
  std::thread t1(body, 1);
  t1.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(stable[i]);
    EXPECT_GT(numbers[i], 0);
    // id() is compared with the kernel's thread id, not with a pthread handle.
    EXPECT_EQ(ids[i], kernel[i]);
  }
  EXPECT_NE(numbers[0], numbers[1]);
}

// The origin hand-shake ends the process's bookkeeping for good (ending threads
// skip their clean-up afterwards), so it runs in a child process.
struct OriginScenario {
  Signal done;
  int main_number = 0;
  int next_number = 0;
  int started_number = 0;
  int argc_seen = 0;
};
OriginScenario* scenario = nullptr;

void second_entry(void* d) {
  static_cast<OriginScenario*>(d)->next_number = current_thread()->number();
  static_cast<OriginScenario*>(d)->done.post();
}

void main_entry(void* d, int argc) {
  OriginScenario* s = static_cast<OriginScenario*>(d);
  s->main_number = current_thread()->number();
  s->argc_seen = argc;
  s->started_number = start_thread(&second_entry, s, 0, 4);
  if (s->done.wait(kWaitBoundMs) != 0) s->next_number = -1;  // never ran
}

// Each failed check has its own return code, which becomes the child's exit status and tells which
// step went wrong. The early current_thread() call must not use up a number: the origin still has
// to end as -1, with main as 1 and the next thread as 2.
int run_origin() {
  scenario = new OriginScenario();
  current_thread();  // the process entry may log before it starts the daemon
  if (run_main_thread(&main_entry, scenario, 3) != 0) return 10;
  if (current_thread()->number() != -1) return 11;
  if (scenario->main_number != 1) return 12;
  if (scenario->started_number != 2 || scenario->next_number != 2) return 13;
  if (scenario->argc_seen != 3) return 14;
  // A second hand-shake in the same process must fail with EBUSY, and main_entry must not be
  // needed again for that.
  if (run_main_thread(&main_entry, scenario, 3) != -1 || errno != EBUSY) return 15;
  return 0;
}

TEST(ThreadDeathTest, OriginIsMinusOneMainIsOneAndReturnsWhenMainEnds) {
  // In this style the child re-executes the test binary and runs only this test, so numbers handed
  // out by earlier tests do not shift the expected 1 and 2.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _exit() ends the child without running static destructors or atexit handlers after the
  // bookkeeping has been shut down.
  EXPECT_EXIT(_exit(run_origin()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
