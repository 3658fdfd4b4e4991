// The statistics file of the real corvaned: a session's events in the data line of
// the next period (the counters reset after it), and the closing line when
// administration turns statistics off or the daemon shuts down.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Eventually.h"
#include "support/Harness.h"
#include "support/RawSession.h"

using namespace corvane;

namespace {

std::vector<std::string> whole_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

TEST(StatisticsFileTest, SessionEventsShowInTheNextLineAndStoppingClosesTheFile) {
  TestDaemon d;
  std::string path = d.dir().file("web.stat");
  ASSERT_TRUE(d.start(d.memory_cache("web", false, "  stat-file = " + path + "\n"))) << d.log();
  {
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(d.port()));
    RawSession s(c);
    ASSERT_EQ(0, s.init("web"));
    ASSERT_TRUE(s.put("k", "hello"));
    std::string got;
    ASSERT_TRUE(s.get("k", got));
    ASSERT_TRUE(s.end());
    ASSERT_TRUE(c.finish());  // the session has ended
  }
  EXPECT_FALSE(d.dir().exists("web.stat"));                  // no statistics yet: no file
  ASSERT_TRUE(admin_statistics(d.port(), "web", true, 20));  // every 20 ms
  ASSERT_TRUE(eventually([&] { return whole_lines(read_file(path)).size() >= 3; },
                         "two data lines in " + path));
  ASSERT_TRUE(admin_statistics(d.port(), "web", false, 0));
  const std::string closing = "%n/%n %n:%n:%n web Termination";
  ASSERT_TRUE(eventually([&] { return count_lines(read_file(path), closing) == 1; },
                         "the closing line in " + path));

  // The session: one init, a write open, a write, a read open that hit, a read, two
  // closes. Gauges: 5 bytes and 1 item in 1 MB of memory, no disk, no session.
  const std::string gauges = " 5 0 1048571 0 1 0 0";
  std::vector<std::string> lines = whole_lines(read_file(path));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(1, count_lines(lines[0], "%n/%n/%n %n:%n:%n web Initialization: interval 0 seconds"))
      << lines[0];
  EXPECT_EQ(1, count_lines(lines[1], "%n/%n %n:%n:%n web 1 1 2 1 1 0 1 0 0 1 0 0" + gauges))
      << lines[1];
  for (size_t i = 2; i + 1 < lines.size(); ++i)
    EXPECT_EQ(1, count_lines(lines[i], "%n/%n %n:%n:%n web 0 0 0 0 0 0 0 0 0 0 0 0" + gauges))
        << lines[i];
  EXPECT_EQ(1, count_lines(lines.back(), closing)) << lines.back();
  EXPECT_EQ(0, d.stop());
}

// Shutdown ends the process only once the statistics thread has written its
// closing line: when shutdown stops it, and when something stopped it just before
// (a bound session's stop deactivates the cache; statistics turned off; a
// deactivation) and it may still be on its way.
TEST(StatisticsFileTest, ShutdownWritesTheClosingLineWhateverStoppedTheThread) {
  struct Case {
    const char* before_shutdown;
    bool session;         // a session is bound when the shutdown comes
    bool statistics_off;  // statistics turned off just before it
    bool deactivate;      // the cache deactivated just before it
  } cases[] = {
      {"nothing", false, false, false},
      {"a bound session", true, false, false},
      {"statistics off", false, true, false},
      {"a deactivation", false, false, true},
  };
  const std::string closing = "%n/%n %n:%n:%n web Termination";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before_shutdown);
    TestDaemon d;
    std::string path = d.dir().file("web.stat");
    ASSERT_TRUE(d.start(d.memory_cache("web", false, "  stat-file = " + path + "\n"))) << d.log();
    ASSERT_TRUE(admin_statistics(d.port(), "web", true, 1));
    ASSERT_TRUE(eventually([&] { return whole_lines(read_file(path)).size() >= 2; },
                           "a data line in " + path));
    RawClient client;
    RawSession session(client);
    if (c.session) {
      ASSERT_TRUE(client.connect_tcp(d.port()));
      ASSERT_EQ(0, session.init("web"));
    }
    if (c.statistics_off) { ASSERT_TRUE(admin_statistics(d.port(), "web", false, 0)); }
    if (c.deactivate) { ASSERT_EQ(1, admin_deactivate(d.port(), "web")); }
    ASSERT_EQ(0, d.stop()) << d.log();
    std::vector<std::string> lines = whole_lines(read_file(path));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(1, count_lines(read_file(path), closing)) << read_file(path);
    EXPECT_EQ(1, count_lines(lines.back(), closing)) << lines.back();
  }
}

}  // namespace
