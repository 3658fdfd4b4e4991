// The latency histograms under many recording threads: no time is lost, the
// largest is kept, and a summary taken meanwhile never exceeds what was recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "daemon/Latency.h"

using namespace corvane;

namespace {

TEST(LatencyRecorderMt, ConcurrentRecordsAreAllCounted) {
  auto r = std::make_unique<LatencyRecorder>();
  constexpr int kThreads = 12;  // more than the shards: some threads share one
  constexpr int kEach = 20000;
  std::atomic<bool> go{false};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) r->record(5, static_cast<uint64_t>(i % 100 + t));
      r->record(5, 1000000 + static_cast<uint64_t>(t));
      done.fetch_add(1);
    });
  }
  go = true;
  // Summaries while the records go on: counts only grow.
  uint64_t last = 0;
  while (done.load() < kThreads) {
    LatencySummary s = r->summary(5);
    EXPECT_GE(s.count, last);
    EXPECT_LE(s.count, static_cast<uint64_t>(kThreads) * (kEach + 1));
    last = s.count;
  }
  for (std::thread& t : threads) t.join();
  LatencySummary s = r->summary(5);
  EXPECT_EQ(static_cast<uint64_t>(kThreads) * (kEach + 1), s.count);
  EXPECT_EQ(1000000u + kThreads - 1, s.max);
  EXPECT_LE(s.p50, 127u);
}

}  // namespace
