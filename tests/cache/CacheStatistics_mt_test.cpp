// The statistics file: its opening, data and closing lines, the counter reset,
// a file that cannot be opened, and the thread that writes the file and closes it.
//
// Times come from the cache's manual clock and are shown in UTC (the test sets TZ),
// so every line is known exactly. The event counters are given distinct values, so
// a data line that shows them in another order does not match.
#include <stdlib.h>
#include <time.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CacheFixture.h"
#include "support/Eventually.h"

using namespace corvane;

namespace {

constexpr long kJuly1st2026At090503 = 1782896703;  // UTC

class StatisticsTest : public CacheTest {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    CacheTest::SetUp();
    clock_.set(kJuly1st2026At090503);
    cache_->memSize = 1000;
    cache_->statFile = (dir_ + "/web.stat").c_str();
  }

  // Starts the cache, active, with one item of 5 bytes (the gauges: 5 bytes and 1 item in
  // memory, 995 free, nothing on disk), 3 sessions, and distinct event counts.
  void StartWithCounts() {
    Start();
    cache_->SetActive();  // what the daemon does once the cache has started
    ASSERT_EQ(Put("k", "hello"), CacheFound);
    cache_->GetStatistics(true);  // the put's own events
    CacheCounters& c = cache_->Counters();
    Count(c.reads, 1);
    Count(c.writes, 2);
    Count(c.closes, 3);
    Count(c.readOpens, 4);
    Count(c.writeOpens, 5);
    Count(c.queryWriteOpens, 6);
    Count(c.readHits, 7);
    Count(c.writeHits, 8);
    Count(c.queryWriteHits, 9);
    Count(c.inits, 10);
    Count(c.terms, 11);
    Count(c.purges, 12);
    Count(c.sessions, 3);
  }

  std::string StatFile() { return ReadFile(dir_ + "/web.stat"); }
  // The whole lines of the file (a line still being written is left out).
  std::vector<std::string> Lines() {
    std::string text = StatFile();
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }
};

const char kOpening[] = "7/1/126 09:05:03 web Initialization: interval 60 seconds\n";
const char kCounts[] = "1 2 3 4 5 6 7 8 9 10 11 12";
const char kZeros[] = "0 0 0 0 0 0 0 0 0 0 0 0";
const char kGauges[] = "5 0 995 0 1 0 3";

// reset-stat-counters on: each line shows the events since the line before, the
// gauges are never reset. Off: the events keep growing, and stay for the session
// that fetches them.
class StatisticsResetTest : public StatisticsTest, public ::testing::WithParamInterface<int> {};

TEST_P(StatisticsResetTest, DataLinesShowTheCountersInTheirOrderAndResetThemWhenAsked) {
  const int reset = GetParam();
  cache_->resetStatCounters = reset;
  ASSERT_NO_FATAL_FAILURE(StartWithCounts());
  cache_->statInterval = 60000;
  FILE* file = nullptr;
  cache_->WriteStatistics(file);  // opens the file: the opening line first
  ASSERT_NE(nullptr, file);
  clock_.advance(61);
  cache_->WriteStatistics(file);
  fclose(file);
  EXPECT_EQ(std::string(kOpening) + "7/1 09:05:03 web " + kCounts + " " + kGauges + "\n" +
                "7/1 09:06:04 web " + (reset ? kZeros : kCounts) + " " + kGauges + "\n",
            StatFile());
  EXPECT_EQ(reset ? 0 : 1, cache_->GetStatistics(false).reads);
  EXPECT_EQ(reset ? 0 : 12, cache_->GetStatistics(false).purges);
}

INSTANTIATE_TEST_SUITE_P(ResetOnAndOff, StatisticsResetTest, ::testing::Values(1, 0));

TEST_F(StatisticsTest, FileThatCannotBeOpenedGetsALogLineAndKeepsTheCounters) {
  LogCapture log;
  std::string path = dir_ + "/no-such-dir/web.stat";
  cache_->statFile = path.c_str();
  ASSERT_NO_FATAL_FAILURE(StartWithCounts());
  FILE* file = nullptr;
  cache_->WriteStatistics(file);
  cache_->WriteStatistics(file);
  EXPECT_EQ(nullptr, file);
  EXPECT_EQ(2u, log->Matching("(web       ) cannot open " + path + ". errno = 2\n").size());
  EXPECT_EQ(1, cache_->GetStatistics(false).reads);  // not reset: no line was written
}

// The statistics thread writes the opening line and data lines until it is stopped,
// then the closing line, whether it is stopped by a deactivation (which hands it a
// completion to leave once the line is written) or by the cache's destruction. A
// thread started later appends its own opening line to the same file.
enum class Stop { Deactivate, Destroy };

