// Many simultaneous connections: each gets its own session and is served while all
// the others stay open.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/Harness.h"
#include "support/RawSession.h"

using namespace corvane;

namespace {

// 1,000 in the optimised build; a sanitizer's threads are too slow for that many.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kClients = 100;
#else
constexpr int kClients = 1000;
#endif

TEST(ConnectionsTest, ThousandSimultaneousSessionsAreServed) {
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  if (fds.rlim_cur < 2 * kClients + 100) {
    fds.rlim_cur = std::min<rlim_t>(fds.rlim_max, 2 * kClients + 100);
    setrlimit(RLIMIT_NOFILE, &fds);  // the daemon inherits it
  }
  if (fds.rlim_cur < 2 * kClients + 100) GTEST_SKIP() << "descriptor limit too low";
  TestDaemon d;
  ASSERT_TRUE(d.start(d.memory_cache("web"))) << d.log();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    bool local = i % 2 == 1;
    ASSERT_TRUE(local ? clients.back()->connect_unix(d.local_path())
                      : clients.back()->connect_tcp(d.port()))
        << i;
    // Send the bind now, read every answer once all are connected.
    ASSERT_TRUE(clients.back()->put_int(wire::Init).put_string("web").send()) << i;
  }
  for (int i = 0; i < kClients; ++i) {
    int32_t status = -1;
    ASSERT_TRUE(clients[i]->read_int_record(status, 30000)) << i;
    ASSERT_EQ(0, status) << i;
  }
  // A session is counted before its bind reply goes out: every client has its
  // reply, so every session is counted.
  std::vector<int> q = admin_query(d.port(), "web");
  ASSERT_EQ(10u, q.size());
  EXPECT_EQ(kClients, q[2]);  // sessions bound, all at once
  for (int i = 0; i < kClients; ++i) {
    RawSession s(*clients[i]);
    ASSERT_EQ(0, s.query_url("k" + std::to_string(i))) << i;
  }
  EXPECT_EQ(0, d.stop());
}

}  // namespace

namespace {

// Clients on many threads store and fetch their own keys while an administrator
// deactivates and reactivates the cache and finally shuts the daemon down. Every
// exchange either completes correctly or ends with the connection closed; the
// daemon ends with status 0 (a sanitizer report would change it).
TEST(ConnectionsTest, BusySessionsSurviveDeactivationAndShutdown) {
  TestDaemon d;
  ASSERT_TRUE(d.start(d.memory_cache("web") + d.disk_cache("disk"), "  trace-flags = D_ADMIN\n"))
      << d.log();
  constexpr int kThreads = 12;
  std::atomic<int> rounds{0};
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const char* cache = t % 2 ? "disk" : "web";
      while (!stop.load()) {
        RawClient c;
        if (!(t % 3 ? c.connect_tcp(d.port()) : c.connect_unix(d.local_path()))) return;
        RawSession s(c);
        if (s.init(cache) != 0) continue;  // inactive for a moment
        for (int i = 0; i < 20 && !stop.load(); ++i) {
          std::string key = "k" + std::to_string(t) + "_" + std::to_string(i % 4);
          std::string value(100 + 300 * (i % 5), static_cast<char>('a' + t));
          if (!s.put(key, value)) break;
          std::string got;
          if (!s.get(key, got)) break;  // purged by a deactivation meanwhile
          if (got != value) ++wrong;
          ++rounds;
        }
      }
    });
  }
  // Waits until the clients have done n more rounds (while the daemon runs).
  auto progress = [&](int n) -> ::testing::AssertionResult {
    int target = rounds.load() + n;
    ::testing::AssertionResult came =
        eventually([&] { return rounds.load() >= target || !d.running(); },
                   std::to_string(n) + " more rounds");
    if (came && rounds.load() < target) return ::testing::AssertionFailure() << "the daemon ended";
    return came;
  };
  EXPECT_TRUE(progress(200));
  EXPECT_EQ(1, admin_deactivate(d.port(), "web")) << d.stderr_text();
  EXPECT_EQ(1, admin_activate(d.port(), "web"));
  EXPECT_TRUE(progress(200));
  EXPECT_EQ(0, d.stop()) << d.stderr_text();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
