// check-config's settings are the daemon's: the same files parsed into the daemon
// object and into the check's SettingsTarget give the same manager settings
// (defaults and setter rules included) and the same cache settings dumps.
#include "config/ConfigCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/Parser.h"
#include "daemon/Corvane.h"

using namespace corvane;

namespace {

std::vector<std::string> dumps(ConfigTarget& target) {
  std::vector<std::string> out;
  target.for_each_cache([&out](CacheConfig& c) { out.push_back(c.SettingsText().c_str()); });
  return out;
}

TEST(ConfigCheck, SettingsAreTheDaemons) {
  const char* files[] = {
      // Nothing set: the defaults.
      "cache-manager {\n}\n",
      // Every manager setting.
      "cache-manager {\n  log = x.log\n  port = 8000\n  connection-timeout = 2M\n"
      "  logging = on\n  named-pipe = /tmp/p\n  wrap-log = off\n  log-size = 8K\n"
      "  trace-flags = D_READ, D_WRITE\n  home = /srv\n  sync-interval = 30\n"
      "  remote-admin = yes\n}\n",
      // Values the daemon does not take as they are: a negative time-out, no interval.
      "cache-manager {\n  connection-timeout = -5\n  sync-interval = 0\n}\n",
      // Caches with and without settings, derived, in another order than the file's.
      "cache-manager {\n  port = 9000\n}\nweb {\n  root = /r\n  mem-size = 2MB\n  hashing = yes\n"
      "  caching = yes\n}\nalpha : web {\n  lifetime = 1H\n  datum-memory-limit = 512\n}\n"
      "plain {\n}\n",
  };
  for (const char* text : files) {
    Corvane daemon;
    SettingsTarget check;
    ASSERT_TRUE(parse_configuration(daemon, text)) << text;
    ASSERT_TRUE(parse_configuration(check, text)) << text;
    EXPECT_EQ(daemon.log_size(), check.log_size()) << text;
    EXPECT_EQ(daemon.wrap_log(), check.wrap_log()) << text;
    EXPECT_EQ(daemon.trace_flags(), check.trace_flags()) << text;
    EXPECT_STREQ(daemon.log_file(), check.log_file()) << text;
    EXPECT_EQ(daemon.port(), check.port()) << text;
    EXPECT_STREQ(daemon.home(), check.home()) << text;
    EXPECT_STREQ(daemon.named_pipe(), check.named_pipe()) << text;
    EXPECT_EQ(daemon.connection_timeout(), check.connection_timeout()) << text;
    EXPECT_EQ(daemon.sync_interval(), check.sync_interval()) << text;
    EXPECT_EQ(daemon.remote_admin(), check.remote_admin()) << text;
    EXPECT_EQ(dumps(daemon), dumps(check)) << text;
  }
}

}  // namespace