class StatisticsThreadTest : public StatisticsTest, public ::testing::WithParamInterface<Stop> {};

TEST_P(StatisticsThreadTest, ThreadClosesTheFileWithATerminationLine) {
  ASSERT_NO_FATAL_FAILURE(StartWithCounts());
  // Runs of 1 ms periods: the interval in their opening lines reads 0 seconds.
  const std::string opening = "7/1/126 09:05:03 web Initialization: interval 0 seconds";
  const std::string first = std::string("7/1 09:05:03 web ") + kCounts + " " + kGauges;
  const std::string later = std::string("7/1 09:05:03 web ") + kZeros + " " + kGauges;
  const std::string closing = "7/1 09:05:03 web Termination";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    size_t before = Lines().size();
    cache_->StartStatistics(1);
    // The opening line and two data lines: the second shows the reset.
    ASSERT_TRUE(eventually([&] { return Lines().size() >= before + 3; },
                           "two data lines of run " + std::to_string(run)));
    if (GetParam() == Stop::Destroy && run == 2) {
      cache_.reset();
    } else {
      Completion done;
      cache_->Deactivate(&done);
      ASSERT_EQ(0, done.wait(static_cast<int>(kWaitBound.count())))
          << "the thread did not release the deactivation's semaphore";
      cache_->SetActive();
    }
    // The closing line is written before the stop returns (or the semaphore is given).
    EXPECT_EQ(closing, Lines().back());
  }
  // Each run: the opening line, its first data line (run 2 has no events left to
  // show), reset lines, the closing line.
  std::vector<std::string> lines = Lines();
  size_t at = 0;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_LT(at + 2, lines.size());
    EXPECT_EQ(opening, lines[at++]);
    EXPECT_EQ(run == 1 ? first : later, lines[at++]);
    while (at < lines.size() && lines[at] == later) ++at;
    ASSERT_LT(at, lines.size());
    EXPECT_EQ(closing, lines[at++]);
  }
  EXPECT_EQ(lines.size(), at) << StatFile();
}

INSTANTIATE_TEST_SUITE_P(DeactivatedOrDestroyed, StatisticsThreadTest,
                         ::testing::Values(Stop::Deactivate, Stop::Destroy));

// A manual clock that, while shut, holds every reading made by another thread than
// the one that shut it (bounded, so a failed test still ends): the statistics
// thread then cannot write its closing line until the test opens it.
class GatedClock : public CacheClock {
 public:
  explicit GatedClock(long t) : now_(t) {}
  long now() const override {
    std::unique_lock<std::mutex> hold(mutex_);
    if (shut_ && std::this_thread::get_id() != shutter_)
      open_.wait_for(hold, kWaitBound, [this] { return !shut_; });
    return now_;
  }
  void shut() {
    std::lock_guard<std::mutex> hold(mutex_);
    shut_ = true;
    shutter_ = std::this_thread::get_id();
  }
  void open() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      shut_ = false;
    }
    open_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable open_;
  bool shut_ = false;
  std::thread::id shutter_;
  long now_;
};

// A statistics thread stopped without waiting (statistics turned off, a session's
// stop, a deactivation) goes on to write its closing line by itself. A later
// deactivation with a completion, as at shutdown, must wait for it too, or the
// process can end before the line is written.
TEST_F(StatisticsTest, DeactivationWaitsForAThreadAnEarlierStopLeftRunning) {
  GatedClock clock(kJuly1st2026At090503);
  cache_->SetClock(&clock);
  ASSERT_NO_FATAL_FAILURE(StartWithCounts());
  struct Case {
    const char* first_stop;
    std::function<void(Cache&)> stop;
  } cases[] = {
      {"statistics off", [](Cache& c) { c.StopStatistics(); }},
      {"deactivation without a completion", [](Cache& c) { c.Deactivate(nullptr); }},
  };
  const std::string closing = "7/1 09:05:03 web Termination";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_stop);
    cache_->SetActive();
    size_t before = Lines().size();
    cache_->StartStatistics(1);
    ASSERT_TRUE(eventually([&] { return Lines().size() >= before + 2; },
                           "a data line after the opening line"));
    clock.shut();  // the thread's next reading waits: its closing line cannot come yet
    c.stop(*cache_);
    Completion done;
    cache_->Deactivate(&done);
    EXPECT_NE(0, done.wait(0)) << "the deactivation did not wait for the stopped thread";
    clock.open();
    ASSERT_EQ(0, done.wait(kWaitBoundMs)) << "the thread did not leave the completion";
    EXPECT_EQ(closing, Lines().back());
  }
  cache_.reset();  // before the clock it reads goes
}

}  // namespace
