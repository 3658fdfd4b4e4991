// The daemon and its descriptor limit: it raises its soft limit to the hard one, and
// when it runs out of descriptors anyway it keeps its listener, waits, and serves
// again once connections close, without flooding its log.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "support/Harness.h"
#include "support/RawSession.h"

using namespace corvane;

namespace {

// The soft and hard "Max open files" of a process; false when unknown.
bool descriptor_limits(pid_t pid, long& soft, long& hard) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(sizeof "Max open files" - 1));
    return static_cast<bool>(fields >> soft >> hard);
  }
  return false;
}

TEST(DescriptorsTest, SoftLimitIsRaisedToTheHardLimit) {
  rlimit mine{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &mine));
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
  long hard_limit = mine.rlim_max == RLIM_INFINITY ? 65536 : static_cast<long>(mine.rlim_max);
  TestDaemon d;
  d.set_descriptor_limit(256, static_cast<int>(hard_limit));
  ASSERT_TRUE(d.start(d.memory_cache("web"))) << d.log();
  long soft = 0, hard = 0;
  ASSERT_TRUE(descriptor_limits(d.pid(), soft, hard));
  EXPECT_EQ(hard_limit, hard);
  EXPECT_EQ(hard, soft);
  EXPECT_EQ(0, d.stop());
}

TEST(DescriptorsTest, RunningOutOfDescriptorsKeepsTheListenerAndServesAfterwards) {
  constexpr int Limit = 64;
  constexpr int Clients = Limit + 40;
  TestDaemon d;
  d.set_descriptor_limit(Limit, Limit);
  ASSERT_TRUE(d.start(d.memory_cache("web"), "  trace-flags = D_FRAMEWORK\n")) << d.log();

  // More connections than the daemon has descriptors: the last ones wait in the
  // listen queue while accept fails with "too many open files".
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < Clients; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(clients.back()->connect_tcp(d.port())) << i;
  }
  ASSERT_TRUE(d.wait_log("Error in accept, errno = 24")) << d.log();
  for (auto& c : clients) c->close();
  clients.clear();

  // Served once the others have gone: the listener waited instead of going away.
  RawClient healthy;
  ASSERT_TRUE(healthy.connect_tcp(d.port()));
  RawSession s(healthy);
  ASSERT_EQ(0, s.init("web")) << d.log();
  ASSERT_TRUE(s.put("k", "v"));
  std::string got;
  ASSERT_TRUE(s.get("k", got));
  EXPECT_EQ("v", got);
  ASSERT_TRUE(healthy.finish());

  std::string log = d.log();
  EXPECT_EQ(1, count_of(log, "Listening on port")) << log.substr(0, 4000);
  // At most one line per shortage episode, and each episode ends with an accepted
  // connection.
  EXPECT_LE(count_of(log, "Error in accept"), Clients);
  EXPECT_EQ(0, d.stop());
}

}  // namespace
