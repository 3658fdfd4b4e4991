// The message handler under several threads: lines written while the handler is
// replaced each reach exactly one of the handlers, whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "corvane/corvane.h"

namespace {

// The counts are atomic so that they hold even when writer threads are in the handler together.
struct Counter {
  std::atomic<int> lines{0};
  std::atomic<int> broken{0};
};

void count_line(const char* line, void* context) {
  Counter* c = static_cast<Counter*>(context);
  if (std::strcmp(line, "CacheRead: no token supplied!") != 0) c->broken.fetch_add(1);
  c->lines.fetch_add(1);
}

TEST(ClientMessages, EveryLineReachesOneHandlerWhileTheHandlerChanges) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  Counter first, second;
  CacheSetMessageHandler(&count_line, &first);
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i) {
    writers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int j = 0; j < kLines; ++j) CacheRead(nullptr);
    });
  }
  go.store(true);
  // The first handler is already installed, so k = 0 switches to second; k = 199 is odd and leaves
  // first in place.
  for (int k = 0; k < 200; ++k) CacheSetMessageHandler(&count_line, k % 2 == 0 ? &second : &first);
  // The writers end before the handler is removed, since a later line would reach neither counter.
  for (std::thread& t : writers) t.join();
  CacheSetMessageHandler(nullptr, nullptr);
  // 4 * 2000 = 8000 lines: a lost line makes the sum smaller, one delivered twice makes it larger.
  EXPECT_EQ(kThreads * kLines, first.lines.load() + second.lines.load());
  EXPECT_EQ(0, first.broken.load() + second.broken.load());
}

}  // namespace
