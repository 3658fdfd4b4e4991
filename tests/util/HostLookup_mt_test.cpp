// The host table and the local names as the connection paths use them: from many
// threads at once (peer identification on session threads, the client library's
// local-host test), every caller gets the one record of a host.
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "util/Domain.h"

using namespace corvane;

namespace {

TEST(HostLookup, ConcurrentLookupsShareOneRecordPerHost) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::vector<HostRecord*> by_name(kThreads), by_address(kThreads), unknown(kThreads);
  std::vector<int> local(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        by_name[t] = lookup_host("localhost");
        by_address[t] = lookup_host("127.0.0.1");
        unknown[t] = lookup_host("mt-no-such-host.invalid");
        local[t] = is_local_host(full_host_name().c_str());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_NE(by_name[t], nullptr);
    EXPECT_EQ(by_name[t], by_name[0]);
    EXPECT_EQ(by_address[t], by_name[0]);
    ASSERT_NE(unknown[t], nullptr);
    EXPECT_EQ(unknown[t], unknown[0]);
    EXPECT_EQ(local[t], 1);
  }
}

}  // namespace
